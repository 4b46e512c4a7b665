// A real tray host for the desktop suites: a StatusNotifierWatcher on the session bus
// (tests/e2e/lib/status-notifier.py) that the desktop program's indicator registers with,
// and the item's properties and menu read and clicked over D-Bus as a panel would.
import { join } from 'node:path';
import { run, sourceDir, start, waitFor } from './world.mjs';

const script = join(sourceDir, 'tests/e2e/lib/status-notifier.py');
// The distribution's Python, which has python3-gi.
const python = '/usr/bin/python3';

export const trayProbe = process.env.CORVANE_TRAY_PROBE ?? join(process.env.CORVANE_BUILD_DIR ?? 'build/dev', 'tests/corvane-tray-probe');

async function ask(env, ...args) {
  const result = await run(python, [script, ...args], { env });
  if (result.code !== 0) throw new Error(`status-notifier.py ${args.join(' ')}: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// One line per menu entry: "label", then " [off]" when disabled, " [x]"/" [ ]" for a check
// item; "---" for a separator; a submenu's entries follow it, indented.
export function rows(node, indent = '') {
  const out = [];
  for (const child of node.children) {
    if (child.type === 'separator') {
      out.push(`${indent}---`);
      continue;
    }
    let row = `${indent}${child.label}`;
    if (child.enabled === false) row += ' [off]';
    if (child['toggle-type'] === 'checkmark') row += child['toggle-state'] === 1 ? ' [x]' : ' [ ]';
    out.push(row);
    out.push(...rows(child, `${indent}  `));
  }
  return out;
}

function find(node, label) {
  for (const child of node.children) {
    if (child.label === label) return child;
    const inner = find(child, label);
    if (inner) return inner;
  }
  return null;
}

export async function startTrayHost(env) {
  const host = start(python, [script, 'watcher'], { env });
  await waitFor(() => host.stdout.includes('"event": "ready"'), { what: `the tray host (${host.stderr})` });
  const records = () => host.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  return {
    host,
    records,
    // How often the item's menu was announced as changed.
    layoutUpdates: () => records().filter((r) => r.event === 'LayoutUpdated').length,
    // The registered item, once the program's indicator has registered.
    async item({ timeoutMs = 60000 } = {}) {
      const registered = await waitFor(() => records().find((r) => r.event === 'registered'), {
        timeoutMs,
        what: 'the tray icon to register',
      });
      const props = () => ask(env, 'props', registered.dest, registered.path);
      const { Menu: menu } = await props();
      const layout = async () => (await ask(env, 'layout', registered.dest, menu)).root;
      return {
        props,
        layout,
        rows: async () => rows(await layout()),
        // A refresh may rebuild the menu between reading it and clicking, which retires the
        // ids just read: read it again and click the entry's new id.
        async click(label) {
          for (let attempt = 1; ; attempt += 1) {
            const entry = find(await layout(), label);
            if (!entry) throw new Error(`no menu entry "${label}" in ${JSON.stringify(rows(await layout()))}`);
            try {
              await ask(env, 'click', registered.dest, menu, String(entry.id));
              return;
            } catch (error) {
              if (attempt >= 5 || !String(error.message).includes('does not refer to a menu item')) throw error;
            }
          }
        },
      };
    },
  };
}

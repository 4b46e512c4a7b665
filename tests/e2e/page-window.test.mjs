// The setup page in the real window: corvane-desktop under Xvfb with its embedded page and
// the WebKitGTK bridge, against the account stand-in. Typed like a person would: the
// e-mail field and the code field take the focus when they appear.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAccountStandin } from './lib/account-standin.mjs';
import { desktopBin, findWindows, readText, screenshot, startDisplay, windowInfo } from './lib/display.mjs';
import { assertRunning, cleanupAll, onCleanup, run, sleep, startWatched, waitFor } from './lib/world.mjs';

after(cleanupAll);

function stepsDone(env) {
  try {
    return JSON.parse(readFileSync(join(env.CORVANE_DATA_DIR, 'state.json'), 'utf8')).steps_done ?? [];
  } catch {
    return [];
  }
}

test('signing in by an e-mailed code in the real window reaches the checks screen', async () => {
  const account = await startAccountStandin();
  onCleanup(() => account.close());
  const { env } = await startDisplay();
  env.CORVANE_API = account.url;
  const desktop = startWatched(desktopBin, [], { env });

  const [id] = await waitFor(() => findWindows(env, 'Corvane Setup', { visibleOnly: true }).then((ids) => ids.length && ids), {
    timeoutMs: 60000,
    what: 'the setup window',
  });
  await run('xdotool', ['windowactivate', '--sync', id], { env });
  // The page asks system_os, state_get and signed_out, then focuses the e-mail field.
  await sleep(4000);

  const email = 'ana@example.com';
  await run('xdotool', ['type', '--delay', '40', email], { env });
  await sleep(2000);
  await screenshot(env, 'page-window-sign-in');
  await run('xdotool', ['key', 'Return'], { env });
  const code = await waitFor(() => account.code(email), { timeoutMs: 30000, what: 'the e-mailed code' });
  await sleep(1000);
  await run('xdotool', ['type', '--delay', '40', code], { env });
  await sleep(2000);
  await screenshot(env, 'page-window-code');
  await run('xdotool', ['key', 'Return'], { env });

  await waitFor(() => stepsDone(env).includes('sign-in'), { timeoutMs: 30000, what: 'the sign-in recorded' });
  const verify = account.requests.find((request) => request.path.endsWith('/auth/verify'));
  assert.equal(JSON.parse(verify.body).email, email);
  assert.equal(JSON.parse(verify.body).code, code);

  // The checks screen runs the system checks at once; their internet row asks the site.
  await waitFor(() => account.requests.some((request) => request.path === '/up'), {
    timeoutMs: 30000,
    what: 'the checks screen to run its checks',
  });
  const area = await windowInfo(env, id);
  const seen = await waitFor(async () => {
    const text = await readText(await screenshot(env, 'page-window-checks'), area);
    return /Check this computer/.test(text) && /Step 2 of 9/.test(text) && text;
  }, { timeoutMs: 60000, intervalMs: 1000, what: 'the checks screen on screen' });
  assert.match(seen, /Signed in as ana@example\.com/);
  assertRunning(desktop);
  await desktop.stop();
});

// Waits until a region of the screen reads `pattern`, saving the screenshot as `shot`, and
// answers its words on one line, as a person reads them across its lines.
const readsOnScreen = (env, shot, area, pattern, what) =>
  waitFor(async () => {
    const words = (await readText(await screenshot(env, shot), area)).replace(/\s+/g, ' ');
    return pattern.test(words) && words;
  }, { timeoutMs: 60000, intervalMs: 1000, what });

const setupWindow = (env) =>
  waitFor(() => findWindows(env, 'Corvane Setup', { visibleOnly: true }).then((ids) => ids.length && ids[0]), {
    timeoutMs: 60000,
    what: 'the setup window',
  });

// Install in the window of a build whose parts manifest still has the tree's placeholder
// digests (as startDisplay gives it): what the build lacks and what to run, not a download
// to try again.
test('Install with placeholder digests says the build has no pinned digests and what to run', async () => {
  const { env } = await startDisplay();
  writeFileSync(join(env.CORVANE_DATA_DIR, 'state.json'), JSON.stringify({ email: 'ana@example.com', steps_done: ['sign-in', 'check'] }));
  const desktop = startWatched(desktopBin, [], { env });
  const id = await setupWindow(env);
  const area = await windowInfo(env, id);
  // The action row lies at the foot of the main pane, on the right.
  const actions = { x: area.x + Math.round(area.width / 2), y: area.y + Math.round(area.height * 0.4), width: Math.round(area.width / 2), height: Math.round(area.height * 0.6) };
  // The primary button: the one patch of the light palette's accent colour (web/src/style.css)
  // in the action row. Its words, light on that colour, don't read back.
  const button = await waitFor(async () => {
    const shot = await screenshot(env, 'page-window-install');
    const region = `${actions.width}x${actions.height}+${actions.x}+${actions.y}`;
    const found = await run('convert', [shot, '-crop', region, '+repage', '-fuzz', '6%', '-fill', 'white', '+opaque', '#0a7570',
      '-fill', 'black', '-opaque', '#0a7570', '-format', '%@', 'info:']);
    const [, w, h, x, y] = (/^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(found.stdout.trim()) ?? []).map(Number);
    // A page still loading has no such patch, or all of the region would be it.
    return w > 20 && h > 20 && w < actions.width / 2 && { x: actions.x + x + Math.round(w / 2), y: actions.y + y + Math.round(h / 2) };
  }, { timeoutMs: 60000, intervalMs: 1000, what: 'the Install button' });
  await run('xdotool', ['mousemove', '--sync', String(button.x), String(button.y), 'click', '1'], { env });
  const seen = await readsOnScreen(env, 'page-window-install-unpinned', area, /no pinned download digests/, 'the reason on screen');
  assert.match(seen, /pin-part-digests/, seen);
  assert.doesNotMatch(seen, /damaged or changed/, seen);
  assertRunning(desktop);
  await desktop.stop();
});

// A data folder that can't be written (a read-only mount of its own): the window says so
// as it starts, naming the folder, and signing in is refused with the same words before the
// account service hears of it.
test('a data folder that cannot be written is named at start, and signing in is refused before the account hears of it', async () => {
  const account = await startAccountStandin();
  onCleanup(() => account.close());
  const { env } = await startDisplay();
  env.CORVANE_API = account.url;
  const data = env.CORVANE_DATA_DIR;
  const desktop = startWatched('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"', 'sh', data, desktopBin], { env });

  const message = await waitFor(() => findWindows(env, "Corvane can't save its work").then((ids) => ids.length && ids[0]), {
    timeoutMs: 60000,
    what: 'the message about the folder',
  });
  const box = await windowInfo(env, message);
  const told = await readsOnScreen(env, 'page-window-unwritable-folder', box, /write in its folder/, 'the message on screen');
  assert.match(told, /Read- ?only file system/, told);
  // The folder is named (its temporary parent's name, as the screen shows it).
  assert.match(told, /corvane-window-/, told);
  assert.equal((await run('wmctrl', ['-i', '-c', message], { env })).code, 0);

  const id = await setupWindow(env);
  await run('xdotool', ['windowactivate', '--sync', id], { env });
  await sleep(4000);
  await run('xdotool', ['type', '--delay', '40', 'ana@example.com'], { env });
  await run('xdotool', ['key', 'Return'], { env });
  const area = await windowInfo(env, id);
  // The main pane, right of the steps.
  const pane = { ...area, x: area.x + Math.round(area.width * 0.28), width: Math.round(area.width * 0.72) };
  const refused = await readsOnScreen(env, 'page-window-unwritable-sign-in', pane, /write in its folder/, 'the refusal on screen');
  assert.match(refused, /Read- ?only file system/, refused);
  assert.deepEqual(account.requests.filter((request) => request.path.includes('/auth/')), []);
  assertRunning(desktop);
  await desktop.stop();
});

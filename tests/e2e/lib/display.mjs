// A private desktop for the window suites: an X server (Xvfb), a window manager (openbox)
// and a D-Bus session bus (dbus-run-session), with a home and XDG folders of its own, so a
// real corvane-desktop runs, keeps to one instance and maps its window where tests can
// measure, close and photograph it.
import { mkdirSync, chmodSync, existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { run, sourceDir, start, tempDir, waitFor } from './world.mjs';

export const desktopBin = process.env.CORVANE_DESKTOP_BIN ?? join(process.env.CORVANE_BUILD_DIR ?? 'build/dev', 'corvane-desktop');
export const desktopProbe = process.env.CORVANE_DESKTOP_PROBE ?? join(process.env.CORVANE_BUILD_DIR ?? 'build/dev', 'tests/corvane-desktop-probe');
export const artefactDir = join(process.env.CORVANE_BUILD_DIR ?? 'build/dev', 'artefacts');

export const screen = { width: 1600, height: 1000 };

// Reads the first line a child writes to one of its pipes.
function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(text.slice(0, end).trim());
    });
    stream.on('end', () => reject(new Error(`ended before a line: ${text}`)));
  });
}

export async function startDisplay() {
  const root = tempDir('corvane-window-');
  const home = join(root, 'home');
  const runtime = join(root, 'runtime');
  for (const dir of [home, runtime, join(root, 'data')]) mkdirSync(dir, { recursive: true });
  chmodSync(runtime, 0o700);

  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen.width}x${screen.height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  const display = `:${await firstLine(xvfb.child.stdio[3])}`;

  // The bus lives as long as the `sleep` inside it; the address comes first on its output.
  const bus = start('dbus-run-session', ['--', 'sh', '-c', 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000'], {
    env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: runtime },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const busAddress = await firstLine(bus.child.stdout);

  // The parts as the build pins them, every download leading to a closed loopback port: a
  // record with the install step makes the program refresh its parts at start, and that
  // refresh must end at once, the same way on every run, never fetching from the internet
  // while a suite works the window or the tray.
  const parts = JSON.parse(readFileSync(join(sourceDir, 'src/parts.json'), 'utf8'));
  for (const entry of Object.values(parts)) {
    for (const download of Object.values(entry)) {
      if (download?.url) download.url = `https://127.0.0.1:9/${basename(new URL(download.url).pathname)}`;
    }
  }
  const manifest = join(root, 'parts.json');
  writeFileSync(manifest, JSON.stringify(parts, null, 2));

  const env = {
    PATH: process.env.PATH,
    HOME: home,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    CORVANE_DATA_DIR: join(root, 'data'),
    CORVANE_API: 'http://127.0.0.1:9/api',
    CORVANE_PARTS_MANIFEST: manifest,
    // No accessibility bus here: GTK would wait for it.
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    LANG: 'C.UTF-8',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
    UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '',
  };
  // A loaded machine (the suites run side by side) can take a while to start it; one that
  // ended before it managed the screen is started again, and a failure tells how each ended.
  let openbox = start('openbox', ['--sm-disable'], { env });
  const ended = [];
  try {
    await waitFor(async () => {
      const { exitCode, signalCode } = openbox.child;
      if (exitCode !== null || signalCode !== null) {
        ended.push(`ended with ${exitCode ?? signalCode}: ${openbox.stderr.trim() || 'nothing on stderr'}`);
        openbox = start('openbox', ['--sm-disable'], { env });
        return false;
      }
      return (await run('wmctrl', ['-m'], { env })).code === 0;
    }, { timeoutMs: 60000, what: 'openbox' });
  } catch (error) {
    const running = openbox.stderr.trim() || 'nothing on stderr';
    throw new Error(`${error.message} (${[...ended, `running: ${running}`].join('; ')})`);
  }
  return { root, env, display, xvfb };
}

// The X windows titled exactly `title` (the client windows, not the manager's frames).
export async function findWindows(env, title, { visibleOnly = false } = {}) {
  // xdotool takes a pattern: a title such as "Start over?" must match as it is written.
  const exact = title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const args = ['search', ...(visibleOnly ? ['--onlyvisible'] : []), '--name', `^${exact}$`];
  const { stdout } = await run('xdotool', args, { env });
  return stdout.split('\n').filter(Boolean);
}

// Where a window is and how it is: { x, y, width, height, mapped } (x and y of the client
// area on the screen).
export async function windowInfo(env, id) {
  const { stdout } = await run('xwininfo', ['-id', id], { env });
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
  return {
    x: number('Absolute upper-left X'),
    y: number('Absolute upper-left Y'),
    width: number('Width'),
    height: number('Height'),
    mapped: /Map State: IsViewable/.test(stdout),
  };
}

// A photograph of the whole screen, kept with the build's artefacts.
export async function screenshot(env, name) {
  mkdirSync(artefactDir, { recursive: true });
  const file = join(artefactDir, `${name}.png`);
  const shot = await run('import', ['-window', 'root', file], { env });
  if (shot.code !== 0) throw new Error(`import failed: ${shot.stderr}`);
  return file;
}

// The text a person would read in one region of a screenshot (tesseract on the region,
// enlarged and in grey, as letters on a screen read best).
export async function readText(file, { x, y, width, height }) {
  const region = `${file.replace(/\.png$/, '')}-region.png`;
  const crop = await run('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '-resize', '200%', '-colorspace', 'Gray', region]);
  if (crop.code !== 0) throw new Error(`convert failed: ${crop.stderr}`);
  // One thread: on a busy machine its thread pool only makes it slower.
  const ocr = await run('tesseract', [region, 'stdout'], { env: { ...process.env, OMP_THREAD_LIMIT: '1' }, timeout: 120000 });
  if (ocr.code !== 0) throw new Error(`tesseract failed: ${ocr.stderr}`);
  return ocr.stdout;
}

// The icons a window offers the window manager (_NET_WM_ICON): [{ width, height, argb }],
// each pixel one 32-bit ARGB number, rows top to bottom.
export async function windowIcons(env, id) {
  const { stdout } = await run('xprop', ['-id', id, '-notype', '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON'], { env });
  const numbers = (/=\s*(.*)$/s.exec(stdout)?.[1] ?? '').split(',').map((n) => Number(n.trim())).filter((n) => !Number.isNaN(n));
  const icons = [];
  for (let at = 0; at + 2 <= numbers.length;) {
    const [width, height] = numbers.slice(at, at + 2);
    icons.push({ width, height, argb: numbers.slice(at + 2, at + 2 + width * height) });
    at += 2 + width * height;
  }
  return icons;
}

// Where a person would click a text: the screen coordinates of the middle of the first
// line of `area` in the screenshot `file` whose words begin with `words`, each a word or a
// pattern for one (tesseract's word boxes, read from the region enlarged as readText reads it).
export async function findText(file, { x, y, width, height }, words) {
  const region = `${file.replace(/\.png$/, '')}-boxes.png`;
  const crop = await run('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '-resize', '200%', '-colorspace', 'Gray', region]);
  if (crop.code !== 0) throw new Error(`convert failed: ${crop.stderr}`);
  const ocr = await run('tesseract', [region, 'stdout', 'tsv'], { env: { ...process.env, OMP_THREAD_LIMIT: '1' }, timeout: 120000 });
  if (ocr.code !== 0) throw new Error(`tesseract failed: ${ocr.stderr}`);
  const boxes = ocr.stdout.split('\n').slice(1).map((line) => line.split('\t'))
    .filter((cells) => cells.length === 12 && cells[11].trim() !== '')
    .map(([, , block, par, line, , left, top, w, h, , text]) => ({ key: `${block}.${par}.${line}`, left: +left, top: +top, w: +w, h: +h, text: text.trim() }));
  for (let i = 0; i + words.length <= boxes.length; i++) {
    const span = boxes.slice(i, i + words.length);
    const matches = (box, word) => (word instanceof RegExp ? word.test(box.text) : box.text === word);
    if (span.every((box, n) => box.key === span[0].key && matches(box, words[n]))) {
      const last = span.at(-1);
      const left = span[0].left;
      const right = last.left + last.w;
      const top = Math.min(...span.map((box) => box.top));
      const bottom = Math.max(...span.map((box) => box.top + box.h));
      return { x: x + Math.round((left + right) / 4), y: y + Math.round((top + bottom) / 4) };
    }
  }
  return null;
}

// How many pixels of one region differ between two screenshots, beyond a small fuzz for
// the rounding of colours.
export async function differingPixels(before, after, { x, y, width, height }) {
  const region = `${width}x${height}+${x}+${y}`;
  const diff = `${after.replace(/\.png$/, '')}-difference.png`;
  const { code, stderr } = await run('compare', ['-metric', 'AE', '-fuzz', '2%', `${before}[${region}]`, `${after}[${region}]`, diff]);
  if (code > 1) throw new Error(`compare failed: ${stderr}`);
  return Number(stderr.trim().split(/\s/)[0]);
}

// A screenshot taken once a region has stopped changing: two shots in a row alike.
export async function steadyScreenshot(env, name, area) {
  let previous = await screenshot(env, `${name}-previous`);
  let current;
  await waitFor(async () => {
    current = await screenshot(env, name);
    if ((await differingPixels(previous, current, area)) === 0) return true;
    previous = await screenshot(env, `${name}-previous`);
    return false;
  }, { timeoutMs: 30000, intervalMs: 200, what: `${name}: the window to stop changing` });
  return current;
}

// Whether a process runs: there, and not a zombie waiting for its parent.
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// The process group a process is in.
export function processGroup(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

// The running processes WebKit shows the program's page with, by kind: { web, network }.
export function pageProcesses(pid) {
  const kinds = { WebKitWebProces: 'web', WebKitNetworkPr: 'network' };
  const found = { web: [], network: [] };
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const child of children.split(/\s+/).filter(Boolean).map(Number)) {
      let name = '';
      try {
        name = readFileSync(`/proc/${child}/comm`, 'utf8').trim();
      } catch {
        continue;
      }
      if (kinds[name] && alive(child)) found[kinds[name]].push(child);
    }
  }
  return found;
}

// Whether one of WebKit's processes is past its start, where it tells the program its
// process id: one that ends before that ends the program with it (WebKit gives up on a
// process that never told its id). It tells it before it starts most of its threads
// (watched here: one or two threads until then, a dozen once the page is up).
export function pastStarting(pid) {
  try {
    return Number(/^Threads:\s*(\d+)$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) >= 4;
  } catch {
    return false;
  }
}

// Where a person would click the page's accent-coloured (primary) button in the row of
// `point`, right of it: white letters on the accent are no text that tesseract reads.
export async function accentButtonRightOf(file, { x, y }, { within = 400 } = {}) {
  const { stdout, code, stderr } = await run('convert', [`${file}[${within}x1+${x}+${y}]`, 'txt:-']);
  if (code !== 0) throw new Error(`convert failed: ${stderr}`);
  const accent = [0x0a, 0x75, 0x70];
  const columns = [...stdout.matchAll(/^(\d+),0: \((\d+),(\d+),(\d+)/gm)]
    .filter(([, , ...rgb]) => rgb.every((value, i) => Math.abs(Number(value) - accent[i]) <= 24))
    .map(([, column]) => Number(column));
  if (!columns.length) return null;
  // The first button's stretch of accent, across the gaps its letters leave.
  let end = columns[0];
  for (const column of columns) {
    if (column - end > 40) break;
    end = column;
  }
  return { x: x + Math.round((columns[0] + end) / 2), y };
}

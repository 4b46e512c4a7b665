// The real corvane-desktop on a real X server with a window manager and a private session
// bus: its window's size and place, closing that only hides, one instance per user, the
// embedded page talking to the native side through the WebKitGTK bridge, the page's removal
// questions, and the service and removal arguments that never need a display.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import {
  assertRunning, cleanupAll, corvaneBin, exitsWith, freePort, run, sleep, startWatched, tempDir, waitFor, told,
} from './lib/world.mjs';
import { startGate } from './lib/gate.mjs';
import {
  alive, desktopBin, desktopProbe, differingPixels, findText, findWindows, pageProcesses, pastStarting, readText, screen,
  screenshot, startDisplay,
  steadyScreenshot, windowIcons, windowInfo,
} from './lib/display.mjs';

after(cleanupAll);

const title = 'Corvane Setup';

async function mainWindow(env) {
  const [id] = await waitFor(() => findWindows(env, title, { visibleOnly: true }).then((ids) => ids.length && ids), {
    timeoutMs: 60000,
    what: 'the window "main" to map',
  });
  return id;
}

// Waits for a message box titled `boxTitle`, photographs it and answers it with a key.
async function answerBox(env, boxTitle, key, shot) {
  const [id] = await waitFor(() => findWindows(env, boxTitle, { visibleOnly: true }).then((ids) => ids.length && ids), {
    timeoutMs: 30000,
    what: `the box "${boxTitle}"`,
  });
  await sleep(500);
  await screenshot(env, shot);
  await run('xdotool', ['windowactivate', '--sync', id], { env });
  await run('xdotool', ['key', key], { env });
  await waitFor(async () => (await findWindows(env, boxTitle, { visibleOnly: true })).length === 0, {
    what: `the box "${boxTitle}" to close`,
  });
}

// The findings the probe's test page reports through the bridge: { check: finding }.
function findings(probe) {
  const found = {};
  for (const line of probe.stdout.split('\n')) {
    const match = /^probe: ([a-z]+)=(.*)$/.exec(line);
    if (match) found[match[1]] = match[2];
  }
  return found;
}

test('the window opens centred at its size, stops at its smallest size and only hides on close', async () => {
  const { env } = await startDisplay();
  writeFileSync(join(env.CORVANE_DATA_DIR, 'state.json'), JSON.stringify({ email: 'ana@example.com', steps_done: ['sign-in'] }));
  const desktop = startWatched(desktopBin, [], { env });
  const id = await mainWindow(env);

  const opened = await waitFor(async () => {
    const info = await windowInfo(env, id);
    return info.width === 920 && info.height === 620 && info;
  }, { what: 'the window at 920 × 620' });
  const centreX = opened.x + opened.width / 2;
  const centreY = opened.y + opened.height / 2;
  assert.ok(Math.abs(centreX - screen.width / 2) <= 16, `centred across: ${JSON.stringify(opened)}`);
  // The title bar sits above the client area, so the client is a little below the middle.
  assert.ok(Math.abs(centreY - screen.height / 2) <= 40, `centred down: ${JSON.stringify(opened)}`);
  // The embedded setup page is on screen, not a blank or an error page. (Its contents are
  // the page's own suite's; the bridge's answers are checked with the probe below.)
  const text = await waitFor(async () => {
    const seen = await readText(await screenshot(env, 'desktop-window-opened'), opened);
    return /Corvane/.test(seen) && seen;
  }, { timeoutMs: 60000, intervalMs: 1000, what: 'the setup page on screen' });
  assert.doesNotMatch(text, /not part of Corvane's page|not connected to Corvane/);

  // Started as the build left it, the program put the command-line program that lies
  // beside it into the data folder.
  const copy = join(env.CORVANE_DATA_DIR, 'bin/corvane');
  await waitFor(() => existsSync(copy), { what: 'bin/corvane in the data folder' });
  assert.ok(readFileSync(copy).equals(readFileSync(corvaneBin)), 'the copy is the build\'s corvane');

  // The window offers the application's icon, 32 × 32: transparent corners, the page's
  // accent on the disc and its background colour in the letter.
  const icons = await windowIcons(env, id);
  const small = icons.find((icon) => icon.width === 32 && icon.height === 32);
  assert.ok(small, `a 32 × 32 icon among ${JSON.stringify(icons.map(({ width, height }) => [width, height]))}`);
  const argb = (x, y) => (small.argb[y * 32 + x] >>> 0).toString(16).padStart(8, '0');
  assert.equal(argb(0, 0).slice(0, 2), '00', 'transparent outside the disc');
  assert.equal(argb(16, 5), 'ff0a7570', 'the disc');
  assert.equal(argb(9, 16), 'fff3f6f5', 'the letter');

  await run('xdotool', ['windowsize', id, '400', '300'], { env });
  const smallest = await waitFor(async () => {
    const info = await windowInfo(env, id);
    return info.width === 820 && info.height === 560 && info;
  }, { what: 'the resize to stop at 820 × 560' });
  assert.deepEqual([smallest.width, smallest.height], [820, 560]);
  await run('xdotool', ['windowsize', id, '1200', '800'], { env });
  await waitFor(async () => (await windowInfo(env, id)).width === 1200, { what: 'a larger size' });

  // Closing hides the window; the program lives on.
  assert.equal((await run('wmctrl', ['-c', title], { env })).code, 0);
  await waitFor(async () => !(await windowInfo(env, id)).mapped, { what: 'the window to hide' });
  await sleep(500);
  assertRunning(desktop, 'the program lives on with its window closed');
  await screenshot(env, 'desktop-window-closed');

  // A second start, plain or with --background, ends with 0 and brings the window back.
  for (const args of [[], ['--background']]) {
    const second = await run(desktopBin, args, { env, timeout: 60000 });
    assert.equal(second.code, 0, `second start ${args.join(' ')}: ${second.stderr}`);
    await waitFor(async () => (await windowInfo(env, id)).mapped, { what: `the window back after ${args.join(' ') || 'a plain start'}` });
    assert.deepEqual(await findWindows(env, title), [id], 'still the one window');
    await run('wmctrl', ['-c', title], { env });
    await waitFor(async () => !(await windowInfo(env, id)).mapped, { what: 'the window to hide again' });
  }
  assertRunning(desktop, 'the program lives on after the second starts');
  await desktop.stop();
});

test("the page's commands and the native side's events cross the real bridge, and nothing foreign loads", async () => {
  const { env } = await startDisplay();
  writeFileSync(join(env.CORVANE_DATA_DIR, 'state.json'), JSON.stringify({ email: 'ana@example.com', steps_done: ['sign-in'], gate_port: 4321 }));

  // Anything the page manages to load from another origin would reach this server.
  const requests = [];
  const foreign = createServer((request, response) => {
    requests.push(request.url);
    response.setHeader('content-type', 'text/html');
    response.end(`<script>
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
      if (handler) handler.postMessage(JSON.stringify({ kind: 'invoke', command: 'state_get', args: {} }))
        .then((reply) => fetch('/report?' + encodeURIComponent(reply)));
    </script>`);
  });
  const port = await freePort();
  await new Promise((resolve) => foreign.listen(port, '127.0.0.1', resolve));
  after(() => foreign.close());

  const probe = startWatched(desktopProbe, [], { env: { ...env, CORVANE_PROBE_FOREIGN: `http://127.0.0.1:${port}` } });
  await mainWindow(env);
  // The page's question is dismissed, the command's question answered with its default.
  await answerBox(env, 'Page question', 'Escape', 'desktop-window-page-question');
  await answerBox(env, 'Native question', 'Return', 'desktop-window-native-question');
  await answerBox(env, 'Probe folder', 'Escape', 'desktop-window-folder-picker');
  const found = await waitFor(() => {
    const seen = findings(probe);
    return seen.still && seen;
  }, { timeoutMs: 60000, what: "the page's findings" });
  await screenshot(env, 'desktop-window-bridge');

  assert.equal(found.bridge, undefined, 'the bridge is there');
  assert.equal(found.failed, undefined);
  assert.deepEqual(JSON.parse(found.state), {
    email: 'ana@example.com', handle: null, device_id: null, steps_done: ['sign-in'], projects_dir: null,
    computer_id: null, hostname: null, engine_port: null, gate_port: 4321,
  });
  assert.equal(found.os, 'linux');
  assert.equal(found.unknown, 'Command State_get not found.', 'a failure rejects with the plain sentence');
  assert.equal(found.strict, 'Command awake_set: the argument on must be true or false.');
  assert.equal(found.events, '1,2,3,4,5,done', 'every event came before the answer');
  assert.equal(found.still, 'corvane://app/index.html', 'the page never left');
  assert.equal(found.ask, 'false', 'a dismissed question is a no');
  assert.equal(found.nativeask, 'true', "the default button is the yes");
  assert.equal(found.folder, 'null', 'a cancelled picker chooses nothing');
  assert.deepEqual(requests, [], 'no frame, window, link or navigation reached another origin');

  // Hidden and shown again by a second start, the window keeps its page: nothing reloads,
  // the page hears it was hidden, answers once it is back, and looks as it did.
  const [windowId] = await findWindows(env, title, { visibleOnly: true });
  const area = await windowInfo(env, windowId);
  const before = await steadyScreenshot(env, 'desktop-window-before-hiding', area);
  await run('wmctrl', ['-c', title], { env });
  await waitFor(async () => !(await windowInfo(env, windowId)).mapped, { what: 'the window to hide' });
  await waitFor(() => findings(probe).visibility === 'hidden', { what: `the page told it is hidden (${probe.stdout})` });
  const again = await run(desktopProbe, ['--background'], { env, timeout: 60000 });
  assert.equal(again.code, 0, again.stderr);
  await waitFor(async () => (await windowInfo(env, windowId)).mapped, { what: 'the window back' });
  const answered = await waitFor(() => findings(probe).again, { timeoutMs: 60000, what: `the page's answer once shown again (${probe.stdout})` });
  assert.deepEqual(JSON.parse(answered), JSON.parse(found.state), 'the page still answers commands');
  await sleep(2000);
  assert.equal(probe.stdout.match(/^probe: state=/gm).length, 1, 'the page was not loaded again');
  const shown = await steadyScreenshot(env, 'desktop-window-shown-again', area);
  assert.equal(await differingPixels(before, shown, area), 0, 'the page looks as it did before it was hidden');
  await run('xdotool', ['windowactivate', '--sync', windowId], { env });
  await run('xdotool', ['key', 'space'], { env });

  // The program ends with the status it was given once its closing message is dismissed,
  // and leaves nothing of ours leaked.
  await answerBox(env, 'Probe finished', 'Return', 'desktop-window-closing-message');
  await exitsWith(probe, { code: 3, signal: null });
  assert.doesNotMatch(probe.stderr, /LeakSanitizer|AddressSanitizer|runtime error/, told(probe));
});

// The brightness (0 to 1) of one pixel of a screenshot.
async function brightness(file, x, y) {
  const { stdout } = await run('convert', [`${file}[1x1+${x}+${y}]`, '-format', '%[fx:luminance]', 'info:']);
  return Number(stdout);
}

for (const palette of ['light', 'dark']) {
  test(`the setup page keeps its ${palette} look when the window is hidden and shown again`, async () => {
    const { env } = await startDisplay();
    // GTK's settings, which the page's palette follows; a caret that blinks would make two
    // photographs of the same page differ.
    mkdirSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
    writeFileSync(join(env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'),
      `[Settings]\ngtk-application-prefer-dark-theme=${palette === 'dark'}\ngtk-cursor-blink=false\n`);
    const desktop = startWatched(desktopBin, [], { env });
    const id = await mainWindow(env);
    const area = await waitFor(async () => {
      const info = await windowInfo(env, id);
      return info.width === 920 && info.height === 620 && info;
    }, { what: 'the window at 920 × 620' });
    await waitFor(async () => /Your email/.test(await readText(await screenshot(env, `desktop-window-${palette}-opening`), area)), {
      timeoutMs: 60000, intervalMs: 1000, what: 'the sign-in screen on screen',
    });
    const before = await steadyScreenshot(env, `desktop-window-${palette}`, area);
    // Below the form, the page's own background.
    const ground = await brightness(before, area.x + area.width - 40, area.y + area.height - 40);
    assert.ok(palette === 'dark' ? ground < 0.3 : ground > 0.7, `the ${palette} palette: brightness ${ground}`);

    await run('wmctrl', ['-c', title], { env });
    await waitFor(async () => !(await windowInfo(env, id)).mapped, { what: 'the window to hide' });
    const second = await run(desktopBin, [], { env, timeout: 60000 });
    assert.equal(second.code, 0, second.stderr);
    await waitFor(async () => (await windowInfo(env, id)).mapped, { what: 'the window back' });
    const again = await steadyScreenshot(env, `desktop-window-${palette}-again`, area);
    // The focused field's caret may be drawn a pixel longer or shorter (seen here); a page
    // not painted again, or painted otherwise, differs in thousands.
    const caret = 40;
    const differing = await differingPixels(before, again, area);
    assert.ok(differing <= caret, `the page looks as it did before it was hidden: ${differing} pixels differ`);
    assertRunning(desktop, 'the program lives on with its window hidden and shown again');
    await desktop.stop();
  });
}

// A page whose process ends right after every load (here: killed as soon as it is up) is
// not loaded for ever: after three such ends in a row the window stops, says so, and stays
// that way until the person brings it back, which tries once more.
test('a page whose process keeps ending is given up with a message, and tried again when the window is opened', async () => {
  const { env } = await startDisplay();
  writeFileSync(join(env.CORVANE_DATA_DIR, 'state.json'), JSON.stringify({ email: 'ana@example.com', steps_done: ['sign-in'] }));
  const desktop = startWatched(desktopBin, [], { env });
  const area = await windowInfo(env, await mainWindow(env));

  const boxTitle = 'The setup window stopped working';
  const killed = new Set();
  let given = false;
  const killing = (async () => {
    while (!given) {
      // Once it has told the program its id: an end before that is WebKit's own to
      // survive, and it does not (it ends the program).
      for (const web of pageProcesses(desktop.pid).web) {
        if (!killed.has(web) && pastStarting(web)) {
          killed.add(web);
          process.kill(web, 'SIGKILL');
        }
      }
      given = (await findWindows(env, boxTitle, { visibleOnly: true })).length > 0;
      await sleep(50);
    }
  })();
  await waitFor(() => given, { timeoutMs: 180000, what: `the box "${boxTitle}"` });
  await killing;
  await sleep(500);
  await screenshot(env, 'desktop-window-page-given-up');

  // Each end but the last loaded the page again; the last one said why it stopped.
  const lines = desktop.stderr.split('\n').filter((line) => line.startsWith("The setup window's page stopped"));
  assert.ok(killed.size >= 3, `three ends at least: ${killed.size}`);
  assert.equal(lines.length, killed.size, desktop.stderr);
  for (const line of lines.slice(0, -1)) assert.equal(line, "The setup window's page stopped (its process ended unexpectedly); loading it again.");
  assert.equal(lines.at(-1), "The setup window's page stopped 3 times in a row right after loading (its process ended unexpectedly the last time); it stays blank until the window is opened again.");
  assert.deepEqual(pageProcesses(desktop.pid).web.filter(alive), [], 'no page loading any more');
  await answerBox(env, boxTitle, 'Return', 'desktop-window-page-given-up-box');

  // A second start brings the window back: the page loads, at the step the record names.
  const second = await run(desktopBin, [], { env, timeout: 60000 });
  assert.equal(second.code, 0, second.stderr);
  await waitFor(async () => /Check this computer/.test(await readText(await screenshot(env, 'desktop-window-page-tried-again'), area)), {
    timeoutMs: 60000, intervalMs: 1000, what: 'the checks screen back on screen',
  });
  assertRunning(desktop, 'the program never ends for its page');
  await desktop.stop();
});

test('Enter on the start-over and uninstall questions answers No, and nothing is removed', async () => {
  const { env: displayEnv } = await startDisplay();
  const env = { ...displayEnv, CORVANE_LABEL_PREFIX: 'test.corvane.window' };
  const data = env.CORVANE_DATA_DIR;
  writeFileSync(join(data, 'state.json'), JSON.stringify({ email: 'ana@example.com', handle: 'ana', steps_done: ['sign-in'] }));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'platform-token': 'token-of-ana', 'agent-api-key': 'key-of-ana' }), { mode: 0o600 });
  const records = () => ['state.json', 'secrets.json'].map((name) => readFileSync(join(data, name), 'utf8'));
  const before = records();

  const desktop = startWatched(desktopBin, [], { env });
  const area = await windowInfo(env, await mainWindow(env));
  // The rail's links, as a person finds them on the screen.
  const link = (words, shot) => waitFor(async () => findText(await screenshot(env, shot), area, words), {
    timeoutMs: 60000, intervalMs: 1000, what: `the link ${words.join(' ')}`,
  });
  for (const { words, box, shot } of [
    { words: ['Start', 'over'], box: 'Start over?', shot: 'desktop-window-start-over' },
    { words: [/^Uninstall/], box: 'Uninstall Corvane?', shot: 'desktop-window-uninstall' },
  ]) {
    const { x, y } = await link(words, `${shot}-page`);
    await run('xdotool', ['mousemove', '--sync', String(x), String(y), 'click', '1'], { env });
    // Enter at once, as a person who reads the box only afterwards would press it.
    await answerBox(env, box, 'Return', `${shot}-question`);
    // A confirmed removal would begin at once: start over empties the record and drops the
    // sign-in, uninstall deletes the folder and says so in a box of its own.
    await sleep(2000);
    assert.ok(existsSync(data), `the data folder is still there after "${box}"`);
    assert.deepEqual(records(), before, `state.json and secrets.json are unchanged after "${box}"`);
    assert.deepEqual(await findWindows(env, 'Corvane removed'), []);
  }
  assert.match(await readText(await screenshot(env, 'desktop-window-after-questions'), area), /Step 2 of 9/);
  assertRunning(desktop, 'the program lives on after both questions');
  await desktop.stop();
});

test('run and uninstall work without a display, beside nothing', async () => {
  const root = tempDir();
  const bare = { PATH: process.env.PATH, HOME: join(root, 'home'), CORVANE_DATA_DIR: join(root, 'data'), ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' };
  mkdirSync(bare.HOME, { recursive: true });

  const unknown = await run(desktopBin, ['run'], { env: bare });
  assert.equal(unknown.code, 2);
  assert.match(unknown.stderr, /^Unknown service: \n?$/m);
  const other = await run(desktopBin, ['run', 'Gate'], { env: bare });
  assert.equal(other.code, 2);
  assert.match(other.stderr, /Unknown service: Gate/);

  // The gate runs in this process, from the data folder given as the fourth argument.
  const data = join(root, 'gate-data');
  mkdirSync(data, { recursive: true });
  const gatePort = await freePort();
  writeFileSync(join(data, 'state.json'), JSON.stringify({ gate_port: gatePort, engine_port: await freePort() }));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': 'key-for-the-window-suite', 'engine-password': 'pw' }), { mode: 0o600 });
  const gate = await startGate(data, { program: desktopBin, env: bare });
  await gate.stop();

  // Removal with nothing to remove still ends with 0, whatever follows the word.
  const removal = await run(desktopBin, ['uninstall', '--anything'], { env: { ...bare, CORVANE_API: 'http://127.0.0.1:9/api' }, timeout: 120000 });
  assert.equal(removal.code, 0, removal.stderr);
});

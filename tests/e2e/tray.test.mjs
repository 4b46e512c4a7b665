// The desktop program's tray on a real StatusNotifier host: the item's menu and properties
// read over D-Bus as a panel reads them, every entry clicked against a real gate and a
// private real systemd user manager, the pairing watch raising the window, and a log-in
// start that shows only the tray.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { constants as osConstants } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import {
  assertRunning, cleanupAll, corvaneBin, exitsWith, freePort, onCleanup, run, sleep, sourceDir, startWatched, tempDir, told, waitFor,
} from './lib/world.mjs';
import { startUserManager } from './lib/systemd.mjs';
import {
  accentButtonRightOf, alive, desktopBin, findText, findWindows, pageProcesses, processGroup, readText, screenshot, startDisplay, pastStarting, windowInfo,
} from './lib/display.mjs';
import { openTerminal, quoteForShell } from './lib/terminal.mjs';
import { startTrayHost, trayProbe } from './lib/tray.mjs';

after(cleanupAll);

const prefix = 'test.corvane.tray';
const controlKey = 'control-key-for-the-tray-test';
const title = 'Corvane Setup';
// What only the desktop loop shows (no entry was clicked to refresh it) comes one 5 s sleep
// and a refresh later: the refresh asks the gate and starts three systemctl processes, and
// each read of the menu here starts a Python. On two cores shared with the npm installs of
// the suites beside this one those take seconds of their own, so such a wait allows several
// passes: only a loop that stops looking fails it.
const severalLoopPassesMs = 30000;

// A set-up computer: its record, its secrets, the three units (the gate real, the engine
// and the connector stand-ins that only run), a display with a window manager, a session
// bus with a tray host, and the environment the desktop program runs in.
async function setUpComputer({ steps = ['sign-in', 'check', 'install', 'agent', 'projects', 'address'] } = {}) {
  const { env: displayEnv } = await startDisplay();
  const sd = await startUserManager();
  const data = displayEnv.CORVANE_DATA_DIR;
  const gatePort = await freePort();
  const enginePort = await freePort();
  const state = {
    email: 'ana@example.com', handle: 'ana', device_id: null, steps_done: steps, projects_dir: null,
    computer_id: 'c-1', hostname: 'blue-fox.corvane.example', engine_port: enginePort, gate_port: gatePort,
  };
  writeFileSync(join(data, 'state.json'), JSON.stringify(state, null, 2));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': controlKey, 'engine-password': 'pw' }), { mode: 0o600 });
  // Keep-awake off: no inhibitor process in the test world.
  writeFileSync(join(data, 'gate.json'), JSON.stringify({ paused: false, signed_out: false, keep_awake: false }));

  mkdirSync(sd.unitDir, { recursive: true });
  const units = { engine: '/bin/sleep infinity', connector: '/bin/sleep infinity', gate: `${corvaneBin} run gate ${data}` };
  for (const [name, command] of Object.entries(units)) {
    writeFileSync(join(sd.unitDir, `${prefix}.${name}.service`), `[Service]\nExecStart=${command}\n`);
  }
  assert.equal((await sd.systemctl('daemon-reload')).code, 0);
  for (const name of Object.keys(units)) assert.equal((await sd.systemctl('start', `${prefix}.${name}.service`)).code, 0);
  const base = `http://127.0.0.1:${gatePort}`;
  await gateAnswers({ sd, base }, await mainPid(sd, 'gate'));

  const env = {
    ...displayEnv,
    XDG_RUNTIME_DIR: sd.runtimeDir,
    XDG_CONFIG_HOME: sd.configHome,
    CORVANE_LABEL_PREFIX: prefix,
  };
  const tray = await startTrayHost(env);
  const control = (method, path, body) =>
    fetch(`${base}/__corvane/control/${path}`, {
      method,
      headers: { 'x-corvane-control': controlKey, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  return { sd, data, env, tray, base, control, gatePort, enginePort };
}

// The engine as far as the gate needs it for a phone's tunnel: a sign-in, and upgrades
// answered and then held open.
async function startEngineStandIn(port) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ token: 'engine-token' }));
  });
  const held = new Set();
  server.on('upgrade', (req, socket) => {
    held.add(socket);
    socket.on('error', () => {});
    socket.write('HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  onCleanup(() => new Promise((resolve) => {
    for (const socket of held) socket.destroy();
    server.closeAllConnections();
    server.close(resolve);
  }));
  return server;
}

// A phone's open tunnel through the gate; `closed` resolves when the gate cuts it.
function openTunnel(gatePort, key) {
  return new Promise((resolve, reject) => {
    const socket = connect(gatePort, '127.0.0.1');
    let got = '';
    const closed = new Promise((done) => socket.on('close', done));
    socket.on('error', () => {});
    setTimeout(() => reject(new Error(`no tunnel within 10 s: ${JSON.stringify(got)}`)), 10000);
    socket.on('data', (chunk) => {
      got += chunk;
      if (got.includes('\r\n\r\n')) {
        if (got.startsWith('HTTP/1.1 101')) resolve({ socket, closed });
        else reject(new Error(`no tunnel: ${got}`));
      }
    });
    socket.write(`GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer ${key}\r\nconnection: Upgrade\r\n` +
      'upgrade: websocket\r\nsec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
  });
}

const gateSettings = (data) => JSON.parse(readFileSync(join(data, 'gate.json'), 'utf8'));
const mainPid = async (sd, name) => (await sd.systemctl('show', '-p', 'MainPID', '--value', `${prefix}.${name}.service`)).stdout.trim();

// Waits until the gate that its unit started as `pid` answers. How long a sanitizer build
// takes to start depends on what else the machine runs, so the wait lasts as long as that
// process does: a gate that ended before it answered (a port it could not take, a crash)
// fails the case at once with what its unit says.
async function gateAnswers({ sd, base }, pid) {
  for (;;) {
    if (await fetch(`${base}/__corvane/health`).then((reply) => reply.ok, () => false)) return;
    if ((await mainPid(sd, 'gate')) !== pid) {
      const unit = await sd.systemctl('status', '--no-pager', `${prefix}.gate.service`);
      throw new Error(`the gate (pid ${pid}) ended before it answered:\n${unit.stdout}${unit.stderr}`);
    }
    await sleep(50);
  }
}

// A phone asks to pair with a fresh code; the answer arrives once the request is decided.
async function askToPair(world, name) {
  const { code } = await (await world.control('POST', 'code')).json();
  return fetch(`${world.base}/__corvane/pair`, { method: 'POST', body: JSON.stringify({ code, name }) });
}

async function waitForPending(world, count) {
  return waitFor(async () => {
    const status = await (await world.control('GET', 'status')).json();
    return status.pending.length === count && status.pending;
  }, { what: `${count} waiting pairing requests` });
}

test('the tray shows the computer truthfully and every entry acts on the real gate and units', async () => {
  const world = await setUpComputer();
  const program = startWatched(trayProbe, [], { env: world.env });
  const item = await world.tray.item();

  // Without installed parts a healthy computer needs attention: the first pass already knows.
  const headline = (text) => waitFor(async () => (await item.rows())[0] === `${text} [off]` && item.rows(), {
    timeoutMs: severalLoopPassesMs,
    what: `the headline "${text}"`,
  });
  const healthy = await headline('● Needs attention · Run all checks');
  assert.deepEqual(healthy, [
    '● Needs attention · Run all checks [off]',
    'blue-fox.corvane.example [off]',
    '---',
    'Engine · running — Restart',
    'Helper · running — Restart',
    'Connector · running — Restart',
    '---',
    'No phone connected [off]',
    '---',
    'Pause remote access [ ]',
    'Keep awake on power [ ]',
    '---',
    'Run all checks',
    'Open setup',
    'Send diagnostics…',
    'Check for updates',
    '---',
    'Quit Corvane',
  ]);
  const props = await item.props();
  assert.equal(props.Title, 'Corvane: Needs attention · Run all checks');
  // The picture is a file in a folder only this user can open.
  assert.equal(basename(props.IconName), 'corvane-tray-1.png');
  const pictures = dirname(props.IconName);
  assert.equal(statSync(pictures).mode & 0o777, 0o700);
  assert.deepEqual(readdirSync(pictures).sort(), ['corvane-tray-0.png', 'corvane-tray-1.png', 'corvane-tray-2.png', 'corvane-tray-3.png']);
  assert.deepEqual([...readFileSync(props.IconName).subarray(1, 4)], [0x50, 0x4e, 0x47]);

  // Refreshes with the same facts change nothing on the bus.
  const updates = world.tray.layoutUpdates();
  await sleep(11000);
  assert.equal(world.tray.layoutUpdates(), updates, 'no LayoutUpdated while nothing changes');

  // Pause, and back.
  await item.click('Pause remote access');
  await waitFor(() => gateSettings(world.data).paused === true, { what: 'paused in gate.json' });
  const paused = await headline("● Paused · phones can't connect");
  assert.ok(paused.includes('Pause remote access [x]'));
  assert.equal((await item.props()).Title, "Corvane: Paused · phones can't connect");
  await item.click('Pause remote access');
  await waitFor(() => gateSettings(world.data).paused === false, { what: 'not paused in gate.json' });
  await headline('● Needs attention · Run all checks');

  // Keep awake, and back.
  await item.click('Keep awake on power');
  await waitFor(() => gateSettings(world.data).keep_awake === true, { what: 'keep_awake in gate.json' });
  await waitFor(async () => (await item.rows()).includes('Keep awake on power [x]'), { what: 'the tick' });
  await item.click('Keep awake on power');
  await waitFor(() => gateSettings(world.data).keep_awake === false, { what: 'keep_awake off again' });

  // A paired phone with an odd name: shown as text ("_" escaped as "__" on the bus, so a
  // panel shows it as it is), and removed by its entry.
  await startEngineStandIn(world.enginePort);
  const answer = askToPair(world, 'Ana_B');
  const [pending] = await waitForPending(world, 1);
  await world.control('POST', `pairing/${pending.id}`, { allow: true });
  const { key } = await (await answer).json();
  const tunnel = await openTunnel(world.gatePort, key);
  // A failure says what the menu showed instead: a phone missing, or shown another way.
  let shown = [];
  await waitFor(async () => (shown = await item.rows()).includes('Ana__B · active just now'), {
    timeoutMs: severalLoopPassesMs,
    what: 'the phone in the menu',
  }).catch((error) => {
    throw new Error(`${error.message}\n--- the menu's last rows ---\n${shown.join('\n')}`);
  });
  const rowsWithPhone = await item.rows();
  assert.equal(rowsWithPhone[rowsWithPhone.indexOf('Ana__B · active just now') + 1], '  Remove this phone');
  await item.click('Remove this phone');
  await waitFor(() => !readFileSync(join(world.data, 'phones.json'), 'utf8').includes(pending.id), {
    what: 'the phone gone from phones.json',
  });
  await waitFor(async () => (await item.rows()).includes('No phone connected [off]'), { what: 'no phone in the menu' });
  const cut = await Promise.race([tunnel.closed.then(() => true), sleep(10000).then(() => false)]);
  assert.ok(cut, "the removed phone's open tunnel is cut");

  // A restart entry restarts its unit.
  const before = await mainPid(world.sd, 'gate');
  await item.click('Helper · running — Restart');
  const restarted = await waitFor(async () => {
    const now = await mainPid(world.sd, 'gate');
    return now !== before && now !== '0' && now;
  }, { what: 'the gate restarted' });
  await gateAnswers(world, restarted);
  await headline('● Needs attention · Run all checks');

  // A stopped connector: not reachable, the loop's own finding.
  assert.equal((await world.sd.systemctl('stop', `${prefix}.connector.service`)).code, 0);
  await waitFor(async () => {
    const rows = await item.rows();
    return rows[0] === '● Not reachable [off]' && rows.includes('Connector · stopped — Restart');
  }, { timeoutMs: severalLoopPassesMs, what: 'not reachable with the connector stopped' });
  assert.equal(basename((await item.props()).IconName), 'corvane-tray-2.png');
  await screenshot(world.env, 'tray-not-reachable');

  // "Run all checks" opens the window on its checks pane.
  await waitFor(() => program.stdout.includes('probe: ready'), { what: 'the probe page' });
  await item.click('Run all checks');
  await waitFor(() => program.stdout.includes('probe: open-checks=null'), { what: 'the open-checks event' });

  await item.click('Quit Corvane');
  await exitsWith(program, { code: 0, signal: null });
  assert.ok(!existsSync(pictures), 'the pictures leave with the program');
});

// The probe on a desktop without a session runtime folder, with a temporary folder of its
// own: `left` lists the pictures' folders in it. `through` is the command that starts it
// (the probe's path its last argument), as nohup or a script would; `pid` is the probe's
// own process, the child of such a script.
async function startWithoutRuntimeFolder({ through = [] } = {}) {
  const { env: displayEnv, xvfb } = await startDisplay();
  const temp = tempDir('corvane-tmp-');
  const { XDG_RUNTIME_DIR: runtime, ...env } = { ...displayEnv, TMPDIR: temp };
  assert.ok(runtime);
  const tray = await startTrayHost(env);
  const left = () => readdirSync(temp).filter((name) => name.startsWith('corvane-tray-'));
  const [command, ...args] = [...through, trayProbe];
  const program = startWatched(command, args, { env });
  const item = await tray.item();
  await waitFor(() => program.stdout.includes('probe: ready'), { timeoutMs: 60000, what: 'the probe page' });
  const pid = await waitFor(() => probePid(program.pid), { what: 'the probe among the processes' });
  return { program, item, temp, left, xvfb, pid };
}

// The probe itself: the process started, or its one child when a shell started it and waits.
function probePid(pid) {
  const named = (p) => readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0] === trayProbe;
  if (named(pid)) return pid;
  const children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
  return children.map(Number).find(named);
}

// Whether a process ignores a signal, as the kernel keeps it: such a signal is discarded
// when it is sent.
function ignores(pid, signal) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^SigIgn:\s*([0-9a-f]+)$/m);
  assert.ok(line, `no SigIgn line for ${pid}`);
  return (BigInt(`0x${line[1]}`) >> BigInt(osConstants.signals[signal] - 1)) & 1n ? true : false;
}

test('without a session runtime folder the pictures go to the temporary folder, and leave it with the program', async () => {
  const { program, item, temp, left } = await startWithoutRuntimeFolder();
  const { IconName: picture } = await item.props();
  assert.equal(dirname(dirname(picture)), temp);
  assert.deepEqual(left(), [basename(dirname(picture))]);
  await item.click('Quit Corvane');
  await exitsWith(program, { code: 0, signal: null });
  assert.deepEqual(left(), [], 'the pictures leave with the program');
});

// How a session, a terminal or a lost display ends the program: each goes through Quit's
// clean-up, so nothing is left in the temporary folder. A signal the program was started
// with ignored stays ignored: it outlives it, and still ends cleanly at logout.
test('a signal that ends the program, or the display going away, leaves no pictures behind', async (t) => {
  const ends = [
    { what: 'the session ends it at logout (SIGTERM)', signal: 'SIGTERM', code: 0 },
    { what: 'Ctrl-C in its terminal (SIGINT)', signal: 'SIGINT', code: 0 },
    { what: 'its terminal closes (SIGHUP)', signal: 'SIGHUP', code: 0 },
    // Not asked to quit but cut off: the status GTK gives a lost display.
    { what: 'the X server goes away', display: true, code: 1 },
    {
      what: 'started under nohup, it outlives its terminal closing (SIGHUP), then the session ends it (SIGTERM)',
      through: ['nohup'], outlives: 'SIGHUP', signal: 'SIGTERM', code: 0,
    },
    {
      what: "a script's background job outlives Ctrl-C (SIGINT), then the session ends it (SIGTERM)",
      // A shell without job control starts a background job with SIGINT ignored.
      through: ['sh', '-c', '"$0" & wait'], outlives: 'SIGINT', signal: 'SIGTERM', code: 0,
    },
  ];
  for (const end of ends) {
    await t.test(end.what, async () => {
      const { program, item, left, xvfb, pid } = await startWithoutRuntimeFolder({ through: end.through });
      assert.equal(left().length, 1);
      if (end.outlives) {
        assert.ok(ignores(pid, end.outlives), `${end.outlives} stays ignored as the program was started\n${told(program)}`);
        process.kill(pid, end.outlives);
        // A call its event loop answers after the signal: the program is still there.
        assert.match(basename((await item.props()).IconName), /^corvane-tray-\d\.png$/);
        assertRunning(program, `the program outlives ${end.outlives}`);
        assert.equal(left().length, 1);
      }
      if (end.display) {
        await xvfb.stop('SIGKILL');
      } else {
        process.kill(pid, end.signal);
      }
      await exitsWith(program, { code: end.code, signal: null });
      if (end.display) assert.match(program.stderr, /^error while running Corvane: the connection to the display was lost$/m);
      assert.deepEqual(left(), [], 'the pictures leave with the program');
    });
  }
});

test('the pairing watch raises the window and tells the page once per request, in the gate\'s order', async () => {
  const world = await setUpComputer();
  const program = startWatched(trayProbe, [], { env: world.env });
  await world.tray.item();
  await waitFor(() => program.stdout.includes('probe: ready'), { timeoutMs: 60000, what: 'the probe page' });
  const [id] = await findWindows(world.env, title);
  await run('wmctrl', ['-c', title], { env: world.env });
  await waitFor(async () => !(await windowInfo(world.env, id)).mapped, { what: 'the window to hide' });

  const first = askToPair(world, 'First phone');
  await waitForPending(world, 1);
  const second = askToPair(world, 'Second phone');
  const pending = await waitForPending(world, 2);
  await waitFor(async () => (await windowInfo(world.env, id)).mapped, { what: 'the window raised' });
  const announced = () => program.stdout.split('\n').filter((line) => line.startsWith('probe: pairing-request='))
    .map((line) => JSON.parse(line.slice('probe: pairing-request='.length)));
  await waitFor(() => announced().length === 2, { what: 'two announcements' });
  await sleep(3000); // three more passes of the watch
  assert.deepEqual(announced(), pending.map(({ id: requestId, name, requested_at }) => ({ id: requestId, name, requested_at })));
  assert.deepEqual(announced().map((p) => p.name), ['First phone', 'Second phone']);

  for (const request of pending) await world.control('POST', `pairing/${request.id}`, { allow: false });
  await Promise.all([first, second]);
  await program.stop('SIGTERM');
});

// Whether a signal sent to a process waits in it, held back (a blocked signal is kept
// until it is unblocked).
function holds(pid, signal) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const bit = BigInt(osConstants.signals[signal] - 1);
  return ['SigPnd', 'ShdPnd'].some((name) => (BigInt(`0x${status.match(new RegExp(`^${name}:\\s*([0-9a-f]+)$`, 'm'))[1]}`) >> bit) & 1n);
}

// The real program on a set-up computer whose page lost its process, once the page is back:
// a phone's pairing request raises the window with its Allow card, Allow pairs the phone,
// and the tray's Run all checks opens the checks pane, which lists the phone.
async function pageStillServes(world, item, shot) {
  const phone = 'Tablet of Ana';
  const answer = askToPair(world, phone);
  const [id] = await waitFor(() => findWindows(world.env, title, { visibleOnly: true }).then((ids) => ids.length && ids), {
    timeoutMs: 60000,
    what: 'the window raised for the pairing request',
  });
  const area = await windowInfo(world.env, id);
  const allow = await waitFor(async () => {
    const file = await screenshot(world.env, `${shot}-allow-card`);
    const asked = new RegExp(`${phone}.*to use this\\s+computer\\?`, 's').test(await readText(file, area));
    const refuse = asked && await findText(file, area, ["Don't", 'Allow']);
    return refuse && accentButtonRightOf(file, refuse);
  }, { timeoutMs: 90000, intervalMs: 1000, what: 'the Allow card on screen' });
  await run('xdotool', ['mousemove', '--sync', String(allow.x), String(allow.y), 'click', '1'], { env: world.env });
  const reply = await answer;
  assert.equal(reply.status, 200, 'the phone was let in');
  assert.match((await reply.json()).key, /\S/, 'the phone got its key');

  await item.click('Run all checks');
  await waitFor(async () => /Every setup check again/.test(await readText(await screenshot(world.env, `${shot}-checks`), area)), {
    timeoutMs: 60000, intervalMs: 1000, what: 'the checks pane',
  });
  // The phones' row is the ninth: scrolled to, as a person would.
  const middle = [String(area.x + Math.round(area.width * 0.65)), String(area.y + Math.round(area.height / 2))];
  await waitFor(async () => {
    await run('xdotool', ['mousemove', '--sync', ...middle, 'click', '--repeat', '10', '5'], { env: world.env });
    return (await readText(await screenshot(world.env, `${shot}-checks-phones`), area)).includes(phone);
  }, { timeoutMs: 90000, intervalMs: 1000, what: 'the checks listing the new phone' });
}

// The page's process can end while the program lives on: the terminal it was started from
// under nohup closes (the shell hangs up every process of its job), or the process is
// killed (a crash, the out-of-memory killer). The page keeps its processes through a
// hang-up the program outlives, and loads again when its process ends, so the window, the
// tray and the pairing card keep working and the program never ends for it.
test("the window's page outlives a closed terminal and comes back when its process ends", async (t) => {
  const losses = [
    {
      what: 'started under nohup from a terminal that then closes',
      shot: 'tray-page-terminal-closed',
      async start(world) {
        const term = await openTerminal({ env: world.env, cwd: sourceDir });
        const log = join(tempDir('corvane-nohup-'), 'nohup.out');
        const { output } = await term.command(`nohup ${quoteForShell(resolve(desktopBin))} > ${quoteForShell(log)} 2>&1 & echo "started $!"`);
        const pid = Number(/started (\d+)/.exec(output)[1]);
        onCleanup(() => alive(pid) && process.kill(pid, 'SIGKILL'));
        return { pid, term, said: () => readFileSync(log, 'utf8') };
      },
      async lose({ pid, term, said }) {
        const before = pageProcesses(pid);
        const page = [...before.web, ...before.network];
        // A job of the terminal's shell: the hang-up reaches the page's processes too.
        assert.ok(page.every((child) => processGroup(child) === pid), 'the page runs in the program\'s process group');
        await term.close();
        await waitFor(() => page.every((child) => !alive(child) || holds(child, 'SIGHUP')), {
          timeoutMs: 60000,
          what: "the hang-up to reach the page's processes",
        });
        assert.ok(alive(pid), `the program outlives its terminal\n${said()}`);
        assert.deepEqual(pageProcesses(pid), before, `the page keeps its processes through the hang-up\n${said()}`);
      },
    },
    {
      what: 'its web process is killed',
      shot: 'tray-page-web-process-killed',
      start: (world) => startDirectly(world),
      async lose({ pid, said }) {
        const [web] = pageProcesses(pid).web;
        process.kill(web, 'SIGKILL');
        await waitFor(() => pageProcesses(pid).web.some((child) => child !== web), {
          timeoutMs: 60000,
          what: 'a new web process for the page',
        });
        // The line reaches this process through a pipe, maybe after the new web process
        // shows: waited for, not read at once.
        await waitFor(() => /^The setup window's page stopped \(its process ended unexpectedly\); loading it again\.$/m.test(said()), {
          timeoutMs: 60000,
          what: 'the program to say that the page stopped and loads again',
        });
      },
    },
    {
      what: 'its network process is killed',
      shot: 'tray-page-network-process-killed',
      start: (world) => startDirectly(world),
      async lose({ pid }) {
        const [network] = pageProcesses(pid).network;
        process.kill(network, 'SIGKILL');
        await waitFor(() => !alive(network), { what: 'the network process gone' });
      },
    },
  ];
  for (const loss of losses) {
    await t.test(loss.what, async () => {
      const world = await setUpComputer();
      const started = await loss.start(world);
      const item = await world.tray.item();
      const { shot } = loss;
      // The page up, with the processes it runs in.
      const [id] = await waitFor(() => findWindows(world.env, title, { visibleOnly: true }).then((ids) => ids.length && ids), {
        timeoutMs: 60000,
        what: 'the window',
      });
      const area = await windowInfo(world.env, id);
      await waitFor(async () => /Corvane/.test(await readText(await screenshot(world.env, `${shot}-before`), area)), {
        timeoutMs: 60000, intervalMs: 1000, what: 'the page on screen',
      });
      await waitFor(() => {
        const { web, network } = pageProcesses(started.pid);
        return web.length === 1 && network.length === 1 && pastStarting(web[0]) && pastStarting(network[0]);
      }, { timeoutMs: 60000, what: 'the page in its web and network processes' });

      await loss.lose(started);
      await pageStillServes(world, item, shot);
      assert.ok(alive(started.pid), `the program lives on\n${started.said()}`);
      await item.click('Quit Corvane');
      await waitFor(() => !alive(started.pid), { timeoutMs: 60000, what: `the program to end\n${started.said()}` });
      assert.doesNotMatch(started.said(), /LeakSanitizer|AddressSanitizer|runtime error/);
    });
  }
});

// The program started as a person starts it from the desktop's menu.
function startDirectly(world) {
  const program = startWatched(desktopBin, [], { env: world.env });
  return { pid: program.pid, said: () => program.stderr };
}

test('a log-in start on a set-up computer maps no window but shows the tray, and Open setup shows it', async () => {
  const world = await setUpComputer();
  const before = {};
  for (const name of ['engine', 'gate', 'connector']) before[name] = await mainPid(world.sd, name);
  // The program as the build left it: the build lays the command-line program beside it,
  // as an install does.
  const program = startWatched(desktopBin, ['--background'], { env: world.env });
  const item = await world.tray.item();
  await sleep(3000);
  assert.deepEqual(await findWindows(world.env, title, { visibleOnly: true }), [], 'no window mapped');
  await screenshot(world.env, 'tray-log-in-start');

  // The command-line program was put in place, and the services restarted onto it.
  assert.deepEqual(readFileSync(join(world.data, 'bin/corvane')), readFileSync(corvaneBin));
  const entered = {};
  for (const name of ['engine', 'gate', 'connector']) {
    assert.notEqual(await mainPid(world.sd, name), before[name], `${name} restarted`);
    entered[name] = Number((await world.sd.systemctl('show', '-p', 'ActiveEnterTimestampMonotonic', '--value', `${prefix}.${name}.service`)).stdout);
  }
  assert.ok(entered.engine < entered.gate && entered.gate < entered.connector, JSON.stringify(entered));

  await item.click('Open setup');
  await waitFor(async () => (await findWindows(world.env, title, { visibleOnly: true })).length === 1, { what: 'the window' });
  await item.click('Quit Corvane');
  await exitsWith(program, { code: 0, signal: null });
});

test('a log-in start before the address step shows the window', async () => {
  const world = await setUpComputer({ steps: ['sign-in', 'check'] });
  const program = startWatched(trayProbe, ['--background'], { env: world.env });
  await world.tray.item();
  await waitFor(async () => (await findWindows(world.env, title, { visibleOnly: true })).length === 1, {
    timeoutMs: 60000,
    what: 'the window',
  });
  assert.ok(!existsSync(join(world.data, 'bin/corvane')), 'nothing beside the probe to copy');
  await program.stop('SIGTERM');
});

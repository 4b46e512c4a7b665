// Start over and uninstall in the running desktop program, against the account stand-in
// and a private real systemd user manager: what is deleted, what stays, the tray after
// starting over, and the program's end once the closing message is dismissed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { assertRunning, cleanupAll, exitsWith, freePort, onCleanup, run, startWatched, waitFor } from './lib/world.mjs';
import { startUserManager } from './lib/systemd.mjs';
import { startAccountStandin } from './lib/account-standin.mjs';
import { findWindows, readText, screenshot, startDisplay, steadyScreenshot, windowInfo } from './lib/display.mjs';
import { startTrayHost, trayProbe } from './lib/tray.mjs';

after(cleanupAll);

const prefix = 'test.corvane.lifecycle';

// A computer signed in at the stand-in and set up: its record, every secret, a log, the
// three units running and the login item.
async function setUpComputer(plan) {
  const svc = await startAccountStandin();
  onCleanup(() => svc.close());
  const { token, device_id: deviceId } = svc.signIn('ana@example.com');
  // Ports nothing listens on: the suites beside this one hold the usual ones, and a gate of
  // theirs would answer this computer's status reads.
  const [enginePort, gatePort] = [await freePort(), await freePort()];
  const registered = await fetch(`${svc.url}/computers`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'Test computer', os: 'linux', arch: 'x86_64', app_port: gatePort }),
  });
  const computer = await registered.json();

  const { env: displayEnv } = await startDisplay();
  const sd = await startUserManager();
  const data = displayEnv.CORVANE_DATA_DIR;
  writeFileSync(join(data, 'state.json'), JSON.stringify({
    email: 'ana@example.com', handle: 'ana', device_id: deviceId, steps_done: ['sign-in', 'check', 'install', 'address'],
    projects_dir: null, computer_id: computer.id, hostname: computer.hostname, engine_port: enginePort, gate_port: gatePort,
  }));
  const secrets = {
    'platform-token': token, 'tunnel-token': computer.tunnel_token, 'engine-password': 'pw', 'control-key': 'k', 'agent-api-key': 'agent-key',
  };
  writeFileSync(join(data, 'secrets.json'), JSON.stringify(secrets), { mode: 0o600 });
  mkdirSync(join(data, 'logs'));
  writeFileSync(join(data, 'logs/gate.log'), 'a line\n');
  mkdirSync(join(data, 'runtime/node/bin'), { recursive: true });
  writeFileSync(join(data, 'runtime/node/bin/node'), 'a part');

  mkdirSync(sd.unitDir, { recursive: true });
  for (const name of ['engine', 'gate', 'connector']) {
    writeFileSync(join(sd.unitDir, `${prefix}.${name}.service`), '[Service]\nExecStart=/bin/sleep infinity\n');
  }
  assert.equal((await sd.systemctl('daemon-reload')).code, 0);
  for (const name of ['engine', 'gate', 'connector']) assert.equal((await sd.systemctl('start', `${prefix}.${name}.service`)).code, 0);
  mkdirSync(join(sd.configHome, 'autostart'), { recursive: true });
  writeFileSync(join(sd.configHome, 'autostart', `${prefix}.app.desktop`), '[Desktop Entry]\n');

  const env = {
    ...displayEnv,
    XDG_RUNTIME_DIR: sd.runtimeDir,
    XDG_CONFIG_HOME: sd.configHome,
    CORVANE_LABEL_PREFIX: prefix,
    CORVANE_API: svc.url,
    CORVANE_PROBE_PLAN: plan,
  };
  const tray = await startTrayHost(env);
  return { svc, sd, data, env, tray, computer, deviceId };
}

const finding = (program, name) =>
  waitFor(() => program.stdout.split('\n').find((line) => line.startsWith(`probe: ${name}`)), {
    timeoutMs: 90000,
    what: `the page's ${name}`,
  });

test('start over takes the address, the services and the sign-in, and keeps the parts, the agent key and the logs', async () => {
  const world = await setUpComputer('start_over');
  const program = startWatched(trayProbe, [], { env: world.env });
  const item = await world.tray.item();
  assert.equal(await finding(program, 'start_over'), 'probe: start_over=null');

  const state = JSON.parse(readFileSync(join(world.data, 'state.json'), 'utf8'));
  assert.deepEqual(state, {
    email: null, handle: null, device_id: null, steps_done: [], projects_dir: null,
    computer_id: null, hostname: null, engine_port: null, gate_port: null,
  });
  assert.deepEqual(JSON.parse(readFileSync(join(world.data, 'secrets.json'), 'utf8')), { 'agent-api-key': 'agent-key' });
  assert.equal(readFileSync(join(world.data, 'logs/gate.log'), 'utf8'), 'a line\n');
  assert.equal(readFileSync(join(world.data, 'runtime/node/bin/node'), 'utf8'), 'a part');
  assert.ok(!world.svc.computers.has(world.computer.id), 'the address is gone');
  assert.ok(world.svc.devices.has(world.deviceId), 'the device stays registered');
  for (const name of ['engine', 'gate', 'connector']) {
    assert.ok(!existsSync(join(world.sd.unitDir, `${prefix}.${name}.service`)), `${name} unit`);
    assert.notEqual((await world.sd.systemctl('is-active', '--quiet', `${prefix}.${name}.service`)).code, 0);
  }
  assert.ok(!existsSync(join(world.sd.configHome, 'autostart', `${prefix}.app.desktop`)));

  // The tray shows the emptied record at once.
  await waitFor(async () => (await item.rows())[0] === 'Not set up yet [off]', { what: 'the not-set-up tray' });
  assert.equal((await item.props()).Title, 'Corvane: Not set up yet');
  await item.click('Quit Corvane');
  await exitsWith(program, { code: 0, signal: null });
});

test('uninstall removes everything, keeps the program open with its message, and ends it with 0 once dismissed', async () => {
  const world = await setUpComputer('uninstall');
  const program = startWatched(trayProbe, [], { env: world.env });
  const line = await finding(program, 'uninstall');
  const lines = JSON.parse(line.slice('probe: uninstall='.length));
  assert.ok(lines.includes('Removed this computer\'s address'), lines.join('\n'));
  assert.ok(lines.includes('Signed this computer out'), lines.join('\n'));
  assert.equal(lines.at(-1), "Deleted Corvane's folder");
  assert.ok(!existsSync(world.data), 'the data folder is gone');
  assert.ok(!world.svc.computers.has(world.computer.id));
  assert.ok(!world.svc.devices.has(world.deviceId));

  const [dialog] = await waitFor(() => findWindows(world.env, 'Corvane removed').then((ids) => ids.length && ids), {
    what: 'the closing message',
  });
  await screenshot(world.env, 'tray-uninstall-message');
  assertRunning(program, 'still running while the message shows');
  // Meanwhile nothing brings the folder back.
  assert.ok(!existsSync(world.data));

  assert.equal((await run('wmctrl', ['-i', '-c', dialog], { env: world.env })).code, 0);
  await exitsWith(program, { code: 0, signal: null });
  assert.ok(!existsSync(world.data));
  assert.deepEqual(readdirSync(world.sd.runtimeDir).filter((name) => name.startsWith('corvane-tray-')), [], 'the tray\'s pictures went too');
});

test('a logout while uninstall deletes the folder ends the program once the folder is gone', async () => {
  const world = await setUpComputer('uninstall');
  // An installed engine's worth of files: their deletion takes a while.
  for (let p = 0; p < 2000; p += 1) {
    const folder = join(world.data, 'engine/node_modules', `package-${p}`, 'lib');
    mkdirSync(folder, { recursive: true });
    for (let f = 0; f < 25; f += 1) writeFileSync(join(folder, `file-${f}.js`), 'x');
  }
  const program = startWatched(trayProbe, [], { env: world.env });
  // The agent's key is the last thing the removal takes before it deletes the folder.
  const keyGone = () => {
    try {
      return !('agent-api-key' in JSON.parse(readFileSync(join(world.data, 'secrets.json'), 'utf8')));
    } catch {
      return true;
    }
  };
  await waitFor(keyGone, { timeoutMs: 120000, intervalMs: 10, what: 'the removal at the folder' });
  program.child.kill('SIGTERM');
  await exitsWith(program, { code: 0, signal: null }, { timeoutMs: 300000 });
  assert.ok(!existsSync(world.data), 'the data folder is gone');
  assert.deepEqual(readdirSync(dirname(world.data)).filter((name) => name.endsWith('.removing')), [], 'nothing of it is left beside');
});

test('uninstall with the account service out of reach says in its message that the address and the sign-in are left', async () => {
  const world = await setUpComputer('uninstall');
  // Every removal call at the account service loses its connection.
  world.svc.force({ method: 'DELETE', close: true });
  const program = startWatched(trayProbe, [], { env: world.env });
  const line = await finding(program, 'uninstall');
  const lines = JSON.parse(line.slice('probe: uninstall='.length));
  assert.ok(lines.some((l) => l.startsWith("Couldn't remove this computer's address: ")), lines.join('\n'));
  assert.ok(lines.some((l) => l.startsWith("Couldn't sign this computer out: ")), lines.join('\n'));
  assert.equal(lines.at(-1), "Deleted Corvane's folder");
  assert.ok(world.svc.computers.has(world.computer.id), 'the address is still at the account service');
  assert.ok(world.svc.devices.has(world.deviceId), 'so is the sign-in');

  const [dialog] = await waitFor(() => findWindows(world.env, 'Corvane removed').then((ids) => ids.length && ids), {
    what: 'the closing message',
  });
  const shot = await steadyScreenshot(world.env, 'tray-uninstall-left-message', await windowInfo(world.env, dialog));
  const words = (await readText(shot, await windowInfo(world.env, dialog))).replace(/\s+/g, ' ');
  assert.match(words, /still has this computer.s address and its sign-in: Corvane couldn.t be reached\./, words);
  assert.match(words, /Nothing on this computer uses them now\./, words);
  // Nothing it advises can help once the sign-in is gone with the folder.
  assert.doesNotMatch(words, /are gone|internet connection|[Ss]ign in again|try again/, words);
  // The last line whole: nothing of the message cut off below it.
  assert.match(words, /Corvane closes when you close this message\./, words);

  assert.equal((await run('wmctrl', ['-i', '-c', dialog], { env: world.env })).code, 0);
  await exitsWith(program, { code: 0, signal: null });
});

// A proxy in front of the account service whose service is down: its 502 page and its empty
// 503 are not the service's words. The message says the account couldn't be reached, with
// no markup and no empty reason, and so do the lines.
test("uninstall behind a proxy whose account service is down says the account couldn't be reached, never what the proxy sent", async () => {
  const world = await setUpComputer('uninstall');
  const proxyPage = '<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n';
  world.svc.force({ method: 'DELETE', path: '/api/computers/', status: 502, body: proxyPage });
  world.svc.force({ method: 'DELETE', path: '/api/devices/', status: 503 });
  const program = startWatched(trayProbe, [], { env: world.env });
  const line = await finding(program, 'uninstall');
  const lines = JSON.parse(line.slice('probe: uninstall='.length));
  const unreachable = 'Can\'t reach Corvane. Check your internet connection.';
  assert.ok(lines.includes(`Couldn't remove this computer's address: ${unreachable}`), lines.join('\n'));
  assert.ok(lines.includes(`Couldn't sign this computer out: ${unreachable}`), lines.join('\n'));

  const [dialog] = await waitFor(() => findWindows(world.env, 'Corvane removed').then((ids) => ids.length && ids), {
    what: 'the closing message',
  });
  const shot = await steadyScreenshot(world.env, 'tray-uninstall-proxy-message', await windowInfo(world.env, dialog));
  const words = (await readText(shot, await windowInfo(world.env, dialog))).replace(/\s+/g, ' ');
  assert.match(words, /still has this computer.s address and its sign-in: Corvane couldn.t be reached\./, words);
  assert.doesNotMatch(words, /html|Bad Gateway|<|\(50\d\)/i, words);
  assert.match(words, /Corvane closes when you close this message\./, words);

  assert.equal((await run('wmctrl', ['-i', '-c', dialog], { env: world.env })).code, 0);
  await exitsWith(program, { code: 0, signal: null });
});

// The address step as a person takes it in the real window: corvane-desktop started from
// the build output (where corvane lies beside it, as shipped), its page's "Get my address"
// clicked, against a private real systemd user manager, the real engine and gate, and the
// stand-ins of the account service and the tunnel.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  assertRunning, cleanupAll, corvaneBin, enginePackageDir, freePort, onCleanup, run, sourceDir, startWatched, waitFor,
} from './lib/world.mjs';
import { startUserManager } from './lib/systemd.mjs';
import { startAccountStandin } from './lib/account-standin.mjs';
import { desktopBin, findText, findWindows, readText, screenshot, startDisplay, windowInfo } from './lib/display.mjs';

after(cleanupAll);

const prefix = 'test.corvane.address';

function readState(data) {
  try {
    return JSON.parse(readFileSync(join(data, 'state.json'), 'utf8'));
  } catch {
    return {};
  }
}

test('the program as built gets the address through its page: corvane is set up and the services run it', async () => {
  const svc = await startAccountStandin();
  onCleanup(() => svc.close());
  const { token, device_id: deviceId } = svc.signIn('ana@example.com');

  const { env: displayEnv } = await startDisplay();
  const sd = await startUserManager({ env: { CORVANE_API: svc.url, CORVANE_TEST_TUNNEL_REGISTRY: svc.site } });
  const data = displayEnv.CORVANE_DATA_DIR;
  // The parts, as the install step leaves them: this machine's Node, the engine the test
  // world installed, and the connector stand-in.
  mkdirSync(join(data, 'runtime/node/bin'), { recursive: true });
  symlinkSync(process.execPath, join(data, 'runtime/node/bin/node'));
  mkdirSync(join(data, 'engine'), { recursive: true });
  symlinkSync(join(enginePackageDir, 'node_modules'), join(data, 'engine/node_modules'));
  mkdirSync(join(data, 'connector'), { recursive: true });
  copyFileSync(join(sourceDir, 'tests/support/fake-cloudflared'), join(data, 'connector/cloudflared'));
  const projects = join(sd.home, 'Projects');
  mkdirSync(projects, { recursive: true });
  // Free ports of this run, not the fixed ones another suite may hold.
  writeFileSync(join(data, 'state.json'), JSON.stringify({
    email: 'ana@example.com', handle: 'ana', device_id: deviceId, steps_done: ['sign-in', 'check', 'install', 'agent', 'projects'],
    projects_dir: projects, computer_id: null, hostname: null, engine_port: await freePort(), gate_port: await freePort(),
  }));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'platform-token': token }), { mode: 0o600 });

  const env = { ...displayEnv, XDG_RUNTIME_DIR: sd.runtimeDir, XDG_CONFIG_HOME: sd.configHome, CORVANE_LABEL_PREFIX: prefix, CORVANE_API: svc.url };
  const program = startWatched(desktopBin, [], { env });
  const [id] = await waitFor(() => findWindows(env, 'Corvane Setup', { visibleOnly: true }).then((ids) => ids.length && ids), {
    timeoutMs: 60000,
    what: 'the setup window',
  });
  const area = await windowInfo(env, id);
  const button = await waitFor(async () => findText(await screenshot(env, 'desktop-address-before'), area, ['Get', 'my', 'address']), {
    timeoutMs: 60000,
    intervalMs: 1000,
    what: 'the "Get my address" button',
  });
  await run('xdotool', ['mousemove', '--sync', String(button.x), String(button.y), 'click', '1'], { env });

  // A failed step shows its sentence on the page: that is what the wait reports.
  let looked = 0;
  const state = await waitFor(async () => {
    const now = readState(data);
    if (now.steps_done?.includes('address')) return now;
    if (Date.now() - looked > 5000) {
      looked = Date.now();
      const failure = /(Couldn't|Something went wrong)[^\n]*/.exec(await readText(await screenshot(env, 'desktop-address-working'), area));
      if (failure) throw new Error(`the page says: ${failure[0]}`);
    }
    return false;
  }, { timeoutMs: 240000, intervalMs: 500, what: 'the address step done' });
  // The page takes the answer and goes on to the steps after the address (step 6 of 9).
  await waitFor(async () => {
    const step = /Step (\d) of 9/.exec(await readText(await screenshot(env, 'desktop-address-done'), area));
    return step && Number(step[1]) > 6;
  }, { timeoutMs: 60000, intervalMs: 1000, what: 'the page past the address step' });

  const computer = svc.computers.get(state.computer_id);
  assert.ok(computer, 'registered with the account service');
  assert.equal(state.hostname, computer.hostname);
  // The command was set up from the corvane beside the program, and the services run it.
  assert.ok(readFileSync(join(data, 'bin/corvane')).equals(readFileSync(corvaneBin)));
  for (const name of ['engine', 'gate', 'connector']) {
    const unit = readFileSync(join(sd.unitDir, `${prefix}.${name}.service`), 'utf8');
    assert.match(unit, new RegExp(`^ExecStart=.*${join(data, 'bin/corvane').replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}`, 'm'));
    assert.equal((await sd.systemctl('is-active', `${prefix}.${name}.service`)).stdout.trim(), 'active', name);
  }
  assert.ok(existsSync(join(sd.configHome, 'autostart', `${prefix}.app.desktop`)), 'the login item');
  assertRunning(program);
  await program.stop('SIGTERM');
});

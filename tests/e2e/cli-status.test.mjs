// `corvane status` against a real systemd user manager and a real gate: the address, the
// three services and what the gate says about itself and its phones.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cleanupAll, corvaneBin, freePort, run, tempDir } from './lib/world.mjs';
import { startGate } from './lib/gate.mjs';
import { startUserManager } from './lib/systemd.mjs';
import { openTerminal, quoteForShell } from './lib/terminal.mjs';

after(cleanupAll);

const prefix = 'test.corvane.status';
const controlKey = 'control-key-for-the-status-test';

function dataFolder({ state, phones, settings } = {}) {
  const data = join(tempDir(), 'data');
  mkdirSync(data, { recursive: true });
  if (state) writeFileSync(join(data, 'state.json'), JSON.stringify(state));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': controlKey, 'engine-password': 'pw' }), { mode: 0o600 });
  if (phones) writeFileSync(join(data, 'phones.json'), JSON.stringify(phones));
  if (settings) writeFileSync(join(data, 'gate.json'), JSON.stringify(settings));
  return data;
}

// Stand-ins for the three services: status only asks systemd whether each unit runs.
async function installUnits(sd, names) {
  mkdirSync(sd.unitDir, { recursive: true });
  for (const name of names) {
    writeFileSync(join(sd.unitDir, `${prefix}.${name}.service`), `[Service]\nExecStart=/bin/sleep infinity\n`);
  }
  assert.equal((await sd.systemctl('daemon-reload')).code, 0);
  for (const name of names) {
    const started = await sd.systemctl('start', `${prefix}.${name}.service`);
    assert.equal(started.code, 0, started.stderr);
  }
}

async function status(env, data) {
  return run(corvaneBin, ['status'], { env: { ...env, CORVANE_DATA_DIR: data, CORVANE_LABEL_PREFIX: prefix } });
}

test('without an address the only line says so', async () => {
  const home = tempDir();
  const result = await run(corvaneBin, ['status', 'extra', 'words'], {
    env: { ...process.env, HOME: home, CORVANE_DATA_DIR: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') },
  });
  assert.deepEqual(result, { code: 1, signal: null, stdout: 'Address · none yet — run corvane setup\n', stderr: '' });
});

test('status reports the services, the gate and its phones', async () => {
  const sd = await startUserManager();
  await installUnits(sd, ['engine', 'connector', 'gate']);
  const now = Math.floor(Date.now() / 1000);

  // A healthy computer with two phones, one with a name that tries to drive the terminal.
  const port = await freePort();
  const phones = [
    { id: '0123456789abcdef', name: "Ana's Pixel", key_sha256: 'a'.repeat(64), added_at: now - 9000, last_seen: now - 130 },
    { id: 'fedcba9876543210', name: 'Evil\u001b[2J\u001b]0;owned\u0007', key_sha256: 'b'.repeat(64), added_at: now - 60, last_seen: null },
  ];
  const data = dataFolder({ state: { hostname: 'ana.example.net', gate_port: port }, phones });
  const gate = await startGate(data);
  let result = await status(sd.env, data);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(
    result.stdout,
    [
      'Address · ana.example.net',
      'Engine · running',
      'Connector · running',
      'Helper · running',
      "Ana's Pixel · active 2 min ago",
      'Evil\\x1b[2J\\x1b]0;owned\\x07 · not seen yet',
      '',
    ].join('\n'),
  );

  // The same in a terminal: the name's escape sequences are shown, not obeyed.
  const term = await openTerminal({ env: { ...sd.env, CORVANE_DATA_DIR: data, CORVANE_LABEL_PREFIX: prefix } });
  const shown = await term.command(`${quoteForShell(corvaneBin)} status`);
  assert.equal(shown.status, 0);
  assert.match(shown.output, /^Evil\\x1b\[2J\\x1b\]0;owned\\x07 · not seen yet$/m);
  assert.match(shown.output, /^Address · ana\.example\.net$/m);

  // The gate stops answering: its unit still runs, but the phones are unknown.
  await gate.stop();
  result = await status(sd.env, data);
  assert.equal(result.code, 1);
  assert.equal(
    result.stdout,
    [
      'Address · ana.example.net',
      'Engine · running',
      'Connector · running',
      'Helper · running',
      "Phones · unknown, the helper isn't answering — run corvane doctor",
      '',
    ].join('\n'),
  );

  // A stopped service fails the status and names the verb that fixes it.
  assert.equal((await sd.systemctl('stop', `${prefix}.connector.service`)).code, 0);
  result = await status(sd.env, data);
  assert.equal(result.code, 1);
  assert.match(result.stdout, /^Connector · stopped — run corvane doctor$/m);
  assert.match(result.stdout, /^Engine · running$/m);
});

test('a paused gate is not a failure, a signed-out account is', async () => {
  const sd = await startUserManager();
  await installUnits(sd, ['engine', 'connector', 'gate']);
  const cases = [
    { settings: { paused: true, signed_out: false, keep_awake: true }, lines: ['Remote access · paused'], code: 0 },
    {
      settings: { paused: true, signed_out: true, keep_awake: true },
      lines: ['Remote access · paused', 'Account · signed out — run corvane setup'],
      code: 1,
    },
  ];
  for (const c of cases) {
    const port = await freePort();
    const data = dataFolder({ state: { hostname: 'ana.example.net', gate_port: port }, settings: c.settings });
    const gate = await startGate(data);
    const result = await status(sd.env, data);
    assert.equal(result.code, c.code, JSON.stringify(c.settings));
    assert.equal(
      result.stdout,
      [
        'Address · ana.example.net',
        'Engine · running',
        'Connector · running',
        'Helper · running',
        ...c.lines,
        'Phones · none yet — run corvane pair',
        '',
      ].join('\n'),
    );
    await gate.stop();
  }
});

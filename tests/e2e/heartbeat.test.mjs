// The gate's heartbeat as the account service sees it: a report as the gate starts, one a
// minute after each report ends, and the service's 401 turning the signed-out flag on.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAccountStandin } from './lib/account-standin.mjs';
import { cleanupAll, freePort, tempDir, waitFor } from './lib/world.mjs';
import { startGate } from './lib/gate.mjs';

after(cleanupAll);

const controlKey = 'k'.repeat(64);

async function registeredComputer(svc) {
  const signIn = svc.signIn('hb@corvane.test');
  const answer = await fetch(`${svc.url}/computers`, {
    method: 'POST',
    headers: { authorization: `Bearer ${signIn.token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'hb', os: 'linux', arch: 'x64', app_port: 1, screen_port: null }),
  });
  assert.equal(answer.status, 201);
  return { token: signIn.token, computer: await answer.json() };
}

async function gateOf(svc, { token, computerId }) {
  const data = join(tempDir(), 'data');
  mkdirSync(data, { recursive: true });
  const port = await freePort();
  writeFileSync(join(data, 'state.json'), JSON.stringify({ computer_id: computerId, gate_port: port }));
  const secrets = { 'control-key': controlKey, 'engine-password': 'pw', 'platform-token': token };
  writeFileSync(join(data, 'secrets.json'), JSON.stringify(secrets), { mode: 0o600 });
  writeFileSync(join(data, 'gate.json'), JSON.stringify({ paused: false, signed_out: false, keep_awake: false }));
  // No systemd user manager is reachable from here: every unit reads as stopped.
  const gate = await startGate(data, {
    env: { ...process.env, CORVANE_API: svc.url, XDG_RUNTIME_DIR: join(data, 'no-runtime') },
  });
  return { data, port, gate };
}

async function controlStatus(port) {
  const answer = await fetch(`http://127.0.0.1:${port}/__corvane/control/status`, { headers: { 'x-corvane-control': controlKey } });
  return answer.json();
}

test('the gate reports at start and then a minute after each report', { timeout: 180000 }, async () => {
  const svc = await startAccountStandin();
  after(() => svc.close());
  const { token, computer } = await registeredComputer(svc);
  const started = Date.now();
  const { gate } = await gateOf(svc, { token, computerId: computer.id });

  await waitFor(() => svc.heartbeats.length >= 1, { timeoutMs: 30000, what: 'the first report' });
  const first = svc.heartbeats[0];
  assert.equal(first.computerId, computer.id);
  assert.ok(first.at - started < 30000, 'the first report comes as the gate starts');
  assert.deepEqual(Object.keys(first.body), ['health', 'versions']);
  assert.deepEqual(first.body.health, { connector: 'stopped', engine: 'stopped', gate: 'stopped', phones: '0' });
  assert.deepEqual(Object.keys(first.body.health), ['connector', 'engine', 'gate', 'phones']);
  assert.deepEqual(first.body.versions, {}, 'no part is installed in this data folder');
  const heartbeatRequest = svc.requests.find((r) => r.path.endsWith('/heartbeat'));
  assert.equal(heartbeatRequest?.headers.authorization, `Bearer ${token}`);

  await waitFor(() => svc.heartbeats.length >= 2, { timeoutMs: 90000, intervalMs: 500, what: 'the second report' });
  const gap = svc.heartbeats[1].at - svc.heartbeats[0].at;
  assert.ok(gap >= 59000 && gap < 75000, `a minute between reports, not ${gap} ms`);
  assert.equal(gate.stderr, '', 'the gate writes nothing while it runs normally');
});

test('a 401 from the account service turns signed-out on', { timeout: 60000 }, async () => {
  const svc = await startAccountStandin();
  after(() => svc.close());
  const { token, computer } = await registeredComputer(svc);
  svc.revoke(token);
  const { data, port } = await gateOf(svc, { token, computerId: computer.id });

  await waitFor(async () => (await controlStatus(port)).signed_out === true, { timeoutMs: 30000, what: 'signed_out' });
  // The flag is saved in gate.json, where the other programs read it.
  await waitFor(() => JSON.parse(readFileSync(join(data, 'gate.json'), 'utf8')).signed_out === true, {
    what: 'signed_out in gate.json',
  });
  assert.equal(svc.heartbeats.length, 0, 'a refused report is not recorded');
});

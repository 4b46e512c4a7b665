// The gate in front of the real engine: paired phones reach it signed in with the gate's
// own account, everyone else is turned away, and pausing or removing a phone cuts its
// open WebSockets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { cleanupAll, enginePackageDir, freePort, start, tempDir, waitFor } from './lib/world.mjs';
import { startGate } from './lib/gate.mjs';

after(cleanupAll);

const controlKey = 'control-key-for-the-engine-test';
const enginePassword = 'engine-password-for-the-gate-test';
let gateBase;
let engineBase;
let gatePort;

const control = (method, rest, body) =>
  fetch(`${gateBase}/__corvane/control/${rest}`, {
    method,
    headers: { 'x-corvane-control': controlKey },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

async function waitForPending(name) {
  let found;
  await waitFor(async () => {
    const status = await (await control('GET', 'status')).json();
    found = status.pending.find((p) => p.name === name);
    return found;
  }, { what: `the pairing request of ${name}` });
  return found.id;
}

// Pairs a phone by code with the user's answer; resolves the phone's answer.
async function pair(name, allow = true) {
  const { code } = await (await control('POST', 'code')).json();
  const asked = fetch(`${gateBase}/__corvane/pair`, { method: 'POST', body: JSON.stringify({ code, name }) });
  const id = await waitForPending(name);
  assert.equal((await control('POST', `pairing/${id}`, { allow })).status, 204);
  const answer = await asked;
  return { status: answer.status, body: await answer.json() };
}

function openSocket(key, path = '/ws') {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${gatePort}${path}?token=${encodeURIComponent(key)}`);
    socket.closed = new Promise((done) => socket.on('close', done));
    socket.on('open', () => resolve(socket));
    socket.on('error', reject);
  });
}

const pongs = (socket) =>
  new Promise((resolve) => {
    socket.once('pong', () => resolve(true));
    socket.ping();
  });

before(async () => {
  const root = tempDir();
  const home = join(root, 'home');
  mkdirSync(home, { recursive: true });
  const enginePort = await freePort();
  engineBase = `http://127.0.0.1:${enginePort}`;
  const engine = start(
    process.execPath,
    [join(enginePackageDir, 'node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js'), 'start'],
    {
      env: {
        HOME: home,
        PATH: '/usr/bin:/bin',
        HOST: '127.0.0.1',
        SERVER_PORT: String(enginePort),
        DATABASE_PATH: join(root, 'auth.db'),
        npm_config_nodedir: '/usr',
      },
    },
  );
  await waitFor(async () => (await fetch(`${engineBase}/api/auth/status`)).ok, {
    timeoutMs: 60000,
    what: `the engine to answer (${engine.stderr})`,
  });
  const register = await fetch(`${engineBase}/api/auth/register`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: 'corvane', password: enginePassword }),
  });
  assert.equal(register.status, 200, await register.text());

  const data = join(root, 'data');
  mkdirSync(data, { recursive: true });
  gatePort = await freePort();
  gateBase = `http://127.0.0.1:${gatePort}`;
  writeFileSync(join(data, 'state.json'), JSON.stringify({ gate_port: gatePort, engine_port: enginePort }));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': controlKey, 'engine-password': enginePassword }), { mode: 0o600 });
  writeFileSync(join(data, 'gate.json'), '{"keep_awake": false}');
  await startGate(data);
});

test("a paired phone reaches the engine signed in with the gate's account", async () => {
  const { status, body } = await pair('Signed');
  assert.equal(status, 200);
  const anonymous = await fetch(`${engineBase}/api/projects`);
  assert.equal(anonymous.status, 401, 'the engine itself wants a token');

  const through = await fetch(`${gateBase}/api/auth/user`, { headers: { authorization: `Bearer ${body.key}` } });
  assert.equal(through.status, 200);
  assert.equal((await through.json()).user.username, 'corvane');
  const projects = await fetch(`${gateBase}/api/projects`, { headers: { 'x-corvane-key': body.key } });
  assert.equal(projects.status, 200);

  const unpaired = await fetch(`${gateBase}/api/projects`, { headers: { authorization: 'Bearer cvn_not-a-paired-phone' } });
  assert.equal(unpaired.status, 401);
  assert.equal(unpaired.headers.get('x-corvane-computer'), 'unpaired');
  assert.equal(await unpaired.text(), '{"error":"unpaired"}');
  const blocked = await fetch(`${gateBase}/api/auth/login`, { method: 'POST', headers: { authorization: `Bearer ${body.key}` } });
  assert.equal(blocked.status, 403);
});

test('a refusal gives no key and a wrong code is refused', async () => {
  const refused = await pair('Refused', false);
  assert.equal(refused.status, 403);
  assert.deepEqual(refused.body, { error: 'denied' });
  const wrong = await fetch(`${gateBase}/__corvane/pair`, { method: 'POST', body: JSON.stringify({ code: 'WRONGCOD', name: 'W' }) });
  assert.equal(wrong.status, 403);
  assert.equal(await wrong.text(), '{"error":"code"}');
  const status = await (await control('GET', 'status')).json();
  assert.ok(!status.phones.some((p) => p.name === 'Refused' || p.name === 'W'));
});

test("removing a phone cuts that phone's WebSockets at once and no one else's; pausing cuts all", async () => {
  const first = await pair('First');
  const second = await pair('Second');
  const firstSockets = [await openSocket(first.body.key), await openSocket(first.body.key, '/shell')];
  const secondSocket = await openSocket(second.body.key);
  assert.ok(await pongs(firstSockets[0]));
  assert.ok(await pongs(secondSocket));

  assert.equal((await control('DELETE', `phones/${first.body.phone_id}`)).status, 204);
  await Promise.all(firstSockets.map((s) => s.closed));
  assert.equal(secondSocket.readyState, WebSocket.OPEN);
  assert.ok(await pongs(secondSocket), "the other phone's socket still carries traffic");
  const gone = await fetch(`${gateBase}/api/projects`, { headers: { authorization: `Bearer ${first.body.key}` } });
  assert.equal(gone.status, 401);

  assert.equal((await control('PUT', 'settings', { paused: true })).status, 204);
  await secondSocket.closed;
  const paused = await fetch(`${gateBase}/api/projects`, { headers: { authorization: `Bearer ${second.body.key}` } });
  assert.equal(paused.status, 503);
  assert.equal(paused.headers.get('x-corvane-computer'), 'paused');
  await assert.rejects(openSocket(second.body.key));

  assert.equal((await control('PUT', 'settings', { paused: false })).status, 204);
  const back = await openSocket(second.body.key);
  assert.ok(await pongs(back));
  back.close();
});

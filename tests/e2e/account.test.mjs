// The account service and tunnel stand-ins that later suites build on: the sign-in
// flow, the registration, the connector stand-in relaying HTTP and WebSocket traffic to a
// gate-like server, the probe through it, and forced answers.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { WebSocketServer, WebSocket } from 'ws';
import { cleanupAll, onCleanup, start, sourceDir, waitFor, tempDir } from './lib/world.mjs';
import { startAccountStandin } from './lib/account-standin.mjs';
import { startTunnel } from './lib/tunnel-standin.mjs';
import { readFileSync } from 'node:fs';

after(cleanupAll);

const fakeConnector = join(sourceDir, 'tests/support/fake-cloudflared');

async function call(svc, method, path, { token, body } = {}) {
  const headers = { accept: 'application/json' };
  if (token) headers.authorization = `Bearer ${token}`;
  if (body !== undefined) headers['content-type'] = 'application/json';
  const response = await fetch(`${svc.url}/${path}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: response.status, json, text };
}

// A server shaped like the gate: a health route and a WebSocket echo.
async function startGateLike() {
  const server = createServer((req, res) => {
    if (req.url === '/__corvane/health') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"ok":true}');
      return;
    }
    res.writeHead(404);
    res.end();
  });
  const wss = new WebSocketServer({ server });
  wss.on('connection', (socket) => socket.on('message', (data) => socket.send(`echo:${data}`)));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  onCleanup(
    () =>
      new Promise((resolve) => {
        for (const client of wss.clients) client.terminate();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  );
  return server.address().port;
}

async function standin() {
  const svc = await startAccountStandin();
  onCleanup(() => svc.close());
  return svc;
}

test('signs in with the e-mailed code and stops wrong guesses', async () => {
  const svc = await standin();
  assert.equal((await call(svc, 'POST', 'auth/code', { body: { email: 'ana@example.com' } })).status, 204);
  const code = svc.code('ana@example.com');
  assert.match(code, /^\d{6}$/);
  const device = { kind: 'computer', name: 'desk', platform: 'linux' };

  const wrong = await call(svc, 'POST', 'auth/verify', { body: { email: 'ana@example.com', code: 'nope', device } });
  assert.equal(wrong.status, 422);
  assert.equal(wrong.json.error, 'invalid_code');

  const good = await call(svc, 'POST', 'auth/verify', { body: { email: 'ana@example.com', code, device } });
  assert.equal(good.status, 200);
  assert.equal(typeof good.json.token, 'string');
  assert.equal(typeof good.json.device_id, 'string');
  assert.deepEqual(good.json.user, { id: 1, email: 'ana@example.com', handle: 'ana' });
  // A code serves once.
  assert.equal((await call(svc, 'POST', 'auth/verify', { body: { email: 'ana@example.com', code, device } })).status, 422);

  await call(svc, 'POST', 'auth/code', { body: { email: 'bo@example.com' } });
  const statuses = [];
  for (let i = 0; i < 5; i++) {
    statuses.push((await call(svc, 'POST', 'auth/verify', { body: { email: 'bo@example.com', code: 'x', device } })).json.error);
  }
  assert.deepEqual(statuses, ['invalid_code', 'invalid_code', 'invalid_code', 'invalid_code', 'too_many_attempts']);
  assert.equal(svc.code('bo@example.com'), undefined);
});

test('registers a computer, reaches it through the fake connector, and records heartbeats', async () => {
  const svc = await standin();
  const gatePort = await startGateLike();
  const { token, device_id: deviceId } = svc.signIn('cy@example.com');

  assert.equal((await call(svc, 'POST', 'computers', { body: { name: 'pc', app_port: gatePort } })).status, 401);
  const registered = await call(svc, 'POST', 'computers', {
    token,
    body: { name: 'pc', os: 'linux', arch: 'x64', app_port: gatePort, screen_port: null },
  });
  assert.equal(registered.status, 201);
  const { id, hostname, tunnel_token: tunnelToken } = registered.json;
  assert.match(hostname, /^[a-z0-9.-]+$/);

  // Before any connector runs, the address can't be reached.
  const before = await call(svc, 'GET', `computers/${id}/probe`, { token });
  assert.deepEqual(before.json, { reachable: false, status: null });

  const dir = tempDir();
  const connectorLog = join(dir, 'connector.log');
  const connector = start(fakeConnector, ['tunnel', '--no-autoupdate', 'run'], {
    env: { ...process.env, TUNNEL_TOKEN: tunnelToken, CORVANE_TEST_TUNNEL_REGISTRY: svc.site, CORVANE_TEST_CONNECTOR_LOG: connectorLog },
  });
  const probed = await waitFor(
    async () => {
      const answer = await call(svc, 'GET', `computers/${id}/probe`, { token });
      return answer.json?.reachable ? answer.json : null;
    },
    { what: 'the probe through the fake connector', timeoutMs: 20000 },
  );
  assert.deepEqual(probed, { reachable: true, status: 200 });
  const started = JSON.parse(readFileSync(connectorLog, 'utf8').trim());
  assert.deepEqual(started.args, ['tunnel', '--no-autoupdate', 'run']);
  assert.equal(started.tunnel_token, tunnelToken);

  // WebSocket upgrades pass through the public port unchanged.
  const publicPort = svc.tunnels.get(tunnelToken).public_port;
  const socket = new WebSocket(`ws://127.0.0.1:${publicPort}/ws`);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  const echoed = new Promise((resolve) => socket.once('message', (data) => resolve(String(data))));
  socket.send('hello');
  assert.equal(await echoed, 'echo:hello');
  socket.close();

  assert.equal((await call(svc, 'PATCH', `computers/${id}`, { token, body: { app_port: gatePort, screen_port: null } })).status, 204);
  const beat = { versions: { node: 'v24.22.1' }, health: { connector: 'running', engine: 'running', gate: 'running', phones: '0' } };
  assert.equal((await call(svc, 'POST', `computers/${id}/heartbeat`, { token, body: beat })).status, 204);
  assert.equal(svc.heartbeats.length, 1);
  assert.deepEqual(svc.heartbeats[0].body, beat);
  assert.equal(svc.heartbeats[0].computerId, id);

  assert.equal((await call(svc, 'DELETE', `computers/${id}`, { token })).status, 204);
  assert.equal((await call(svc, 'DELETE', `computers/${id}`, { token })).status, 404);
  assert.equal((await call(svc, 'DELETE', `devices/${deviceId}`, { token })).status, 204);
  // Signing the device out ends its token.
  assert.equal((await call(svc, 'GET', `computers/${id}/probe`, { token })).status, 401);
  await connector.stop('SIGTERM');
});

test('the fake connector reports its version and refuses to run without a token', async () => {
  const version = start(fakeConnector, ['--version']);
  assert.equal((await version.exited).code, 0);
  assert.equal(version.stdout.trim().split(/\s+/)[2], '2026.10.5');

  const tokenless = start(fakeConnector, ['tunnel', '--no-autoupdate', 'run'], {
    env: { ...process.env, TUNNEL_TOKEN: '', CORVANE_TEST_TUNNEL_REGISTRY: 'http://127.0.0.1:9' },
  });
  assert.equal((await tokenless.exited).code, 1);
  assert.match(tokenless.stderr, /TUNNEL_TOKEN is not set/);
});

test('forced answers, the site root, and the control routes', async () => {
  const svc = await standin();
  assert.equal((await fetch(`${svc.site}/up`)).status, 200);

  svc.force({ path: '/api/auth/code', status: 500, body: '<html>down</html>', times: 1 });
  const forced = await call(svc, 'POST', 'auth/code', { body: { email: 'x@y.z' } });
  assert.equal(forced.status, 500);
  assert.equal(forced.text, '<html>down</html>');
  assert.equal((await call(svc, 'POST', 'auth/code', { body: { email: 'x@y.z' } })).status, 204);

  // The same through the control routes, for suites in other languages.
  await fetch(`${svc.site}/__standin/force`, {
    method: 'POST',
    body: JSON.stringify({ method: 'GET', path: '/up', status: 502, body: { message: 'gone' } }),
  });
  const up = await fetch(`${svc.site}/up`);
  assert.equal(up.status, 502);
  assert.deepEqual(await up.json(), { message: 'gone' });
  await fetch(`${svc.site}/__standin/force`, { method: 'DELETE' });
  assert.equal((await fetch(`${svc.site}/up`)).status, 200);
  const code = await (await fetch(`${svc.site}/__standin/code?email=x%40y.z`)).json();
  assert.equal(code.code, svc.code('x@y.z'));

  svc.force({ path: '/api/computers', close: true });
  await assert.rejects(call(svc, 'POST', 'computers', { body: {} }));
});

test('the stand-ins run as programs', async () => {
  const dir = tempDir();
  const portFile = join(dir, 'account.json');
  const account = start(process.execPath, [join(sourceDir, 'tests/e2e/lib/account-standin.mjs'), '--port-file', portFile]);
  const { url, site } = await waitFor(() => JSON.parse(readFileSync(portFile, 'utf8')), { what: 'the port file' });
  assert.equal(url, `${site}/api`);
  assert.equal((await fetch(`${site}/up`)).status, 200);

  const gatePort = await startGateLike();
  const tunnel = start(process.execPath, [join(sourceDir, 'tests/e2e/lib/tunnel-standin.mjs'), '--target', String(gatePort)]);
  const publicPort = await waitFor(() => tunnel.stdout && JSON.parse(tunnel.stdout.split('\n')[0]).public_port, { what: 'the tunnel' });
  assert.equal((await fetch(`http://127.0.0.1:${publicPort}/__corvane/health`)).status, 200);
  await tunnel.stop('SIGTERM');
  await account.stop('SIGTERM');
});

test('a tunnel whose gate is away closes the connection', async () => {
  const tunnel = await startTunnel({ target: 1 });
  onCleanup(() => tunnel.close());
  await assert.rejects(fetch(`${tunnel.url}/__corvane/health`));
});

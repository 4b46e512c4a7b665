// `corvane run gate` as the service runs it: why it refuses to start, where it listens,
// keep-awake's inhibitor, and hostile traffic that must not hurt anyone else.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { cleanupAll, corvaneBin, freePort, run, sourceDir, tempDir, waitFor, sleep } from './lib/world.mjs';
import { startGate } from './lib/gate.mjs';

after(cleanupAll);

const controlKey = 'control-key-for-the-gate-test';

function dataFolder(state = {}, secrets = { 'control-key': controlKey, 'engine-password': 'pw' }) {
  const data = join(tempDir(), 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'state.json'), JSON.stringify(state));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify(secrets), { mode: 0o600 });
  return data;
}

// A stand-in systemd-inhibit that notes its arguments and then waits to be killed.
function standInPath() {
  const bin = join(tempDir(), 'bin');
  mkdirSync(bin, { recursive: true });
  const record = join(bin, 'record');
  writeFileSync(join(bin, 'systemd-inhibit'), `#!/bin/sh\necho "$*" >> "${record}"\nexec sleep 600\n`);
  chmodSync(join(bin, 'systemd-inhibit'), 0o755);
  return { path: `${bin}:/usr/bin:/bin`, record };
}

function nonLoopbackAddress() {
  for (const entries of Object.values(networkInterfaces())) {
    for (const entry of entries ?? []) {
      if (entry.family === 'IPv4' && !entry.internal) return entry.address;
    }
  }
  return null;
}

const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// Sends raw bytes and collects whatever comes back until the gate closes or `ms` pass.
function rawExchange(port, bytes, { ms = 3000, end = false } = {}) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    let got = '';
    const timer = setTimeout(() => {
      socket.destroy();
      resolve({ got, closed: false });
    }, ms);
    socket.on('data', (d) => (got += d));
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ got, closed: true });
    });
    socket.write(bytes);
    if (end) socket.end();
  });
}

test('start-up failures end the gate with their sentence', async () => {
  const cases = [
    [{}, 'There is no control key yet.'],
    [{ 'engine-password': 'pw' }, 'There is no control key yet.'],
    [{ 'control-key': controlKey }, 'There is no engine account yet.'],
  ];
  for (const [secrets, sentence] of cases) {
    const data = dataFolder({ gate_port: await freePort() }, secrets);
    const result = await run(corvaneBin, ['run', 'gate', data]);
    assert.equal(result.code, 1);
    assert.equal(result.stderr, `The gate stopped: ${sentence}\n`);
  }
});

test('a taken port ends the gate with the port and the reason', async () => {
  const port = await freePort();
  const squatter = createServer();
  await new Promise((resolve) => squatter.listen(port, '127.0.0.1', resolve));
  try {
    const result = await run(corvaneBin, ['run', 'gate', dataFolder({ gate_port: port })]);
    assert.equal(result.code, 1);
    assert.equal(result.stderr, `The gate stopped: Port ${port} is taken: Address already in use\n`);
  } finally {
    squatter.close();
  }
});

test('the gate answers on loopback at its port and holds the inhibitor for its own life', async () => {
  const port = await freePort();
  const standIn = standInPath();
  const gate = await startGate(dataFolder({ gate_port: port }), { env: { ...process.env, PATH: standIn.path } });
  const health = await fetch(`http://127.0.0.1:${port}/__corvane/health`);
  assert.equal(await health.text(), '{"ok":true,"paused":false}');

  const other = nonLoopbackAddress();
  if (other) await assert.rejects(fetch(`http://${other}:${port}/__corvane/health`));

  await waitFor(() => existsSync(standIn.record), { what: 'the inhibitor to start' });
  assert.equal(
    readFileSync(standIn.record, 'utf8'),
    `--what=sleep:idle --who=Corvane --why=Your phone can reach this computer --mode=block tail --pid=${gate.pid} -f /dev/null\n`,
  );
  // Turned off through the control API, the inhibitor goes.
  const off = await fetch(`http://127.0.0.1:${port}/__corvane/control/settings`, {
    method: 'PUT',
    headers: { 'x-corvane-control': controlKey },
    body: '{"keep_awake":false}',
  });
  assert.equal(off.status, 204);
  await waitFor(async () => !(await run('pgrep', ['-f', `sleep 600`, '-P', String(gate.pid)])).stdout.trim(), {
    what: 'the inhibitor to end',
  });
  await gate.stop();
});

test('hostile traffic leaves everyone else served and nothing leaked', async () => {
  const port = await freePort();
  const data = dataFolder({ gate_port: port, engine_port: await freePort() });
  writeFileSync(join(data, 'gate.json'), '{"keep_awake": false}');
  const gate = await startGate(data);
  const base = `http://127.0.0.1:${port}`;
  const before = descriptors(gate.pid);

  // A thousand connections at once, each answered.
  const many = await Promise.all(
    Array.from({ length: 1000 }, () => rawExchange(port, 'GET /__corvane/health HTTP/1.1\r\nhost: gate\r\nconnection: close\r\n\r\n', { ms: 60000 })),
  );
  assert.equal(many.filter((r) => r.got.startsWith('HTTP/1.1 200 OK\r\n')).length, 1000);

  // Malformed and oversized requests end only their own connection.
  const bad = await Promise.all([
    rawExchange(port, 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'),
    rawExchange(port, '\x00\x01\x02garbage\r\n\r\n'),
    rawExchange(port, `GET / HTTP/1.1\r\nx: ${'a'.repeat(500 * 1024)}\r\n\r\n`),
    rawExchange(port, 'POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n'),
  ]);
  for (const result of bad) {
    assert.ok(result.closed, 'the gate closed the connection');
    assert.ok(!result.got.startsWith('HTTP/1.1 2'), result.got.slice(0, 80));
  }

  // Half-open and abandoned connections.
  const idle = Array.from({ length: 20 }, () => connect(port, '127.0.0.1').on('error', () => {}));
  await rawExchange(port, 'POST /__corvane/pair HTTP/1.1\r\ncontent-length: 1000\r\n\r\n{"code":', { ms: 200 });
  await rawExchange(port, 'GET /__corvane/health HTTP/1.1\r\n', { ms: 200, end: true });
  assert.equal((await fetch(`${base}/__corvane/health`)).status, 200, 'served while others hang');

  // A phone that disconnects in the middle of an upload.
  const code = await (await fetch(`${base}/__corvane/control/code`, { method: 'POST', headers: { 'x-corvane-control': controlKey } })).json();
  const pairing = fetch(`${base}/__corvane/pair`, { method: 'POST', body: JSON.stringify({ code: code.code, name: 'P' }) });
  let pending;
  await waitFor(async () => {
    const status = await (await fetch(`${base}/__corvane/control/status`, { headers: { 'x-corvane-control': controlKey } })).json();
    pending = status.pending[0];
    return pending;
  });
  await fetch(`${base}/__corvane/control/pairing/${pending.id}`, {
    method: 'POST',
    headers: { 'x-corvane-control': controlKey },
    body: '{"allow":true}',
  });
  const { key } = await (await pairing).json();
  await rawExchange(
    port,
    `POST /api/upload HTTP/1.1\r\nhost: gate\r\nauthorization: Bearer ${key}\r\ncontent-length: 10000000\r\n\r\n${'x'.repeat(1 << 20)}`,
    { ms: 300 },
  );
  for (const socket of idle) socket.destroy();

  assert.equal((await fetch(`${base}/__corvane/health`)).status, 200);
  await waitFor(() => descriptors(gate.pid) <= before, { timeoutMs: 20000, what: `descriptors back to ${before}` });
  await sleep(200);
  assert.equal(gate.stderr, '', 'the gate wrote nothing');
  await gate.stop();
});

// The sanitizers built into the dev program check a type they have not met lately by
// probing memory through a pipe, and call it a fault when no descriptor is left for the
// pipe. This test takes every descriptor away on purpose, so it runs the release program,
// which the test command builds before any suite runs.
const unsanitizedBin = process.env.CORVANE_RELEASE_BIN ?? join(sourceDir, 'build/release/corvane');

// The release gate with room for 64 descriptors, answering on a port of its own.
async function gateWithFewDescriptors() {
  assert.ok(existsSync(unsanitizedBin), `no release program at ${unsanitizedBin}: run scripts/build.sh release`);
  const port = await freePort();
  const data = dataFolder({ gate_port: port });
  writeFileSync(join(data, 'gate.json'), '{"keep_awake": false}');
  const gate = await startGate(data, { program: unsanitizedBin, under: ['prlimit', '--nofile=64:64'] });
  return { gate, port, health: `${gate.base}/__corvane/health` };
}

test('running out of descriptors pauses accepting instead of ending the gate', async () => {
  const { gate, port, health } = await gateWithFewDescriptors();

  // More connections than the gate may hold descriptors for.
  const held = await Promise.all(
    Array.from({ length: 100 }, () => new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1', () => resolve(socket));
      socket.on('error', () => resolve(socket));
    })),
  );
  await sleep(500);
  assert.equal(gate.child.exitCode, null, 'the gate is still running');
  for (const socket of held) socket.destroy();
  await waitFor(async () => (await fetch(health)).ok, { timeoutMs: 20000, what: 'the gate to serve again' });
  assert.equal(gate.stderr, '');
  await gate.stop();
});

// With few descriptors the gate's own connection limit shrinks to fit them: a flood of
// connections that send nothing never takes the last descriptor, and a newcomer is served
// once the connections that came first are ended to make room for it.
test('with few descriptors, newcomers are served by ending the connections that came first', async () => {
  const { gate, port, health } = await gateWithFewDescriptors();

  const held = [];
  let ended = 0;
  const open = () => new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1', () => resolve(socket));
    socket.on('error', () => {});
    socket.on('close', () => { if (held.includes(socket)) ended += 1; });
    held.push(socket);
  });
  for (let i = 0; i < 100; i++) await open();
  await waitFor(() => ended > 0, { timeoutMs: 20000, what: 'the longest waiting connections to be ended' });
  const late = await rawExchange(port, 'GET /__corvane/health HTTP/1.1\r\nhost: gate\r\nconnection: close\r\n\r\n', { ms: 20000 });
  assert.match(late.got, /^HTTP\/1\.1 200 /, 'a newcomer is served');
  await waitFor(() => held[0].destroyed, { timeoutMs: 20000, what: 'the oldest to be ended' });
  assert.equal(gate.child.exitCode, null, 'the gate is still running');

  for (const socket of held) socket.destroy();
  await waitFor(async () => (await fetch(health)).ok, { timeoutMs: 20000, what: 'the gate to serve again' });
  assert.equal(gate.stderr, '');
  await gate.stop();
});

// The screen suites' world: a running gate with paired phones and the viewer files in
// place, and stand-ins on the VNC port. The screen suites run in a network namespace of
// their own (see tests/CMakeLists.txt), so the fixed VNC port 5900 is theirs alone.
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { corvaneBin, freePort, start, tempDir, viewerPackageDir, waitFor } from './world.mjs';

export const vncPort = 5900;

// A gate run as the service runs it, with the viewer part installed in its data folder.
export async function startGate() {
  const controlKey = 'control-key-for-the-screen-tests';
  const data = join(tempDir(), 'data');
  const port = await freePort();
  mkdirSync(join(data, 'engine/node_modules/@novnc'), { recursive: true });
  symlinkSync(join(viewerPackageDir, 'node_modules/@novnc/novnc'), join(data, 'engine/node_modules/@novnc/novnc'));
  writeFileSync(join(data, 'state.json'), JSON.stringify({ gate_port: port, engine_port: await freePort() }));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': controlKey, 'engine-password': 'pw' }), { mode: 0o600 });
  writeFileSync(join(data, 'gate.json'), '{"keep_awake": false}');
  const process = start(corvaneBin, ['run', 'gate', data]);
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/__corvane/health`)).ok, { what: `the gate to answer (${process.stderr})` });

  const control = (method, rest, body) =>
    fetch(`${base}/__corvane/control/${rest}`, {
      method,
      headers: { 'x-corvane-control': controlKey },
      body: body === undefined ? undefined : JSON.stringify(body),
    });

  // Pairs a phone by code, the user saying yes: { key, id }.
  async function pair(name) {
    const { code } = await (await control('POST', 'code')).json();
    const asked = fetch(`${base}/__corvane/pair`, { method: 'POST', body: JSON.stringify({ code, name }) });
    let pending;
    await waitFor(async () => {
      pending = (await (await control('GET', 'status')).json()).pending.find((p) => p.name === name);
      return pending;
    }, { what: `the pairing request of ${name}` });
    assert.equal((await control('POST', `pairing/${pending.id}`, { allow: true })).status, 204);
    const answer = await (await asked).json();
    return { key: answer.key, id: answer.phone_id };
  }

  return { process, port, base, control, pair };
}

// A TCP server on the VNC port whose connections `onConnection` serves.
export async function listenOnVnc(onConnection) {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    onConnection(socket);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(vncPort, '127.0.0.1', resolve);
  });
  return {
    sockets,
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

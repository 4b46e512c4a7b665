// The screen bridge through a running gate: the viewer page, the WebSocket handshake, and
// the relay to a scripted server on the VNC port, with its ends and its cuts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { connect } from 'node:net';
import WebSocket from 'ws';
import { cleanupAll, sleep, waitFor } from './lib/world.mjs';
import { listenOnVnc, startScreenGate } from './lib/screen.mjs';

after(cleanupAll);

let gate;
let phone;

before(async () => {
  gate = await startScreenGate();
  phone = await gate.pair('Viewer');
});

// A WebSocket to the bridge, open; it notes its messages and how it closed.
function openBridge(key, protocols = ['binary']) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${gate.port}/__screen/websockify?token=${encodeURIComponent(key)}`, protocols);
    socket.binaryType = 'nodebuffer';
    socket.received = [];
    socket.on('message', (data, binary) => socket.received.push({ data, binary }));
    socket.closed = new Promise((done) => socket.on('close', (code) => done({ code, at: Date.now() })));
    socket.on('open', () => resolve(socket));
    socket.on('error', reject);
  });
}

// The raw handshake: the gate's answer head as text.
function handshake(headers) {
  return new Promise((resolve) => {
    const socket = connect(gate.port, '127.0.0.1');
    let got = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => {
      got += d;
      if (got.includes('\r\n\r\n')) socket.destroy();
    });
    socket.on('close', () => resolve(got));
    socket.on('error', () => {});
    const lines = [`GET /__screen/websockify?token=${encodeURIComponent(phone.key)} HTTP/1.1`, 'host: 127.0.0.1', ...headers];
    socket.write(`${lines.join('\r\n')}\r\n\r\n`, 'latin1');
  });
}

const header = (head, name) => {
  const line = head.split('\r\n').find((l) => l.toLowerCase().startsWith(`${name}:`));
  return line === undefined ? undefined : line.slice(name.length + 1).trim();
};

test('the viewer page is served whole at both addresses, never to be cached', async () => {
  for (const path of ['/__screen', '/__screen/']) {
    const page = await fetch(`${gate.base}${path}?token=${encodeURIComponent(phone.key)}`);
    assert.equal(page.status, 200, path);
    assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(page.headers.get('cache-control'), 'no-cache');
    const html = await page.text();
    assert.ok(html.startsWith('<!doctype html>') && html.endsWith('</html>\n'), path);
    assert.match(html, /<title>Remote screen<\/title>/);
    assert.equal(Number(page.headers.get('content-length')), Buffer.byteLength(html));
  }
  const module = await fetch(`${gate.base}/__screen/novnc/core/rfb.js`, { headers: { 'x-corvane-key': phone.key } });
  assert.equal(module.status, 200);
  assert.equal(module.headers.get('content-type'), 'text/javascript; charset=utf-8');
  assert.equal((await fetch(`${gate.base}/__screen/`)).status, 401, 'no key, no page');
});

test('the handshake answers by the subprotocol rules', async () => {
  const key = 'dGhlIHNhbXBsZSBub25jZQ==';
  const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  const cases = [
    ['offered among others', ['sec-websocket-protocol: chat, binary'], 'binary'],
    ['offered alone with blanks around it', ['sec-websocket-protocol: \t binary \t'], 'binary'],
    ['offered in capitals only', ['sec-websocket-protocol: BINARY'], undefined],
    ['not offered at all', [], undefined],
    ['offered with a byte outside visible ASCII', ['sec-websocket-protocol: binary, caf\xe9'], undefined],
    ['only the first protocol header counts', ['sec-websocket-protocol: chat', 'sec-websocket-protocol: binary'], undefined],
  ];
  for (const [what, extra, protocol] of cases) {
    const head = await handshake([`sec-websocket-key: ${key}`, 'upgrade: websocket', 'connection: upgrade', ...extra]);
    assert.ok(head.startsWith('HTTP/1.1 101 '), `${what}: ${head}`);
    assert.equal(header(head, 'sec-websocket-accept'), accept, what);
    assert.equal(header(head, 'upgrade'), 'websocket', what);
    assert.equal(header(head, 'sec-websocket-protocol'), protocol, what);
  }
  const refused = await fetch(`${gate.base}/__screen/websockify`, { headers: { 'x-corvane-key': phone.key } });
  assert.equal(refused.status, 400);
  assert.equal(await refused.text(), '{"error":"not a WebSocket"}');
});

test('each VNC read reaches the page as one binary message, and the page’s messages reach VNC raw', async () => {
  const burst = Buffer.alloc(70000);
  for (let i = 0; i < burst.length; i++) burst[i] = (i * 7) & 0xff;
  const heard = [];
  const vnc = await listenOnVnc((socket) => {
    socket.on('data', (d) => heard.push(d));
    socket.write(burst);
  });
  const socket = await openBridge(phone.key);
  assert.equal(socket.protocol, 'binary');
  await waitFor(() => socket.received.reduce((n, m) => n + m.data.length, 0) >= burst.length, { what: 'the burst' });
  assert.ok(socket.received.length >= 2, `${socket.received.length} messages`);
  for (const message of socket.received) {
    assert.ok(message.binary);
    assert.ok(message.data.length <= 65536, `${message.data.length} bytes`);
  }
  assert.deepEqual(Buffer.concat(socket.received.map((m) => m.data)), burst);

  socket.send('abc');
  const big = Buffer.alloc(300000, 0x5a);
  socket.send(big, { binary: true, fin: false });
  socket.send(Buffer.from('!'), { binary: true, fin: true });
  const expected = Buffer.concat([Buffer.from('abc'), big, Buffer.from('!')]);
  await waitFor(() => Buffer.concat(heard).length >= expected.length, { what: 'the page’s messages at VNC' });
  assert.deepEqual(Buffer.concat(heard), expected);
  const pong = new Promise((resolve) => socket.once('pong', (data) => resolve(data.toString())));
  socket.ping('are you there');
  assert.equal(await pong, 'are you there');

  // The VNC side closing ends the WebSocket with a Close frame that carries no status.
  for (const s of vnc.sockets) s.end();
  assert.equal((await socket.closed).code, 1005);
  await vnc.close();
});

// Bytes that differ from one 64 KiB piece to the next, so that a lost, doubled or
// reordered piece shows.
function pattern(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >>> 16) * 13) & 0xff;
  return bytes;
}

// A stand-in screen that writes for as long as the connection lives.
function endlessScreen(heard = []) {
  const chunk = pattern(1 << 20);
  return listenOnVnc((socket) => {
    socket.on('data', (d) => heard.push(d));
    const pump = () => {
      while (!socket.destroyed && socket.write(chunk));
    };
    socket.on('drain', pump);
    pump();
  });
}

test('a page that reads late still gets a long stream whole, in order, in messages of at most 64 KiB', async () => {
  const stream = pattern(24 << 20);
  const vnc = await listenOnVnc((socket) => socket.end(stream));
  const socket = await openBridge(phone.key);
  // Not reading fills the socket buffers, so the gate has to wait for room to write.
  socket.pause();
  await sleep(300);
  const seen = createHash('sha256');
  let size = 0;
  let largest = 0;
  socket.removeAllListeners('message');
  socket.on('message', (data, binary) => {
    assert.ok(binary);
    seen.update(data);
    size += data.length;
    largest = Math.max(largest, data.length);
  });
  socket.resume();
  assert.equal((await socket.closed).code, 1005);
  assert.equal(size, stream.length);
  assert.ok(largest <= 65536, `${largest} bytes in one message`);
  assert.equal(seen.digest('hex'), createHash('sha256').update(stream).digest('hex'));
  await vnc.close();
});

test('a message larger than the socket buffers reaches a VNC server that reads late, whole', async () => {
  const heard = [];
  const vnc = await listenOnVnc((socket) => {
    socket.pause();
    setTimeout(() => {
      socket.on('data', (d) => heard.push(d));
      socket.resume();
    }, 300);
  });
  const socket = await openBridge(phone.key);
  const message = pattern(12 << 20);
  socket.send(message);
  await waitFor(() => Buffer.concat(heard).length >= message.length, { what: 'the whole message at VNC' });
  assert.ok(Buffer.concat(heard).equals(message));
  socket.close();
  await socket.closed;
  await vnc.close();
});

test('a VNC server that never stops sending does not hold up the page', async (t) => {
  const cases = [
    {
      what: 'the page’s input reaches VNC',
      run: async (socket, heard) => {
        socket.send(Buffer.from('key press'));
        await waitFor(() => Buffer.concat(heard).toString() === 'key press', { what: 'the input at VNC' });
      },
    },
    {
      what: 'a ping is answered',
      run: async (socket) => {
        const pong = new Promise((resolve) => socket.once('pong', (data) => resolve(data.toString())));
        socket.ping('still there?');
        assert.equal(await pong, 'still there?');
      },
    },
    {
      what: 'removing the phone cuts the bridge without a Close frame',
      run: async (socket, heard, streamer) => {
        assert.equal((await gate.control('DELETE', `phones/${streamer.id}`)).status, 204);
        assert.equal((await socket.closed).code, 1006);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      const heard = [];
      const vnc = await endlessScreen(heard);
      const streamer = await gate.pair(`Streamer ${cases.indexOf(c)}`);
      const socket = await openBridge(streamer.key);
      let received = 0;
      socket.removeAllListeners('message');
      socket.on('message', (data) => (received += data.length));
      await waitFor(() => received > 4 << 20, { what: 'the stream to flow' });
      await c.run(socket, heard, streamer);
      socket.terminate();
      await vnc.close();
    });
  }
});

test('without a VNC server the socket opens, then closes without a status, and the status says so', async () => {
  const socket = await openBridge(phone.key);
  assert.equal((await socket.closed).code, 1005);
  const asked = Date.now();
  const status = await fetch(`${gate.base}/__screen/status`, { headers: { 'x-corvane-key': phone.key } });
  assert.equal(await status.text(), '{"screenSharing":false}');
  assert.ok(Date.now() - asked < 1500, 'answered within 1.5 s');

  const vnc = await listenOnVnc(() => {});
  const sharing = await fetch(`${gate.base}/__screen/status`, { headers: { 'x-corvane-key': phone.key } });
  assert.equal(await sharing.text(), '{"screenSharing":true}');
  await vnc.close();
});

test("removing a phone and pausing cut live bridges at once, and no one else's", async () => {
  const vnc = await listenOnVnc((socket) => socket.pipe(socket));
  const other = await gate.pair('Other');
  const mine = [await openBridge(phone.key), await openBridge(phone.key)];
  const theirs = await openBridge(other.key);
  const echoes = (socket, text) =>
    new Promise((resolve) => {
      socket.once('message', (data) => resolve(data.toString()));
      socket.send(Buffer.from(text));
    });
  for (const socket of [...mine, theirs]) assert.equal(await echoes(socket, 'ping'), 'ping');

  // The cut is made before the control API answers; the page hears of it at once after.
  assert.equal((await gate.control('DELETE', `phones/${phone.id}`)).status, 204);
  const removed = Date.now();
  for (const socket of mine) {
    const { code, at } = await socket.closed;
    assert.equal(code, 1006, 'cut without a Close frame');
    assert.ok(at - removed < 100, `cut after ${at - removed} ms`);
  }
  assert.equal(await echoes(theirs, 'still here'), 'still here');

  assert.equal((await gate.control('PUT', 'settings', { paused: true })).status, 204);
  const paused = Date.now();
  const { code, at } = await theirs.closed;
  assert.equal(code, 1006);
  assert.ok(at - paused < 100, `cut after ${at - paused} ms`);
  await assert.rejects(openBridge(other.key));
  assert.equal((await gate.control('PUT', 'settings', { paused: false })).status, 204);
  await sleep(50);
  await vnc.close();
  phone = await gate.pair('Viewer again');
});

test('the gate writes nothing of the keyed addresses it served', async () => {
  await fetch(`${gate.base}/__screen/?token=${encodeURIComponent(phone.key)}`);
  await sleep(100);
  assert.equal(gate.process.stderr, '');
  assert.equal(gate.process.stdout, '');
});

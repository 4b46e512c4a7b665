// The viewer side of bench/screen.sh, over plain TCP or a WebSocket.
// Usage: node screen-client.mjs <tcp:PORT | ws://...> throughput <bytes>
//        node screen-client.mjs <...> latency <round trips>
//        node screen-client.mjs <...> hold <connections>   (prints "open N", holds until stdin ends)
// throughput and latency print one JSON line.
import { connect } from 'node:net';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '../tests/e2e/package.json'));
const WebSocket = require('ws');

const [target, mode, countText] = process.argv.slice(2);
const count = Number(countText);

// One connection to the source: send(bytes), onData(fn), close().
function open() {
  return new Promise((resolve, reject) => {
    if (target.startsWith('tcp:')) {
      const socket = connect(Number(target.slice(4)), '127.0.0.1', () =>
        resolve({ send: (b) => socket.write(b), onData: (fn) => socket.on('data', fn), close: () => socket.destroy() }));
      socket.setNoDelay(true);
      socket.on('error', reject);
    } else {
      const ws = new WebSocket(target, ['binary'], { perMessageDeflate: false, maxPayload: 64 << 20 });
      ws.binaryType = 'nodebuffer';
      ws.on('open', () => resolve({ send: (b) => ws.send(b), onData: (fn) => ws.on('message', fn), close: () => ws.terminate() }));
      ws.on('error', reject);
    }
  });
}

// For throughput the WebSocket is spoken by hand: frame heads are read and payloads only
// counted, so the client costs the same for every bridge and is not what is measured.
function openRaw() {
  if (target.startsWith('tcp:')) return open();
  const url = new URL(target);
  return new Promise((resolve, reject) => {
    const socket = connect(Number(url.port), url.hostname, () => {
      socket.write(`GET ${url.pathname}${url.search} HTTP/1.1\r\nhost: ${url.host}\r\nupgrade: websocket\r\n` +
        'connection: upgrade\r\nsec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
        'sec-websocket-protocol: binary\r\n\r\n');
    });
    socket.setNoDelay(true);
    socket.on('error', reject);
    let head = Buffer.alloc(0);
    let listener = null;
    let pending = Buffer.alloc(0);
    let left = 0;  // payload bytes of the current frame still to come
    const frames = (data) => {
      let at = 0;
      let payload = 0;
      let messages = 0;
      if (pending.length) {
        data = Buffer.concat([pending, data]);
        pending = Buffer.alloc(0);
      }
      while (at < data.length) {
        if (left > 0) {
          const n = Math.min(left, data.length - at);
          left -= n;
          at += n;
          payload += n;
          continue;
        }
        if (data.length - at < 2) break;
        let length = data[at + 1] & 0x7f;
        let size = 2;
        if (length === 126) size = 4;
        if (length === 127) size = 10;
        if (data.length - at < size) break;
        if (length === 126) length = data.readUInt16BE(at + 2);
        if (length === 127) length = Number(data.readBigUInt64BE(at + 2));
        at += size;
        left = length;
        messages += 1;
      }
      pending = data.subarray(at);
      if (payload) listener?.(payload, messages);
    };
    socket.on('data', (data) => {
      if (head !== null) {
        head = Buffer.concat([head, data]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!head.subarray(0, 12).toString().includes('101')) return reject(new Error(head.toString()));
        const rest = head.subarray(end + 4);
        head = null;
        resolve({
          // One masked binary frame (a zero mask, which leaves the bytes as they are).
          send: (b) => socket.write(Buffer.concat([Buffer.from([0x82, 0x80 | b.length, 0, 0, 0, 0]), b])),
          onData: (fn) => (listener = (bytes, messages) => fn({ length: bytes }, messages)),
          close: () => socket.destroy(),
        });
        if (rest.length) frames(rest);
        return;
      }
      frames(data);
    });
  });
}

if (mode === 'throughput') {
  const link = await openRaw();
  let got = 0;
  let messages = 0;
  const started = process.hrtime.bigint();
  const head = Buffer.alloc(9);
  head.write('T');
  head.writeBigUInt64BE(BigInt(count), 1);
  link.onData((data, frames = 1) => {
    got += data.length;
    messages += frames;
    if (got < count) return;
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    console.log(JSON.stringify({ mb_per_s: count / 1e6 / seconds, messages_per_s: messages / seconds }));
    link.close();
  });
  link.send(head);
} else if (mode === 'latency') {
  const link = await open();
  const times = [];
  const ping = Buffer.alloc(8, 1);
  let sent;
  link.onData(() => {
    times.push(Number(process.hrtime.bigint() - sent) / 1000);
    if (times.length < count) {
      sent = process.hrtime.bigint();
      return link.send(ping);
    }
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    console.log(JSON.stringify({ p50_us: at(0.5), p99_us: at(0.99) }));
    link.close();
  });
  link.send(Buffer.from('L'));
  sent = process.hrtime.bigint();
  link.send(ping);
} else if (mode === 'hold') {
  const links = [];
  for (let i = 0; i < count; i++) {
    const link = await open();
    link.send(Buffer.from('I'));
    links.push(link);
  }
  console.log(`open ${links.length}`);
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
} else {
  console.error('Usage: node screen-client.mjs <tcp:PORT | ws://...> throughput|latency|hold <count>');
  process.exit(2);
}

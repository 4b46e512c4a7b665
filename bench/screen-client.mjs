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

if (mode === 'throughput') {
  const link = await open();
  let got = 0;
  let messages = 0;
  const started = process.hrtime.bigint();
  const head = Buffer.alloc(9);
  head.write('T');
  head.writeBigUInt64BE(BigInt(count), 1);
  link.onData((data) => {
    got += data.length;
    messages += 1;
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

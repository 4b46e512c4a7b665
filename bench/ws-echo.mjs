// Round trips of WebSocket messages, one at a time. Usage: node ws-echo.mjs <url> <count>
// Prints one JSON line: messages per second and p50/p99 round-trip times in microseconds.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '../tests/e2e/package.json'));
const WebSocket = require('ws');

const [url, countText] = process.argv.slice(2);
const count = Number(countText || 20000);
const payload = Buffer.alloc(256, 7);
const ws = new WebSocket(url);
const times = [];
ws.on('error', (error) => {
  console.error(`websocket failed: ${error.message}`);
  process.exit(1);
});
ws.on('open', () => {
  let sent = 0n;
  const started = process.hrtime.bigint();
  const next = () => {
    sent = process.hrtime.bigint();
    ws.send(payload);
  };
  ws.on('message', () => {
    times.push(Number(process.hrtime.bigint() - sent) / 1000);
    if (times.length < count) return next();
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    times.sort((a, b) => a - b);
    const at = (p) => times[Math.min(times.length - 1, Math.floor(times.length * p))];
    console.log(JSON.stringify({ rate: count / seconds, p50: at(0.5), p99: at(0.99) }));
    ws.close();
  });
  next();
});

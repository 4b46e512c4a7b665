// Idle viewers for bench/screen.sh's memory figure: WebSocket connections that each tell
// the source to send nothing, held open until stdin ends.
// Usage: node screen-client.mjs <ws://...> hold <connections>   (prints "open N")
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '../tests/e2e/package.json'));
const WebSocket = require('ws');

const [target, mode, countText] = process.argv.slice(2);
const count = Number(countText);

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(target, ['binary'], { perMessageDeflate: false, maxPayload: 64 << 20 });
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

if (mode !== 'hold') {
  console.error('Usage: node screen-client.mjs <ws://...> hold <connections>');
  process.exit(2);
}
const links = [];
for (let i = 0; i < count; i++) {
  const ws = await open();
  ws.send(Buffer.from('I'));
  links.push(ws);
}
console.log(`open ${links.length}`);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));

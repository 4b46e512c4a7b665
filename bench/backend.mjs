// The benchmark's stand-in engine: a small fixed answer for every request, the sign-in the
// gate makes, and a WebSocket echo on /ws. Usage: node backend.mjs <port>
import http from 'node:http';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '../tests/e2e/package.json'));
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const body = Buffer.from(JSON.stringify({ ok: true, padding: 'x'.repeat(200) }));

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/api/auth/login') {
    req.resume();
    req.on('end', () => res.end(JSON.stringify({ token: 'bench-engine-token' })));
    return;
  }
  req.resume();
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': body.length });
  res.end(body);
});
server.keepAliveTimeout = 5000;

const sockets = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  sockets.handleUpgrade(req, socket, head, (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
});
server.listen(port, '127.0.0.1', () => console.log(`backend on ${port}`));

// A stand-in for the tunnel that the connector keeps open: a loopback "public" port whose
// every TCP connection is relayed byte for byte to the target (the gate's loopback port),
// so HTTP requests and WebSocket upgrades pass unchanged.
//
// As a module:   const tunnel = await startTunnel({ target: gatePort });
//                tunnel.publicPort, tunnel.url, tunnel.connections, await tunnel.close()
//                `target` may be a number or a function answering the port (or a promise
//                of it) for each new connection.
// As a program:  node tunnel-standin.mjs --target PORT [--port N]
//                prints one JSON line {"public_port"} and relays until killed.
//
// With a tunnel token and the account stand-in's site (`registry`), it registers its
// public port there and asks it for the target at each connection: this is what the
// fake connector (tests/support/fake-cloudflared) does.
import { createServer, connect } from 'node:net';
import { fileURLToPath } from 'node:url';

async function registryCall(registry, tunnelToken, method, body) {
  const response = await fetch(`${registry}/__standin/tunnels/${encodeURIComponent(tunnelToken)}`, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(5000),
  });
  if (!response.ok) throw new Error(`the tunnel registry answered ${response.status}`);
  return method === 'GET' ? response.json() : null;
}

// The target port that the account stand-in records for this tunnel token.
export async function registryTarget(registry, tunnelToken) {
  const entry = await registryCall(registry, tunnelToken, 'GET');
  if (!Number.isInteger(entry?.target_port)) throw new Error('the tunnel has no target yet');
  return entry.target_port;
}

export async function registerPublicPort(registry, tunnelToken, publicPort) {
  await registryCall(registry, tunnelToken, 'POST', { public_port: publicPort });
}

export async function startTunnel({ target, port = 0, host = '127.0.0.1' } = {}) {
  const sockets = new Set();
  const stats = { connections: 0, failed: 0 };
  const targetPort = typeof target === 'function' ? target : () => target;

  const server = createServer({ allowHalfOpen: true }, async (inbound) => {
    stats.connections += 1;
    sockets.add(inbound);
    inbound.on('close', () => sockets.delete(inbound));
    inbound.on('error', () => {});
    inbound.pause();
    let port;
    try {
      port = await targetPort();
    } catch {
      port = undefined;
    }
    if (!Number.isInteger(port)) {
      stats.failed += 1;
      inbound.destroy();
      return;
    }
    const outbound = connect({ host: '127.0.0.1', port, allowHalfOpen: true });
    sockets.add(outbound);
    outbound.on('close', () => sockets.delete(outbound));
    outbound.on('error', () => {
      stats.failed += 1;
      inbound.destroy();
    });
    inbound.on('error', () => outbound.destroy());
    outbound.on('connect', () => {
      inbound.pipe(outbound);
      outbound.pipe(inbound);
      inbound.resume();
    });
    inbound.on('close', () => outbound.destroy());
    outbound.on('close', () => inbound.destroy());
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const publicPort = server.address().port;
  return {
    publicPort,
    url: `http://127.0.0.1:${publicPort}`,
    get connections() {
      return stats.connections;
    },
    get failed() {
      return stats.failed;
    },
    close: async () => {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// A tunnel for a token known to the account stand-in: listens, registers its public
// port, and relays each connection to the target the registry names at that moment.
export async function startRegisteredTunnel({ registry, tunnelToken, port = 0 }) {
  const tunnel = await startTunnel({ port, target: () => registryTarget(registry, tunnelToken) });
  await registerPublicPort(registry, tunnelToken, tunnel.publicPort);
  return tunnel;
}

function argValue(args, name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const target = Number(argValue(args, '--target'));
  if (!Number.isInteger(target) || target <= 0) {
    process.stderr.write('usage: tunnel-standin.mjs --target PORT [--port N]\n');
    process.exit(2);
  }
  const tunnel = await startTunnel({ target, port: Number(argValue(args, '--port') ?? 0) });
  process.stdout.write(`${JSON.stringify({ public_port: tunnel.publicPort })}\n`);
  const stop = () => tunnel.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

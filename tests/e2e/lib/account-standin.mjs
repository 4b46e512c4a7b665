// A stand-in for the maker's account service, for tests: the same requests and replies
// under a base path (default /api) on 127.0.0.1, with everything a test needs to look
// inside it and to make it misbehave.
//
// As a module:   const svc = await startAccountStandin(); ... await svc.close();
// As a program:  node account-standin.mjs [--port N] [--port-file FILE] [--base-path /api]
//                prints one JSON line {"url", "site", "port"} and serves until killed.
//
// The API (relative to the base):
//   POST auth/code {email}                      204; the code is kept (svc.code(email))
//   POST auth/verify {email, code, device}      200 SignIn | 422 invalid_code | 429 too_many_attempts
//   POST computers (bearer) RegisterBody        201 {id, hostname, tunnel_token}
//   PATCH computers/{id} {app_port, screen_port} 204
//   GET  computers/{id}/probe                   200 {reachable, status}: a real GET of
//        /__corvane/health at the computer's public address (see "public addresses")
//   POST computers/{id}/heartbeat {versions, health} 204, kept with its time
//   DELETE computers/{id}, DELETE devices/{id}  204 (404 when unknown)
//   GET  /up at the site root                   200
//
// Public addresses: the tunnel stand-in (or fake-cloudflared) registers, for a tunnel
// token, the loopback port where it listens: POST /__standin/tunnels/{token}
// {public_port}; it learns its target (the computer's app_port) from
// GET /__standin/tunnels/{token}. svc.setProbeUrl(fn) replaces that lookup.
//
// Control routes for tests in other languages (at the site root, outside the base):
//   GET    /__standin/state                  everything recorded
//   GET    /__standin/code?email=...         {code}
//   POST   /__standin/force {method?, path?, status?, body?, headers?, hang?, close?, times?}
//   DELETE /__standin/force                  forget every forced answer
//   POST   /__standin/sign-in {email?}       {token, device_id, user}: a signed-in token without codes
//   POST   /__standin/revoke {token}         later calls with that token answer 401
import { createServer, request as httpRequest } from 'node:http';
import { randomBytes, randomInt } from 'node:crypto';
import { writeFileSync, renameSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const MAX_WRONG_CODES = 5;
const MAX_BODY = 1 << 20;

function hex(bytes) {
  return randomBytes(bytes).toString('hex');
}

function send(res, status, body, headers = {}) {
  if (status === 204 || body === undefined) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'content-type': typeof body === 'string' ? 'text/plain' : 'application/json',
    'content-length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function parseJson(text) {
  if (text === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// One GET with a time limit: {status} or {status: null} when nothing answered.
function probeGet(url, timeoutMs) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (value) => {
      if (!done) {
        done = true;
        resolve(value);
      }
    };
    const req = httpRequest(url, { method: 'GET', timeout: timeoutMs }, (res) => {
      res.resume();
      res.on('end', () => finish({ status: res.statusCode }));
      res.on('error', () => finish({ status: res.statusCode }));
    });
    req.on('timeout', () => {
      req.destroy();
      finish({ status: null });
    });
    req.on('error', () => finish({ status: null }));
    req.end();
  });
}

export async function startAccountStandin({ port = 0, basePath = '/api', probeTimeoutMs = 5000 } = {}) {
  const codes = new Map(); // email -> { code, wrong }
  const tokens = new Map(); // token -> { user, deviceId }
  const revoked = new Set();
  const computers = new Map(); // id -> { id, name, os, arch, app_port, screen_port, hostname, tunnel_token, token }
  const tunnels = new Map(); // tunnel token -> { public_port }
  const devices = new Set();
  const heartbeats = []; // { computerId, body, at, authorization }
  const requests = []; // { method, path, headers, body, at }
  const forced = []; // rules, first match wins
  const hanging = new Set();
  let nextUserId = 1;
  let probeUrl = null; // (computer) => url | null

  function newSignIn(email) {
    let user = [...tokens.values()].find((t) => t.user.email === email)?.user;
    if (!user) user = { id: nextUserId++, email, handle: email.split('@')[0] || 'user' };
    const token = `cvn_${hex(16)}`;
    const deviceId = `dev_${hex(8)}`;
    tokens.set(token, { user, deviceId });
    devices.add(deviceId);
    return { token, device_id: deviceId, user };
  }

  function bearer(req) {
    const header = req.headers.authorization ?? '';
    const match = /^Bearer (.+)$/.exec(header);
    if (!match) return null;
    const token = match[1];
    if (revoked.has(token) || !tokens.has(token)) return null;
    return token;
  }

  function matchForced(method, path) {
    for (let i = 0; i < forced.length; i++) {
      const rule = forced[i];
      if (rule.method && rule.method.toUpperCase() !== method) continue;
      if (rule.path !== undefined) {
        const pattern = rule.path instanceof RegExp ? rule.path : null;
        if (pattern ? !pattern.test(path) : !path.startsWith(rule.path)) continue;
      }
      if (rule.times !== undefined) {
        rule.times -= 1;
        if (rule.times <= 0) forced.splice(i, 1);
      }
      return rule;
    }
    return null;
  }

  async function lookupPublicUrl(computer) {
    if (probeUrl) return probeUrl(computer);
    const tunnel = tunnels.get(computer.tunnel_token);
    if (!tunnel?.public_port) return null;
    return `http://127.0.0.1:${tunnel.public_port}/__corvane/health`;
  }

  async function api(req, res, path, body) {
    const method = req.method;
    const json = parseJson(body);
    let m;

    if (method === 'POST' && path === 'auth/code') {
      if (typeof json?.email !== 'string' || !json.email.includes('@')) {
        return send(res, 422, { error: 'invalid_email', message: "That isn't an e-mail address." });
      }
      codes.set(json.email, { code: String(randomInt(0, 1000000)).padStart(6, '0'), wrong: 0 });
      return send(res, 204);
    }
    if (method === 'POST' && path === 'auth/verify') {
      const entry = codes.get(json?.email);
      if (!entry) return send(res, 422, { error: 'invalid_code', message: 'Ask for a code first.' });
      if (json?.code !== entry.code) {
        entry.wrong += 1;
        if (entry.wrong >= MAX_WRONG_CODES) {
          codes.delete(json.email);
          return send(res, 429, { error: 'too_many_attempts', message: 'Too many wrong codes.' });
        }
        return send(res, 422, { error: 'invalid_code', message: "That code isn't right." });
      }
      codes.delete(json.email);
      const device = json.device ?? {};
      if (device.kind !== 'computer' || typeof device.name !== 'string' || device.platform !== 'linux') {
        return send(res, 422, { error: 'invalid_device', message: 'The device description is incomplete.' });
      }
      return send(res, 200, newSignIn(json.email));
    }

    const token = bearer(req);
    if (!token) return send(res, 401, { error: 'unauthorized', message: 'Sign in again.' });

    if (method === 'POST' && path === 'computers') {
      if (typeof json?.name !== 'string' || !Number.isInteger(json?.app_port)) {
        return send(res, 422, { error: 'invalid_computer', message: 'The computer description is incomplete.' });
      }
      const id = `cmp_${hex(8)}`;
      const computer = {
        id,
        name: json.name,
        os: json.os,
        arch: json.arch,
        app_port: json.app_port,
        screen_port: json.screen_port ?? null,
        hostname: `${id.replace('_', '-')}.tunnel.corvane.test`,
        tunnel_token: `ttk_${hex(24)}`,
        token,
      };
      computers.set(id, computer);
      return send(res, 201, { id, hostname: computer.hostname, tunnel_token: computer.tunnel_token });
    }
    if ((m = /^computers\/([^/]+)$/.exec(path)) && method === 'PATCH') {
      const computer = computers.get(decodeURIComponent(m[1]));
      if (!computer) return send(res, 404, { error: 'not_found', message: 'No such computer.' });
      if (!Number.isInteger(json?.app_port)) return send(res, 422, { error: 'invalid_ports', message: 'app_port is missing.' });
      computer.app_port = json.app_port;
      computer.screen_port = json.screen_port ?? null;
      return send(res, 204);
    }
    if ((m = /^computers\/([^/]+)\/probe$/.exec(path)) && method === 'GET') {
      const computer = computers.get(decodeURIComponent(m[1]));
      if (!computer) return send(res, 404, { error: 'not_found', message: 'No such computer.' });
      const url = await lookupPublicUrl(computer);
      if (!url) return send(res, 200, { reachable: false, status: null });
      const { status } = await probeGet(url, probeTimeoutMs);
      return send(res, 200, { reachable: status !== null && status >= 200 && status < 300, status });
    }
    if ((m = /^computers\/([^/]+)\/heartbeat$/.exec(path)) && method === 'POST') {
      const computerId = decodeURIComponent(m[1]);
      if (!computers.has(computerId)) return send(res, 404, { error: 'not_found', message: 'No such computer.' });
      heartbeats.push({ computerId, body: json ?? null, at: Date.now() });
      return send(res, 204);
    }
    if ((m = /^computers\/([^/]+)$/.exec(path)) && method === 'DELETE') {
      const computer = computers.get(decodeURIComponent(m[1]));
      if (!computer) return send(res, 404, { error: 'not_found', message: 'No such computer.' });
      computers.delete(computer.id);
      tunnels.delete(computer.tunnel_token);
      return send(res, 204);
    }
    if ((m = /^devices\/([^/]+)$/.exec(path)) && method === 'DELETE') {
      const deviceId = decodeURIComponent(m[1]);
      if (!devices.has(deviceId)) return send(res, 404, { error: 'not_found', message: 'No such device.' });
      devices.delete(deviceId);
      for (const [t, entry] of tokens) if (entry.deviceId === deviceId) revoked.add(t);
      return send(res, 204);
    }
    return send(res, 404, { error: 'not_found', message: `No route ${method} ${path}` });
  }

  function state() {
    return {
      codes: Object.fromEntries([...codes].map(([email, e]) => [email, e.code])),
      computers: [...computers.values()],
      devices: [...devices],
      heartbeats,
      tunnels: Object.fromEntries(tunnels),
      requests,
    };
  }

  async function control(req, res, path, body, url) {
    const json = parseJson(body);
    let m;
    if (path === 'state' && req.method === 'GET') return send(res, 200, state());
    if (path === 'code' && req.method === 'GET') {
      const entry = codes.get(url.searchParams.get('email'));
      return entry ? send(res, 200, { code: entry.code }) : send(res, 404, { error: 'no_code' });
    }
    if (path === 'force' && req.method === 'POST') {
      forced.push({ ...json, path: json?.path });
      return send(res, 204);
    }
    if (path === 'force' && req.method === 'DELETE') {
      forced.length = 0;
      return send(res, 204);
    }
    if (path === 'sign-in' && req.method === 'POST') return send(res, 200, newSignIn(json?.email ?? 'tester@corvane.test'));
    if (path === 'revoke' && req.method === 'POST') {
      revoked.add(json?.token);
      return send(res, 204);
    }
    if ((m = /^tunnels\/([^/]+)$/.exec(path))) {
      const tunnelToken = decodeURIComponent(m[1]);
      const computer = [...computers.values()].find((c) => c.tunnel_token === tunnelToken);
      if (!computer) return send(res, 404, { error: 'unknown_tunnel' });
      if (req.method === 'POST') {
        if (!Number.isInteger(json?.public_port)) return send(res, 422, { error: 'public_port' });
        tunnels.set(tunnelToken, { public_port: json.public_port });
        return send(res, 204);
      }
      return send(res, 200, {
        computer_id: computer.id,
        hostname: computer.hostname,
        target_port: computer.app_port,
        public_port: tunnels.get(tunnelToken)?.public_port ?? null,
      });
    }
    return send(res, 404, { error: 'not_found' });
  }

  const server = createServer(async (req, res) => {
    let body;
    try {
      body = await readBody(req);
    } catch {
      return;
    }
    const url = new URL(req.url, 'http://standin');
    const path = url.pathname;
    try {
      if (path.startsWith('/__standin/')) return await control(req, res, path.slice('/__standin/'.length), body, url);

      requests.push({ method: req.method, path, query: url.search, headers: req.headers, body, at: Date.now() });

      const rule = matchForced(req.method, path);
      if (rule) {
        if (rule.hang) {
          hanging.add(res);
          res.on('close', () => hanging.delete(res));
          return;
        }
        if (rule.close) {
          req.socket.destroy();
          return;
        }
        const headers = rule.headers ?? {};
        if (rule.body === undefined) return send(res, rule.status ?? 500, undefined, headers);
        const text = typeof rule.body === 'string' ? rule.body : JSON.stringify(rule.body);
        res.writeHead(rule.status ?? 500, {
          'content-type': typeof rule.body === 'string' ? 'text/html' : 'application/json',
          'content-length': Buffer.byteLength(text),
          ...headers,
        });
        return res.end(text);
      }

      if (path === '/up' && req.method === 'GET') return send(res, 200, 'ok');
      const prefix = `${basePath}/`;
      if (!path.startsWith(prefix)) return send(res, 404, { error: 'not_found', message: 'Not under the API.' });
      return await api(req, res, path.slice(prefix.length), body);
    } catch (error) {
      if (!res.headersSent) send(res, 500, { error: 'standin', message: String(error?.message ?? error) });
    }
  });
  server.keepAliveTimeout = 1000;

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const actualPort = server.address().port;
  const site = `http://127.0.0.1:${actualPort}`;

  return {
    port: actualPort,
    site,
    url: `${site}${basePath}`,
    // The code last e-mailed to that address (undefined when none is pending).
    code: (email) => codes.get(email)?.code,
    computers,
    devices,
    heartbeats,
    requests,
    tunnels,
    state,
    signIn: (email = 'tester@corvane.test') => newSignIn(email),
    revoke: (token) => revoked.add(token),
    // Forces the answer to matching requests: {method?, path? (prefix or RegExp), status?,
    // body? (object: JSON; string: sent as it is), headers?, hang?, close?, times?}.
    force: (rule) => forced.push({ ...rule }),
    clearForced: () => {
      forced.length = 0;
    },
    // fn(computer) -> the URL the probe fetches, or null for "nothing answers".
    setProbeUrl: (fn) => {
      probeUrl = fn;
    },
    registerTunnel: (tunnelToken, publicPort) => tunnels.set(tunnelToken, { public_port: publicPort }),
    close: async () => {
      for (const res of hanging) res.socket?.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

function argValue(args, name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = process.argv.slice(2);
  const svc = await startAccountStandin({
    port: Number(argValue(args, '--port') ?? 0),
    basePath: argValue(args, '--base-path') ?? '/api',
  });
  const line = JSON.stringify({ url: svc.url, site: svc.site, port: svc.port });
  const portFile = argValue(args, '--port-file');
  if (portFile) {
    // Whole or not at all: a test polls for this file.
    writeFileSync(`${portFile}.tmp`, `${line}\n`);
    renameSync(`${portFile}.tmp`, portFile);
  }
  process.stdout.write(`${line}\n`);
  const stop = () => svc.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

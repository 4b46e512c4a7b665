// A stand-in for the download servers of the parts (the Node.js project's and the
// code-hosting service's): HTTPS on 127.0.0.1 with a certificate authority made for the test
// by the openssl program, which the C++ side trusts through SSL_CERT_FILE.
//
// It serves every file in `<dir>/files` at these paths:
//   /files/<name>     the file
//   /redirect/<name>  302 to /files/<name>, as release hosts answer
//   /flipped/<name>   the file with one byte changed
//   anything else     404
// and can build the parts themselves: a Node runtime archive laid out like the official
// release, made from this machine's own node and npm, and a connector stand-in program.
//
// As a library: `startDownloadServer({ dir })`. As a program, for the C++ suites:
//   node download-server.mjs <dir> [--node-runtime]
// writes <dir>/server.json ({ origin, caFile, parts }) once it listens, and serves until it
// is ended by a signal.
import { createServer } from 'node:https';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  mkdirSync, readFileSync, writeFileSync, renameSync, existsSync, cpSync, symlinkSync, rmSync, mkdtempSync, copyFileSync,
  chmodSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, basename, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { testCache } from './world.mjs';

export const connectorVersion = '2026.10.5';

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// A certificate authority and a server certificate for 127.0.0.1 and localhost.
export function makeCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Corvane Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  writeFileSync(join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem',
    '-days', '2', '-extfile', 'server.ext');
  return { caFile: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) };
}

// The connector stand-in: answers "--version" like the real one and otherwise stays up.
export function connectorProgram(version = connectorVersion) {
  return `#!/bin/sh
if [ "$1" = "--version" ]; then
  echo "cloudflared version ${version} (built 2026-10-05-0000 UTC)"
  exit 0
fi
echo "connector stand-in: $*"
exec sleep 86400
`;
}

function cacheDir() {
  for (const candidate of [testCache, tmpdir()]) {
    try {
      const dir = join(candidate, 'parts');
      mkdirSync(dir, { recursive: true });
      return dir;
    } catch {}
  }
  throw new Error('no folder for the test parts cache');
}

// node-v<version>-linux-x64.tar.gz made from the running node and the npm beside it, with
// the release's layout (bin/node, bin/npm -> ../lib/node_modules/npm/bin/npm-cli.js,
// lib/node_modules/npm). Built once and kept in the test cache: it takes a few seconds.
export function nodeRuntimeArchive() {
  const version = process.version;
  const npmDir = resolve(dirname(process.execPath), '../lib/node_modules/npm');
  const npmVersion = JSON.parse(readFileSync(join(npmDir, 'package.json'), 'utf8')).version;
  const top = `node-${version}-linux-x64`;
  const file = join(cacheDir(), `${top}-npm-${npmVersion}.tar.gz`);
  if (!existsSync(file)) {
    const work = mkdtempSync(join(tmpdir(), 'corvane-node-runtime-'));
    try {
      const root = join(work, top);
      mkdirSync(join(root, 'bin'), { recursive: true });
      copyFileSync(process.execPath, join(root, 'bin/node'));
      chmodSync(join(root, 'bin/node'), 0o755);
      cpSync(npmDir, join(root, 'lib/node_modules/npm'), { recursive: true, verbatimSymlinks: true });
      symlinkSync('../lib/node_modules/npm/bin/npm-cli.js', join(root, 'bin/npm'));
      const partial = `${file}.${process.pid}.tmp`;
      execFileSync('tar', ['-czf', partial, '-C', work, '--owner=0', '--group=0', top]);
      renameSync(partial, file);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  }
  return { file, name: basename(file), version };
}

export async function startDownloadServer({ dir, nodeRuntime = false } = {}) {
  const filesDir = join(dir, 'files');
  mkdirSync(filesDir, { recursive: true });
  const { caFile, key, cert } = makeCertificates(join(dir, 'tls'));
  const requests = [];

  const server = createServer({ key, cert }, (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    requests.push(url.pathname);
    const match = /^\/(files|redirect|flipped)\/([^/]+)$/.exec(url.pathname);
    const file = match && join(filesDir, decodeURIComponent(match[2]));
    if (!match || !existsSync(file) || basename(file) !== decodeURIComponent(match[2])) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    if (match[1] === 'redirect') {
      res.writeHead(302, { location: `${origin}/files/${match[2]}` }).end();
      return;
    }
    const body = readFileSync(file);
    if (match[1] === 'flipped' && body.length > 0) body[body.length >> 1] ^= 0x01;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length }).end(body);
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ok);
  });
  const origin = `https://127.0.0.1:${server.address().port}`;

  // Puts a file in the served folder; answers its addresses and digest.
  const addFile = (name, bytes, mode = 0o644) => {
    writeFileSync(join(filesDir, name), bytes, { mode });
    return { name, sha256: sha256(bytes), url: `${origin}/files/${name}`, redirectUrl: `${origin}/redirect/${name}`, flippedUrl: `${origin}/flipped/${name}` };
  };

  const parts = { connector: { version: connectorVersion, ...addFile('cloudflared-linux-amd64', connectorProgram()) } };
  if (nodeRuntime) {
    const runtime = nodeRuntimeArchive();
    parts.node = { version: runtime.version, ...addFile(runtime.name, readFileSync(runtime.file)) };
  }

  return {
    origin,
    caFile,
    filesDir,
    parts,
    requests,
    addFile,
    stop: () => new Promise((ok) => {
      server.closeAllConnections?.();
      server.close(() => ok());
    }),
  };
}

// Program mode, for the C++ suites.
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2];
  if (!dir) {
    console.error('usage: download-server.mjs <dir> [--node-runtime]');
    process.exit(2);
  }
  const server = await startDownloadServer({ dir, nodeRuntime: process.argv.includes('--node-runtime') });
  const info = join(dir, 'server.json');
  writeFileSync(`${info}.tmp`, JSON.stringify({ origin: server.origin, caFile: server.caFile, filesDir: server.filesDir, parts: server.parts }, null, 2));
  renameSync(`${info}.tmp`, info);
  const end = async () => {
    await server.stop();
    process.exit(0);
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
}

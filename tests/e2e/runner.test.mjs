// `corvane run engine` becomes the real engine: the same process, bound to loopback at the
// port in state.json, with its own sign-in in force whatever the caller's environment says.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, symlinkSync, existsSync, readlinkSync, realpathSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { join } from 'node:path';
import { cleanupAll, corvaneBin, enginePackageDir, freePort, start, tempDir, waitFor } from './lib/world.mjs';

after(cleanupAll);

function nonLoopbackAddress() {
  for (const entries of Object.values(networkInterfaces())) {
    for (const entry of entries ?? []) {
      if (entry.family === 'IPv4' && !entry.internal) return entry.address;
    }
  }
  return null;
}

test('the engine mode replaces itself with the engine, which keeps its sign-in', async () => {
  const root = tempDir();
  const data = join(root, 'data');
  const home = join(root, 'home');
  mkdirSync(home, { recursive: true });
  mkdirSync(join(root, 'projects'), { recursive: true });
  mkdirSync(join(data, 'runtime/node/bin'), { recursive: true });
  symlinkSync(process.execPath, join(data, 'runtime/node/bin/node'));
  mkdirSync(join(data, 'engine'), { recursive: true });
  symlinkSync(join(enginePackageDir, 'node_modules'), join(data, 'engine/node_modules'));
  const port = await freePort();
  writeFileSync(join(data, 'state.json'), JSON.stringify({ engine_port: port, projects_dir: join(root, 'projects') }));

  const engine = start(corvaneBin, ['run', 'engine', data], {
    env: {
      HOME: home,
      PATH: '/usr/bin:/bin',
      npm_config_nodedir: '/usr',
      // Would make the engine let every caller in as its first user.
      VITE_IS_PLATFORM: 'true',
      JWT_SECRET: 'a-secret-someone-else-knows',
    },
  });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/health`)).ok, { timeoutMs: 60000, what: `the engine to answer (${engine.stderr})` });

  assert.equal(realpathSync(readlinkSync(`/proc/${engine.pid}/exe`)), realpathSync(process.execPath), 'the process became node');

  const register = await fetch(`${base}/api/auth/register`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: 'corvane', password: 'a-long-test-password' }),
  });
  assert.equal(register.status, 200, await register.text());
  assert.ok(existsSync(join(data, 'engine/auth.db')), 'the account lives in the data folder');

  const anonymous = await fetch(`${base}/api/projects`);
  assert.equal(anonymous.status, 401, 'no token, no way in');

  const login = await fetch(`${base}/api/auth/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: 'corvane', password: 'a-long-test-password' }),
  });
  assert.equal(login.status, 200);
  const { token } = await login.json();
  const signedIn = await fetch(`${base}/api/projects`, { headers: { authorization: `Bearer ${token}` } });
  assert.equal(signedIn.status, 200);

  const other = nonLoopbackAddress();
  if (other) {
    await assert.rejects(fetch(`http://${other}:${port}/health`), 'only the loopback address answers');
  }
  await engine.stop();
});

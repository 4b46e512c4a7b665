// The test cache that every run on a machine shares (tests/support/prepare-cache.sh): two
// runs that prepare it at the same time both succeed and leave an engine that starts and
// answers, and what a run finds broken there (a damaged part, a stopped run's staging
// folder) is put right rather than used.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { cleanupAll, engineVersion, freePort, run, sourceDir, start, tempDir, viewerPackageDir, waitFor } from './lib/world.mjs';

after(cleanupAll);

const cache = tempDir('corvane-test-cache-');
const engineDir = join(cache, `engine-${engineVersion}`);
const installing = '@cloudcli-ai/cloudcli@';

// One run of the preparation into the private cache. npm's own cache is the machine's,
// which the machine's test world has filled: the packages come from it, not the registry.
async function prepare() {
  const result = await run('bash', [join(sourceDir, 'tests/support/prepare-cache.sh')], {
    env: { ...process.env, CORVANE_TEST_CACHE: cache, npm_config_prefer_offline: 'true' },
  });
  result.said = `${result.stdout}${result.stderr}`;
  return result;
}

// Starts the engine that the cache holds, as the suites do, and waits for its answer.
async function engineAnswers() {
  const root = tempDir();
  mkdirSync(join(root, 'home'));
  const port = await freePort();
  const engine = start(
    process.execPath,
    [join(engineDir, 'node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js'), 'start'],
    {
      env: {
        HOME: join(root, 'home'),
        PATH: '/usr/bin:/bin',
        HOST: '127.0.0.1',
        SERVER_PORT: String(port),
        DATABASE_PATH: join(root, 'auth.db'),
        npm_config_nodedir: '/usr',
      },
    },
  );
  const status = await waitFor(
    async () => {
      const answer = await fetch(`http://127.0.0.1:${port}/api/auth/status`);
      return answer.ok && answer.json();
    },
    { timeoutMs: 120000, what: `the engine in ${engineDir} to answer (${engine.stderr})` },
  );
  assert.equal(status.needsSetup, true);
  await engine.stop();
}

// What the cache holds besides its lock and its parts: nothing.
const leftovers = () => readdirSync(cache).filter((name) => !['.lock', basename(engineDir), basename(viewerPackageDir)].includes(name));

test('two runs that prepare one cache at once both succeed, and the engine in it answers', async () => {
  const [first, second] = await Promise.all([prepare(), prepare()]);
  assert.equal(first.code, 0, first.said);
  assert.equal(second.code, 0, second.said);
  const installers = [first, second].filter((result) => result.said.includes(installing));
  assert.equal(installers.length, 1, `one run installs the engine, the other waits and uses it:\n${first.said}\n---\n${second.said}`);
  assert.deepEqual(leftovers(), []);
  await engineAnswers();
});

test('a part completed before the cache kept a file list is checked and used as it is', async () => {
  rmSync(join(engineDir, '.files'));
  const result = await prepare();
  assert.equal(result.code, 0, result.said);
  assert.ok(!result.said.includes(installing), result.said);
  assert.ok(existsSync(join(engineDir, '.files')), 'its files are now listed');
});

test('a part marked complete whose files are damaged is installed again, and a stopped run leaves nothing behind', async () => {
  const damaged = join(engineDir, 'node_modules/gray-matter/index.js');
  assert.ok(existsSync(damaged));
  rmSync(damaged);
  // What a run that was stopped while it installed leaves.
  const stopped = join(cache, `engine-${engineVersion}.Qx81Rb`);
  mkdirSync(join(stopped, 'node_modules'), { recursive: true });
  writeFileSync(join(stopped, 'package.json'), '{}');

  const result = await prepare();
  assert.equal(result.code, 0, result.said);
  assert.match(result.said, /is damaged: 1 of its files are missing or changed, among them node_modules\/gray-matter\/index\.js/);
  assert.ok(result.said.includes(installing), result.said);
  assert.ok(existsSync(damaged), 'the missing file is back');
  assert.deepEqual(leftovers(), []);
  await engineAnswers();
});

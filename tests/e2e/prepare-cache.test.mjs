// The test cache that every run on a machine shares (tests/support/prepare-cache.sh): two
// runs that prepare it at the same time both succeed and leave an engine that starts and
// answers, what a run finds broken there (a damaged part, a stopped run's staging folder)
// is put right rather than used, a run that waits for another says so, and a run stopped
// while it checks the engine leaves neither the engine nor the lock held.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { cleanupAll, engineVersion, freePort, onCleanup, run, sourceDir, start, tempDir, viewerPackageDir, waitFor } from './lib/world.mjs';

after(cleanupAll);

const cache = tempDir('corvane-test-cache-');
const engineDir = join(cache, `engine-${engineVersion}`);
const installing = '@cloudcli-ai/cloudcli@';

// One run of the preparation into the private cache. npm's own cache is the machine's,
// which the machine's test world has filled: the packages come from it, not the registry.
const script = join(sourceDir, 'tests/support/prepare-cache.sh');
const preparing = { env: { ...process.env, CORVANE_TEST_CACHE: cache, npm_config_prefer_offline: 'true' } };

async function prepare() {
  const result = await run('bash', [script], preparing);
  result.said = `${result.stdout}${result.stderr}`;
  return result;
}

// A run in a process group of its own, as a terminal starts a command: Ctrl-C signals the
// group.
const startPreparing = () => start('bash', [script], preparing);

// The processes of the engine in the private cache's part (a run's check starts it there),
// by their ids; a stray one is ended at cleanup, by its id. `running` leaves out the
// programs that start it (setsid and the rest) until they have become node: then it runs
// in the session of its own that a Ctrl-C meant for the run doesn't reach.
const engineMain = join(engineDir, 'node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js');
function engineProcesses({ running = false } = {}) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (args.includes(engineMain) && (!running || basename(args[0]) === 'node')) found.push(Number(name));
    } catch {}
  }
  return found;
}
function endStrayEngines() {
  for (const pid of engineProcesses()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}
onCleanup(endStrayEngines);

// Whether another process holds the cache's lock.
async function lockHeld() {
  const tried = await run('flock', ['-n', join(cache, '.lock'), 'true']);
  return tried.code !== 0;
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

test('a run that waits for another run says so once, and goes on when the other is done', async () => {
  // Another run holds the lock for as long as this suite likes.
  const other = start('flock', [join(cache, '.lock'), 'sleep', 'infinity']);
  const waiting = await (async () => {
    try {
      await waitFor(lockHeld, { timeoutMs: 60000, what: 'the other run to hold the lock' });
      const started = startPreparing();
      await waitFor(() => started.stdout.includes('\n') || started.child.exitCode !== null, {
        timeoutMs: 120000,
        what: 'the run to say that it waits',
      });
      return started;
    } finally {
      await other.stop();
    }
  })();
  const ended = await waiting.exited;
  const said = `${waiting.stdout}${waiting.stderr}`;
  assert.deepEqual(ended, { code: 0, signal: null }, said);
  const lines = said.split('\n').filter((line) => line.includes('Waiting for another run'));
  assert.equal(lines.length, 1, said);
  assert.ok(said.startsWith(lines[0]), `the run says it waits before anything else:\n${said}`);
});

// Ctrl-C in a terminal signals the run's process group; CI at its time limit, or a person
// with kill -9, may end the script alone, with nothing to clean up after it.
const stops = [
  { what: 'Ctrl-C', signal: 'SIGINT', group: true },
  { what: 'a kill of the script alone, which it cannot catch', signal: 'SIGKILL', group: false },
];

for (const stop of stops) {
  test(`a run stopped by ${stop.what} while it checks the engine leaves no engine and a free lock`, async () => {
    // A part completed before the cache kept a file list is checked where it lies: the
    // check starts the engine without an installation first.
    rmSync(join(engineDir, '.files'), { force: true });
    const stopped = startPreparing();
    await waitFor(() => engineProcesses({ running: true }).length > 0, {
      timeoutMs: 300000,
      what: `the run's engine to start\n${stopped.stdout}${stopped.stderr}`,
    });
    process.kill(stop.group ? -stopped.pid : stopped.pid, stop.signal);
    const ended = await stopped.exited;
    assert.equal(ended.signal, stop.signal, `${stopped.stdout}${stopped.stderr}`);

    try {
      await waitFor(() => engineProcesses().length === 0, { timeoutMs: 120000, what: "the stopped run's engine to end" });
      await waitFor(async () => !(await lockHeld()), { timeoutMs: 120000, what: 'the cache lock to be free' });
    } finally {
      // A stray engine would hold the lock for the cases after this one.
      endStrayEngines();
    }
    const next = await prepare();
    assert.equal(next.code, 0, next.said);
    assert.ok(!next.said.includes('Waiting for another run'), next.said);
    assert.ok(existsSync(join(engineDir, '.files')), `the next run checked the part and listed its files:\n${next.said}`);
    assert.deepEqual(leftovers(), []);
  });
}

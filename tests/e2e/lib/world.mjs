// Shared helpers of the end-to-end suites: temporary folders, child processes that are
// always cleaned up by their ids, waiting, and free loopback ports.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, rmSync, chmodSync, readdirSync, lstatSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

export const sourceDir = process.env.CORVANE_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '../../..');
export const corvaneBin = process.env.CORVANE_BIN ?? join(sourceDir, 'build/dev/corvane');
// The test cache's default folder and the versions of the parts in it, as
// tests/support/prepare-cache.sh puts them there.
const worldFacts = Object.fromEntries(
  [...readFileSync(join(sourceDir, 'tests/support/world.env'), 'utf8').matchAll(/^(\w+)=(.*)$/gm)].map(([, key, value]) => [key, value]),
);
export const testCache = process.env.CORVANE_TEST_CACHE || worldFacts.default_cache;
export const engineVersion = worldFacts.engine_version;
export const enginePackageDir = join(testCache, `engine-${engineVersion}`);
export const viewerPackageDir = join(testCache, `viewer-${worldFacts.viewer_version}`);

const execFileAsync = promisify(execFile);
const cleanups = [];

// Registers work to undo when the test process ends (in reverse order).
export function onCleanup(fn) {
  cleanups.push(fn);
}

export async function cleanupAll() {
  while (cleanups.length) {
    const fn = cleanups.pop();
    try {
      await fn();
    } catch (error) {
      console.error('cleanup failed:', error);
    }
  }
}

function makeWritable(path) {
  try {
    for (const entry of readdirSync(path)) {
      const child = join(path, entry);
      if (lstatSync(child).isDirectory()) makeWritable(child);
    }
    chmodSync(path, 0o700);
  } catch {}
}

// A fresh folder, removed at cleanup.
export function tempDir(prefix = 'corvane-e2e-') {
  const dir = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), prefix));
  onCleanup(() => {
    makeWritable(dir);
    rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

function killGroup(pid, signal = 'SIGKILL') {
  try {
    process.kill(-pid, signal);
  } catch {}
  try {
    process.kill(pid, signal);
  } catch {}
}

// The programs under test whose words a failure shows (see `told`): each from its start
// until the suite stops it or checks how it ended.
const watched = new Set();

// Starts a program in a process group of its own; it is killed with its group at cleanup.
// The answer collects its output and resolves `exited` with { code, signal }.
export function start(command, args = [], options = {}) {
  const child = spawn(command, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
    ...options,
  });
  const proc = { name: basename(command), child, pid: child.pid, stdout: '', stderr: '' };
  child.stdout?.on('data', (d) => (proc.stdout += d));
  child.stderr?.on('data', (d) => (proc.stderr += d));
  // What the program wrote before it ended may still be in its pipes when it exits: its
  // end is told once they are read to their end, or two seconds after, should a process it
  // left behind still hold them.
  const drained = Promise.all([child.stdout, child.stderr].filter(Boolean)
    .map((stream) => new Promise((done) => stream.on('close', done))));
  proc.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    Promise.race([drained, sleep(2000)]).then(() => resolve({ code, signal }));
  }));
  proc.stop = async (signal = 'SIGKILL') => {
    watched.delete(proc);
    if (child.exitCode === null && child.signalCode === null) killGroup(child.pid, signal);
    await proc.exited;
  };
  onCleanup(() => proc.stop());
  return proc;
}

// Starts a program under test: a wait that times out while it runs, or after it ended on
// its own, tells what it said.
export function startWatched(command, args = [], options = {}) {
  const proc = start(command, args, options);
  watched.add(proc);
  return proc;
}

const tail = (text, lines) => text.split('\n').slice(-lines - 1).join('\n');

// What a program said, for a failure's message: how it stands, its standard error (its
// last 400 lines: a sanitizer's report fits, a flood of warnings does not) and the last
// lines of its output.
export function told(proc, { lines = 30 } = {}) {
  const { exitCode, signalCode } = proc.child;
  const how = exitCode === null && signalCode === null ? 'still running' : `ended with ${JSON.stringify({ code: exitCode, signal: signalCode })}`;
  return [
    `${proc.name} (pid ${proc.pid}), ${how}`,
    `--- its standard error ---`,
    tail(proc.stderr, 400).trimEnd() || '(nothing)',
    `--- the last ${lines} lines of its output ---`,
    tail(proc.stdout, lines).trimEnd() || '(nothing)',
  ].join('\n');
}

// Waits for a program to end and checks how it ended; a different end, or none, tells what
// it said.
export async function exitsWith(proc, expected, { timeoutMs = 60000 } = {}) {
  const { child } = proc;
  await waitFor(() => child.exitCode !== null || child.signalCode !== null, { timeoutMs, what: `${proc.name} to end` });
  const ended = await proc.exited;
  watched.delete(proc);
  assert.deepEqual(ended, expected, `${proc.name} ended with ${JSON.stringify(ended)}, not ${JSON.stringify(expected)}\n${told(proc)}`);
}

// Checks that a program is still running; if it ended, tells what it said.
export function assertRunning(proc, what = `${proc.name} still runs`) {
  assert.ok(proc.child.exitCode === null && proc.child.signalCode === null, `${what}\n${told(proc)}`);
}

// Runs a program to its end: { code, signal, stdout, stderr }.
export async function run(command, args = [], options = {}) {
  try {
    const { stdout, stderr } = await execFileAsync(command, args, { maxBuffer: 64 << 20, ...options });
    return { code: 0, signal: null, stdout, stderr };
  } catch (error) {
    if (typeof error.code !== 'number' && error.signal == null) throw error;
    return { code: typeof error.code === 'number' ? error.code : null, signal: error.signal ?? null, stdout: error.stdout ?? '', stderr: error.stderr ?? '' };
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it answers something truthy; fails after `timeoutMs`, telling what
// every watched program said.
export async function waitFor(check, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      const words = [...watched].map((proc) => `\n\n${told(proc)}`).join('');
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}${words}`);
    }
    await sleep(intervalMs);
  }
}

// A loopback port that nothing listens on right now.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Shared helpers of the end-to-end suites: temporary folders, child processes that are
// always cleaned up by their ids, waiting, and free loopback ports.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, rmSync, chmodSync, readdirSync, lstatSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

export const sourceDir = process.env.CORVANE_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '../../..');
export const corvaneBin = process.env.CORVANE_BIN ?? join(sourceDir, 'build/dev/corvane');
export const testCache = process.env.CORVANE_TEST_CACHE ?? '/var/cache/corvane-tests';
export const engineVersion = '1.37.3';
export const enginePackageDir = join(testCache, `engine-${engineVersion}`);
export const viewerPackageDir = join(testCache, 'viewer-1.7.0');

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

// Starts a program in a process group of its own; it is killed with its group at cleanup.
// The answer collects its output and resolves `exited` with { code, signal }.
export function start(command, args = [], options = {}) {
  const child = spawn(command, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
    ...options,
  });
  const proc = { child, pid: child.pid, stdout: '', stderr: '' };
  child.stdout?.on('data', (d) => (proc.stdout += d));
  child.stderr?.on('data', (d) => (proc.stderr += d));
  proc.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  proc.stop = async (signal = 'SIGKILL') => {
    if (child.exitCode === null && child.signalCode === null) killGroup(child.pid, signal);
    await proc.exited;
  };
  onCleanup(() => proc.stop());
  return proc;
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

// Polls `check` until it answers something truthy; fails after `timeoutMs`.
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
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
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

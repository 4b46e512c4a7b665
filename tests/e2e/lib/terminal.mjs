// A real terminal for the end-to-end suites: a private tmux server whose one pane runs a
// plain shell (or any program), driven with send-keys and read with capture-pane. Every
// terminal is killed with its server at cleanup.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { onCleanup, run, tempDir, sleep } from './world.mjs';

let nextMarker = 0;

// The text as one single-quoted shell word.
export function quoteForShell(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

// Opens a terminal of `cols` x `rows` running `command` (a plain bash without start-up
// files by default, prompt "$ "). `env` is added to the pane's environment.
export async function openTerminal({ command, env = {}, cols = 120, rows = 40, cwd } = {}) {
  const dir = tempDir('corvane-tty-');
  const socket = join(dir, 'tmux.sock');
  const tmux = async (...args) => {
    const result = await run('tmux', ['-u', '-S', socket, '-f', '/dev/null', ...args]);
    if (result.code !== 0) throw new Error(`tmux ${args[0]} failed: ${result.stderr.trim()}`);
    return result.stdout;
  };
  const paneEnv = { PS1: '$ ', HISTFILE: '/dev/null', LANG: 'C.UTF-8', TERM: 'xterm-256color', ...env };
  const program = command ?? ['bash', '--norc', '--noprofile'];
  const envArgs = Object.entries(paneEnv).flatMap(([name, value]) => ['-e', `${name}=${value}`]);
  // tmux gives a new session the PATH of its client whatever -e says: set it in the pane.
  const launch = env.PATH === undefined ? program : ['env', `PATH=${env.PATH}`, ...program];
  await tmux(
    'new-session', '-d', '-s', 'main', '-x', String(cols), '-y', String(rows),
    ...(cwd ? ['-c', cwd] : []), ...envArgs, '--', ...launch,
    ';', 'set-option', '-t', 'main', 'remain-on-exit', 'on',
    ';', 'set-option', '-t', 'main', 'history-limit', '10000',
  );
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    await run('tmux', ['-S', socket, 'kill-server']);
  };
  onCleanup(close);

  const term = {
    // Types the text exactly as given (no key names).
    async type(text) {
      await tmux('send-keys', '-t', 'main', '-l', '--', text);
    },
    async pressEnter() {
      await tmux('send-keys', '-t', 'main', 'Enter');
    },
    async ctrlC() {
      await tmux('send-keys', '-t', 'main', 'C-c');
    },
    async ctrlD() {
      await tmux('send-keys', '-t', 'main', 'C-d');
    },
    // The whole pane with its history, wrapped lines joined, without trailing blanks.
    async screen() {
      const text = await tmux('capture-pane', '-p', '-J', '-t', 'main', '-S', '-');
      return text.split('\n').map((line) => line.replace(/\s+$/u, '')).join('\n').replace(/\n+$/u, '');
    },
    // Waits until the screen matches; answers the match. Fails with the screen shown.
    async waitForText(pattern, { timeoutMs = 20000 } = {}) {
      const regex = typeof pattern === 'string' ? new RegExp(pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')) : pattern;
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const screen = await term.screen();
        const match = screen.match(regex);
        if (match) return match;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${regex} on the screen:\n${screen}`);
        await sleep(50);
      }
    },
    // For a shell pane: runs one command line and waits for it to end. Answers its exit
    // status and the lines it showed between the command line and the end.
    // A command may take minutes on a small, busy machine (remove stops every service):
    // its end is waited for far longer than a prompt.
    async command(line, { timeoutMs = 180000 } = {}) {
      const marker = `done-${process.pid}-${nextMarker++}`;
      // The typed line shows the printf format, never the finished marker.
      await term.type(`${line}; printf '[%s:%s]\\n' ${marker} "$?"`);
      await term.pressEnter();
      const done = new RegExp(`\\[${marker}:(\\d+)\\]`);
      const match = await term.waitForText(done, { timeoutMs });
      const lines = (await term.screen()).split('\n');
      const end = lines.findIndex((l) => done.test(l));
      const start = lines.findLastIndex((l, i) => i < end && l.includes(`${marker} "$?"`));
      return { status: Number(match[1]), output: lines.slice(start + 1, end).join('\n') };
    },
    close,
  };
  return term;
}

// A QR code as a terminal draws it (lines of the pane), scanned with zbarimg as a phone's
// camera would read it: light modules are drawn, two rows a line.
export async function scanScreenCode(lines) {
  const rows = [];
  lines.forEach((line, n) => {
    const chars = [...line];
    rows.push(chars.map((c) => c === '█' || c === '▀'));
    if (n + 1 < lines.length) rows.push(chars.map((c) => c === '█' || c === '▄'));
  });
  const scale = 4;
  const width = Math.max(...rows.map((r) => r.length)) * scale;
  const height = rows.length * scale;
  const pixels = Buffer.alloc(width * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) pixels[y * width + x] = rows[Math.floor(y / scale)][Math.floor(x / scale)] ? 255 : 0;
  }
  const file = join(tempDir(), 'screen.pgm');
  writeFileSync(file, Buffer.concat([Buffer.from(`P5\n${width} ${height}\n255\n`), pixels]));
  const scanned = await run('zbarimg', ['--quiet', '--raw', file]);
  assert.equal(scanned.code, 0, `zbarimg: ${scanned.stderr}`);
  return scanned.stdout.replace(/\n$/, '');
}


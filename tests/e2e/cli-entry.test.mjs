// The corvane entry: usage, version and unknown words, as a person sees them in a terminal
// and byte for byte on the program's streams.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { cleanupAll, corvaneBin, run, tempDir } from './lib/world.mjs';
import { openTerminal, quoteForShell } from './lib/terminal.mjs';

after(cleanupAll);

const usage =
  'Corvane 0.2.0: work on this computer from your phone.\n' +
  '\n' +
  'Usage:\n' +
  '  corvane setup     Set up this computer, step by step\n' +
  '  corvane pair      Show a QR code and let a phone in\n' +
  '  corvane status    The address, the services and the phones\n' +
  '  corvane doctor    Run every check again\n' +
  '  corvane remove    Remove Corvane from this computer\n';
const version = 'corvane 0.2.0\n';
const unknown = (word) => `Unknown command: ${word}\n\n${usage}`;

// Nothing here may touch the person's own folders.
function isolatedEnv() {
  const home = tempDir();
  return { ...process.env, HOME: home, CORVANE_DATA_DIR: `${home}/data`, XDG_CONFIG_HOME: `${home}/config` };
}

test('the entry answers each first word with its stream and status', async () => {
  const cases = [
    { args: [], stdout: usage, stderr: '', code: 0 },
    { args: ['-h'], stdout: usage, stderr: '', code: 0 },
    { args: ['--help'], stdout: usage, stderr: '', code: 0 },
    { args: ['help'], stdout: usage, stderr: '', code: 0 },
    { args: ['-V'], stdout: version, stderr: '', code: 0 },
    { args: ['--version'], stdout: version, stderr: '', code: 0 },
    { args: ['version'], stdout: version, stderr: '', code: 0 },
    { args: ['help', 'extra', 'words'], stdout: usage, stderr: '', code: 0 },
    { args: ['--version', 'setup'], stdout: version, stderr: '', code: 0 },
    { args: ['Help'], stdout: '', stderr: unknown('Help'), code: 2 },
    { args: [''], stdout: '', stderr: unknown(''), code: 2 },
    { args: ['--HELP'], stdout: '', stderr: unknown('--HELP'), code: 2 },
    { args: ['stat'], stdout: '', stderr: unknown('stat'), code: 2 },
    { args: ['setupx'], stdout: '', stderr: unknown('setupx'), code: 2 },
    { args: [' help'], stdout: '', stderr: unknown(' help'), code: 2 },
    { args: ['bogus', 'help'], stdout: '', stderr: unknown('bogus'), code: 2 },
  ];
  const env = isolatedEnv();
  for (const c of cases) {
    const result = await run(corvaneBin, c.args, { env });
    assert.deepEqual(
      { stdout: result.stdout, stderr: result.stderr, code: result.code },
      { stdout: c.stdout, stderr: c.stderr, code: c.code },
      `corvane ${JSON.stringify(c.args)}`,
    );
  }
});

test('in a terminal, usage and version go to standard output and unknown words to standard error', async () => {
  const term = await openTerminal({ env: isolatedEnv() });
  const bin = quoteForShell(corvaneBin);
  const usageOnScreen = usage.trimEnd();

  let shown = await term.command(bin);
  assert.equal(shown.status, 0);
  assert.equal(shown.output, usageOnScreen);

  shown = await term.command(`${bin} help 2>/dev/null`);
  assert.equal(shown.status, 0);
  assert.equal(shown.output, usageOnScreen);

  shown = await term.command(`${bin} --version 2>/dev/null`);
  assert.equal(shown.status, 0);
  assert.equal(shown.output, 'corvane 0.2.0');

  shown = await term.command(`${bin} Help extra 2>/dev/null`);
  assert.equal(shown.status, 2);
  assert.equal(shown.output, '');

  shown = await term.command(`${bin} Help extra >/dev/null`);
  assert.equal(shown.status, 2);
  assert.equal(shown.output, `Unknown command: Help\n\n${usageOnScreen}`);

  shown = await term.command(`${bin} ''`);
  assert.equal(shown.status, 2);
  assert.match(shown.output, /^Unknown command:\n\nCorvane 0\.2\.0: /);
});

// `corvane remove` in a real terminal with a real systemd user manager: nothing goes
// without a yes typed at the terminal, and a yes takes the data folder and the command
// link into it, leaving the person's own files.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cleanupAll, corvaneBin, run } from './lib/world.mjs';
import { startUserManager } from './lib/systemd.mjs';
import { openTerminal, quoteForShell } from './lib/terminal.mjs';

after(cleanupAll);

const explanation =
  'This removes Corvane from this computer: its services, its address, its sign-in and its folder. Your projects stay as they are.';
const question = 'Remove Corvane from this computer? [y/N]';

function setUp(sd, name) {
  const data = join(sd.root, name);
  mkdirSync(join(data, 'bin'), { recursive: true });
  writeFileSync(join(data, 'bin/corvane'), 'program');
  writeFileSync(join(data, 'state.json'), JSON.stringify({ steps_done: ['sign-in'] }));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': 'k' }), { mode: 0o600 });
  return data;
}

async function removeInTerminal(sd, data, answer) {
  const term = await openTerminal({ env: { ...sd.env, CORVANE_DATA_DIR: data, CORVANE_LABEL_PREFIX: 'test.corvane.remove' } });
  const done = term.command(`${quoteForShell(corvaneBin)} remove`);
  await term.waitForText(question);
  await term.type(answer);
  await term.pressEnter();
  return done;
}

test('anything but yes removes nothing', async () => {
  const sd = await startUserManager();
  for (const answer of ['', 'no', 'yes please']) {
    const data = setUp(sd, `data-${answer.length}`);
    const { status, output } = await removeInTerminal(sd, data, answer);
    assert.equal(status, 1, answer);
    assert.equal(output, `${explanation}\n${question} ${answer}`.trimEnd() + '\nNothing was removed.');
    assert.deepEqual(JSON.parse(readFileSync(join(data, 'state.json'), 'utf8')).steps_done, ['sign-in']);
    assert.ok(existsSync(join(data, 'secrets.json')));
  }

  // Without a terminal there is no yes, whatever standard input holds.
  const data = setUp(sd, 'data-no-tty');
  const result = await run('setsid', ['--wait', 'sh', '-c', `echo yes | ${quoteForShell(corvaneBin)} remove`], {
    env: { ...sd.env, CORVANE_DATA_DIR: data },
  });
  assert.equal(result.code, 1);
  assert.equal(result.stdout, `${explanation}\n${question} Nothing was removed.\n`);
  assert.ok(existsSync(join(data, 'state.json')));
});

test('yes removes the data folder and the command link into it, and nothing of the person', async () => {
  const sd = await startUserManager();
  const data = setUp(sd, 'data');
  const bin = join(sd.home, '.local/bin');
  mkdirSync(bin, { recursive: true });
  // Written with a doubled slash: still the data folder's copy.
  symlinkSync(`${data}//bin/corvane`, join(bin, 'corvane'));

  const { status, output } = await removeInTerminal(sd, data, 'Yes');
  assert.equal(status, 0, output);
  assert.match(output, /^Removed the /m);
  assert.ok(!existsSync(data), output);
  assert.throws(() => lstatSync(join(bin, 'corvane')), /ENOENT/);

  // A second run finds nothing left to take and still succeeds.
  const again = await removeInTerminal(sd, data, 'y');
  assert.equal(again.status, 0, again.output);
  assert.equal(again.output.split('\n').filter((l) => l.startsWith('Removed the ')).length, 4, again.output);

  // A command link elsewhere, or a program of the person's own, stays.
  const cases = [
    { make: (path) => symlinkSync('/usr/local/bin/corvane', path), kind: 'link elsewhere' },
    { make: (path) => writeFileSync(path, '#!/bin/sh\n'), kind: 'regular file' },
  ];
  for (const c of cases) {
    const other = setUp(sd, `data-${c.kind.replace(' ', '-')}`);
    c.make(join(bin, 'corvane'));
    const removed = await removeInTerminal(sd, other, 'y');
    assert.equal(removed.status, 0, removed.output);
    assert.ok(lstatSync(join(bin, 'corvane')), c.kind);
    await run('rm', ['-f', join(bin, 'corvane')]);
  }
});

// The screens' own logic: the install rows, the address rail, the awake step's verdict and
// the checks' marks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addressButton, stageIndexOf, stageRows } from '../src/components/address.js';
import { checkIcon } from '../src/components/checks.js';
import { everyRowUp } from '../src/logic/awake.js';
import { oneAtATime } from '../src/logic/phone.js';
import { applyInstallProgress, installRows } from '../src/components/install.js';

test('install progress turns a row to waiting, then ready; other parts change nothing', () => {
  let rows = installRows('linux', false);
  assert.ok(rows.every((row) => row.status === 'todo' && row.detail === ''));
  rows = applyInstallProgress(rows, { part: 'engine', message: 'Installing the engine' });
  assert.deepEqual(rows.at(-1), { key: 'engine', label: 'Engine', status: 'wait', detail: 'Installing the engine' });
  rows = applyInstallProgress(rows, { part: 'engine', message: 'Engine ready' });
  assert.equal(rows.at(-1).status, 'ok');
  const before = rows;
  rows = applyInstallProgress(rows, { part: 'git', message: 'Git for Windows ready' });
  assert.deepEqual(rows, before);
  assert.ok(installRows('linux', true).every((row) => row.status === 'ok'));
});

test('address stages advance with the reports', () => {
  const stages = ['Starting the engine', 'Starting the gate', 'Creating your address', 'Starting the connector', 'Testing from outside your network'];
  assert.equal(stageIndexOf(stages, 'Creating your address'), 2);
  // Only the exact text names a stage: another wording, an old-style object or nothing at all
  // leaves every row waiting.
  for (const report of ['Creating your address.', 'creating your address', { stage: 'register', text: 'Creating your address' }, null]) {
    assert.equal(stageIndexOf(stages, report), -1, JSON.stringify(report));
  }
  assert.deepEqual(stageRows(stages, 0, true)[0], { label: 'Starting the engine', status: 'wait' });
  const glyphs = (index, busy) => stageRows(stages, index, busy).map((row) => row.status).join(' ');
  assert.equal(glyphs(-1, false), 'todo todo todo todo todo');
  assert.equal(glyphs(2, true), 'ok ok wait todo todo');
  assert.equal(glyphs(2, false), 'ok ok todo todo todo');
  assert.equal(glyphs(5, false), 'ok ok ok ok ok');
  assert.equal(addressButton(stages, 0, true, ''), 'Working…');
  assert.equal(addressButton(stages, 5, false, ''), 'Check again');
  assert.equal(addressButton(stages, 2, false, 'No.'), 'Try again');
  assert.equal(addressButton(stages, -1, false, ''), 'Get my address');
});

test('the awake step is done when every row is up, whatever keep-awake says', () => {
  const up = { engine: true, connector: true, gate: true, login_item: true };
  const cases = [
    { name: 'all four up, keep-awake on', status: { ...up, keep_awake: true }, want: true },
    { name: 'all four up, keep-awake off', status: { ...up, keep_awake: false }, want: true },
    { name: 'the gate down', status: { ...up, gate: false, keep_awake: true }, want: false },
    { name: 'no login item', status: { ...up, login_item: false, keep_awake: true }, want: false },
    { name: 'a row missing from the answer', status: { engine: true, connector: true, gate: true, keep_awake: true }, want: false },
    { name: 'no answer yet', status: null, want: false },
  ];
  for (const { name, status, want } of cases) assert.equal(everyRowUp(status), want, name);
});

test('check rows: passed, optional and failed', () => {
  assert.deepEqual(checkIcon({ ok: true, optional: true }), { glyph: '✓', tone: 'ok' });
  assert.deepEqual(checkIcon({ ok: false, optional: true }), { glyph: '○', tone: 'optional' });
  assert.deepEqual(checkIcon({ ok: false, optional: false }), { glyph: '✕', tone: 'fail' });
});

test('codes are asked one at a time, and a call made meanwhile asks once more afterwards', async () => {
  // Each ask stays open until the test answers it; `log` records starts and answers.
  const log = [];
  const open = [];
  const ask = oneAtATime(() => {
    const n = log.filter((line) => line.startsWith('start')).length + 1;
    log.push(`start ${n}`);
    return new Promise((resolve) => open.push(() => (log.push(`answer ${n}`), resolve())));
  });
  const settle = () => new Promise((resolve) => setImmediate(resolve));

  const first = ask();
  // The screen opens and two requests arrive before the first answer.
  const second = ask();
  const third = ask();
  await settle();
  assert.deepEqual(log, ['start 1'], 'nothing runs beside the open ask');
  open.shift()();
  await settle();
  assert.deepEqual(log, ['start 1', 'answer 1', 'start 2'], 'the calls made meanwhile ask once, after the answer');
  open.shift()();
  await Promise.all([first, second, third]);
  assert.deepEqual(log, ['start 1', 'answer 1', 'start 2', 'answer 2'], 'every caller waits for the ask after its call');

  // With nothing running, a call asks at once, and a failing ask lets the next call run.
  const failing = oneAtATime(async () => {
    log.push('fail');
    throw new Error('no gate');
  });
  await assert.rejects(failing());
  await assert.rejects(failing());
  assert.deepEqual(log.slice(-2), ['fail', 'fail']);
});

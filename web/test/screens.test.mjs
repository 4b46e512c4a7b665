// The screens' own logic: the address rail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addressButton, stageIndexOf, stageRows } from '../src/components/address.js';

test('address stages advance with the reports', () => {
  assert.equal(stageIndexOf('register'), 2);
  assert.equal(stageIndexOf('something-else'), -1);
  // The sentence is for people: a reworded one leaves the rail where it is.
  assert.equal(stageIndexOf('Creating your address'), -1);
  const glyphs = (index, busy) => stageRows(index, busy).map((row) => row.status).join(' ');
  assert.equal(glyphs(-1, false), 'todo todo todo todo todo');
  assert.equal(glyphs(2, true), 'ok ok wait todo todo');
  assert.equal(glyphs(2, false), 'ok ok todo todo todo');
  assert.equal(glyphs(5, false), 'ok ok ok ok ok');
  assert.equal(addressButton(0, true, ''), 'Working…');
  assert.equal(addressButton(5, false, ''), 'Check again');
  assert.equal(addressButton(2, false, 'No.'), 'Try again');
  assert.equal(addressButton(-1, false, ''), 'Get my address');
});

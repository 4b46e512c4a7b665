import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PairingQueue } from '../src/logic/pairing.js';

const ana = { id: '00112233aabbccdd', name: 'Ana’s iPhone', requested_at: 1 };
const bo = { id: 'ffeeddccbbaa9988', name: 'Bo', requested_at: 2 };

test('one id is queued once, from events and from the gate status alike', () => {
  const pairing = new PairingQueue();
  pairing.add(ana);
  pairing.add({ ...ana, name: 'renamed' });
  pairing.merge({ pending: [ana, bo] });
  pairing.merge({ pending: [bo] });
  pairing.merge({});
  pairing.add(null);
  pairing.add({ name: 'no id' });
  assert.deepEqual(pairing.queue.map((entry) => entry.name), ['Ana’s iPhone', 'Bo']);
  assert.equal(pairing.first.id, ana.id);
});

test('deciding takes the first request; a decided id may come again', async () => {
  const calls = [];
  const decide = async (id, allow) => calls.push([id, allow]);
  const pairing = new PairingQueue();
  pairing.add(ana);
  pairing.add(bo);
  await pairing.decide(true, decide);
  assert.equal(pairing.first.id, bo.id);
  pairing.add(ana);
  await pairing.decide(false, decide);
  assert.equal(pairing.first.id, ana.id);
  await pairing.decide(true, decide);
  await pairing.decide(true, decide);
  assert.deepEqual(calls, [[ana.id, true], [bo.id, false], [ana.id, true]]);
  assert.equal(pairing.first, null);
});

test('a failed decision drops the request and keeps its sentence for the next one', async () => {
  const pairing = new PairingQueue();
  pairing.add(ana);
  pairing.add(bo);
  const seen = [];
  await pairing.decide(true, async () => {
    seen.push(pairing.busy);
    throw "Corvane's gate isn't running. Use Run all checks to fix it.";
  });
  assert.deepEqual(seen, [true]);
  assert.equal(pairing.busy, false);
  assert.equal(pairing.first.id, bo.id);
  assert.equal(pairing.error, "Corvane's gate isn't running. Use Run all checks to fix it.");
  await pairing.decide(true, async () => {});
  assert.equal(pairing.error, '');
  await pairing.decide(true, async () => Promise.reject(undefined));
  assert.equal(pairing.error, '');
  pairing.add(ana);
  await pairing.decide(true, async () => Promise.reject(undefined));
  assert.equal(pairing.error, 'Something went wrong. Try again.');
});

test('a failed consent with no other request waiting keeps its card until it is dismissed', async () => {
  const refused = 'The gate answered with an error (500 Internal Server Error).';
  const failing = async () => Promise.reject(refused);
  const pairing = new PairingQueue();
  pairing.add(ana);
  await pairing.decide(true, failing);
  assert.equal(pairing.first, null);
  assert.equal(pairing.shown.id, ana.id);
  assert.equal(pairing.error, refused);
  await pairing.decide(true, async () => assert.fail('nothing is left to decide'));
  pairing.dismiss();
  assert.equal(pairing.shown, null);
  assert.equal(pairing.error, '');

  // A request that arrives meanwhile takes the card over, and the sentence stays on it.
  pairing.add(ana);
  await pairing.decide(true, failing);
  pairing.add(bo);
  assert.equal(pairing.shown.id, bo.id);
  assert.equal(pairing.error, refused);
  // A decision that succeeds leaves no card behind.
  await pairing.decide(true, async () => {});
  assert.equal(pairing.shown, null);
  assert.equal(pairing.error, '');
});

test('a failed decision for the last request: a consent keeps its card, a refusal closes it', async () => {
  const refused = 'The gate answered with an error (404 Not Found).';
  const cases = [
    { name: 'a failed consent stays on its own card', allow: true, card: ana.id },
    { name: 'a failed refusal closes the card', allow: false, card: null },
  ];
  for (const { name, allow, card } of cases) {
    const pairing = new PairingQueue();
    pairing.add(ana);
    await pairing.decide(allow, async () => Promise.reject(refused));
    assert.equal(pairing.first, null, name);
    assert.equal(pairing.shown?.id ?? null, card, name);
    // Either way the sentence shows with the next request until that one is decided.
    pairing.add(bo);
    assert.equal(pairing.shown.id, bo.id, name);
    assert.equal(pairing.error, refused, name);
    await pairing.decide(false, async () => {});
    assert.equal(pairing.shown, null, name);
    assert.equal(pairing.error, '', name);
  }
});

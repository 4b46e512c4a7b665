import { test } from 'node:test';
import assert from 'node:assert/strict';
import { counterText, currentStep, osNoun, railItems, stepStatus, stepsFor } from '../src/logic/steps.js';

const ALL = ['sign-in', 'check', 'install', 'agent', 'projects', 'address', 'screen', 'awake', 'phone'];

test('stepsFor keeps nine steps and names the computer per system', () => {
  const cases = [
    { os: 'macos', noun: 'Mac', title: 'Check this Mac', why: 'A quick look that this Mac can run everything.', later: undefined },
    { os: 'windows', noun: 'PC', title: 'Check this PC', why: 'A quick look that this PC can run everything.', later: true },
    { os: 'linux', noun: 'computer', title: 'Check this computer', why: 'A quick look that this computer can run everything.', later: true },
  ];
  for (const { os, noun, title, why, later } of cases) {
    const steps = stepsFor(os);
    assert.deepEqual(steps.map((step) => step.id), ALL, os);
    assert.equal(osNoun(os), noun);
    const check = steps.find((step) => step.id === 'check');
    assert.equal(check.title, title);
    assert.equal(check.why, why);
    const screen = steps.find((step) => step.id === 'screen');
    assert.equal(screen.optional, true);
    assert.equal(screen.later, later, os);
  }
  // The table itself is never changed by a copy.
  stepsFor('linux')[0].title = 'x';
  assert.equal(stepsFor('macos')[0].title, 'Sign in');
});

test('currentStep follows steps_done, the signed-out flag and later steps', () => {
  const linux = stepsFor('linux');
  const mac = stepsFor('macos');
  const cases = [
    { name: 'nothing done starts at sign-in', done: [], signedOut: false, steps: linux, want: 'sign-in' },
    { name: 'everything done falls back to phone', done: ALL, signedOut: false, steps: mac, want: 'phone' },
    { name: 'signed out goes back to sign-in whatever is done', done: ALL, signedOut: true, steps: linux, want: 'sign-in' },
    { name: 'on Linux the screen step is skipped over', done: ALL.slice(0, 6), signedOut: false, steps: linux, want: 'awake' },
    { name: 'on macOS the screen step is current after the address', done: ALL.slice(0, 6), signedOut: false, steps: mac, want: 'screen' },
    { name: 'a skipped screen counts as done', done: [...ALL.slice(0, 6), 'screen-skipped'], signedOut: false, steps: mac, want: 'awake' },
    { name: 'steps done out of order pick the first gap', done: ['check', 'install'], signedOut: false, steps: linux, want: 'sign-in' },
    { name: 'with every Linux step but the screen done, phone', done: ALL.filter((id) => id !== 'screen'), signedOut: false, steps: linux, want: 'phone' },
  ];
  for (const { name, done, signedOut, steps, want } of cases) {
    assert.equal(currentStep(done, signedOut, steps), want, name);
  }
});

test('stepStatus marks the rail: later, now, done, todo', () => {
  const linux = stepsFor('linux');
  const mac = stepsFor('macos');
  const cases = [
    { name: 'an empty list makes sign-in now', id: 'sign-in', done: [], current: 'sign-in', steps: linux, want: 'now' },
    { name: 'an empty list leaves the rest todo', id: 'check', done: [], current: 'sign-in', steps: linux, want: 'todo' },
    { name: 'a done step that is not current', id: 'sign-in', done: ['sign-in'], current: 'check', steps: linux, want: 'done' },
    { name: 'a done step that is current is now', id: 'phone', done: ALL, current: 'phone', steps: mac, want: 'now' },
    { name: 'the later screen step stays later', id: 'screen', done: [], current: 'sign-in', steps: linux, want: 'later' },
    { name: 'only a -skipped record is todo in the rail', id: 'screen', done: ['screen-skipped'], current: 'awake', steps: mac, want: 'todo' },
    { name: 'signed out: the done sign-in is now', id: 'sign-in', done: ALL, current: 'sign-in', steps: linux, want: 'now' },
  ];
  for (const { name, id, done, current, steps, want } of cases) {
    assert.equal(stepStatus(id, done, current, steps), want, name);
  }
});

test('rail items enable done and current steps, tag optional and later ones', () => {
  const items = railItems(stepsFor('linux'), ['sign-in', 'check'], 'install', 'check');
  const byId = Object.fromEntries(items.map((item) => [item.id, item]));
  assert.equal(byId['sign-in'].disabled, false);
  assert.equal(byId.check.opened, true);
  assert.equal(byId.check.finished, true);
  assert.equal(byId.install.disabled, false);
  assert.equal(byId.agent.disabled, true);
  assert.equal(byId.screen.tag, 'next update');
  assert.equal(byId.screen.disabled, true);
  assert.equal(railItems(stepsFor('macos'), [], 'sign-in', null).find((item) => item.id === 'screen').tag, 'optional');
  assert.equal(counterText(stepsFor('linux'), 'sign-in'), 'Step 1 of 9');
  assert.equal(counterText(stepsFor('linux'), 'phone'), 'Step 9 of 9');
});

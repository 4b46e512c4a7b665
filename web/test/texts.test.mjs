import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText } from '../src/logic/errors.js';
import {
  batteryNote,
  installNote,
  keepAwakeLabel,
  pairingText,
  pairingTitle,
  projectsCount,
  shortPath,
  stillRedNote,
} from '../src/logic/texts.js';
import { installRows } from '../src/components/install.js';
import { codeExpired, codeNote, connectedPhones, minutesLeft } from '../src/logic/phone.js';

test('errorText shows sentences unchanged and never a blank', () => {
  const cases = [
    { name: 'a sentence', value: "Get this computer's address first.", want: "Get this computer's address first." },
    { name: 'an Error', value: new Error('The window is gone.'), want: 'The window is gone.' },
    { name: 'an Error without text', value: new Error(''), want: 'Something went wrong. Try again.' },
    { name: 'a plain object', value: { message: 'not an error' }, want: 'Something went wrong. Try again.' },
    { name: 'undefined', value: undefined, want: 'Something went wrong. Try again.' },
    { name: 'null', value: null, want: 'Something went wrong. Try again.' },
    { name: 'an empty string', value: '', want: 'Something went wrong. Try again.' },
  ];
  for (const { name, value, want } of cases) assert.equal(errorText(value), want, name);
});

test('paths show "~" only for a macOS home folder', () => {
  const cases = [
    ['/Users/ana/Code', '~/Code'],
    ['/Users/ana', '~'],
    ['/Users/', '/Users/'],
    ['/home/ana/Code', '/home/ana/Code'],
    ['/Usersx/ana/Code', '/Usersx/ana/Code'],
    ['relative/Users/ana', 'relative/Users/ana'],
  ];
  for (const [path, want] of cases) assert.equal(shortPath(path), want, path);
});

test('project counts and minutes left take their plurals', () => {
  assert.equal(projectsCount(0), '0 projects with git');
  assert.equal(projectsCount(1), '1 project with git');
  assert.equal(projectsCount(12), '12 projects with git');

  const now = 1_800_000_000;
  const cases = [
    { name: '90 s ahead counts 2 minutes', expires: now + 90, minutes: 2, note: ' · works once, for 2 more minutes', expired: false },
    { name: '30 s ahead counts 1 minute', expires: now + 30, minutes: 1, note: ' · works once, for 1 more minute', expired: false },
    { name: 'exactly one minute', expires: now + 60, minutes: 1, note: ' · works once, for 1 more minute', expired: false },
    { name: 'at the expiry', expires: now, minutes: 0, note: ' · works once, for 0 more minutes', expired: true },
    { name: 'long past', expires: now - 500, minutes: 0, note: ' · works once, for 0 more minutes', expired: true },
  ];
  for (const { name, expires, minutes, note, expired } of cases) {
    const code = { code: 'ABCD-EFGH', expires_at: expires };
    assert.equal(minutesLeft(code, now), minutes, name);
    assert.equal(codeNote(minutesLeft(code, now)), note, name);
    assert.equal(codeExpired(code, now), expired, name);
  }
  assert.equal(minutesLeft(null, now), 0);
  assert.equal(codeExpired(null, now), false);
});

test('only phones that were seen count as connected', () => {
  const phones = [
    { id: 'a', name: 'Ana', added_at: 1, last_seen: null },
    { id: 'b', name: 'Bo', added_at: 1, last_seen: 5 },
    { id: 'c', name: 'Cy', added_at: 1, last_seen: 0 },
  ];
  assert.deepEqual(connectedPhones(phones).map((phone) => phone.id), ['b', 'c']);
  assert.deepEqual(connectedPhones(undefined), []);
});

test('texts follow the system', () => {
  const cases = [
    {
      os: 'linux',
      install: 'Everything goes into the .local/share/corvane folder in your home folder. No admin password, no Terminal. It takes a few minutes on the first run.',
      parts: ['node', 'connector', 'engine'],
      keep: "Keep this computer awake while it's plugged in",
      battery: 'On battery your computer sleeps as usual.',
      red: 'If something stays red, open Run all checks from the tray icon to fix it.',
      title: '” to use this computer?',
      text: 'It will be able to run the coding agent and read and change your projects.',
    },
    {
      os: 'windows',
      install: "Everything goes into this PC's local app data folder. No admin password, no Terminal. It takes a few minutes on the first run.",
      parts: ['node', 'connector', 'git', 'engine'],
      keep: "Keep this PC awake while it's plugged in",
      battery: "On battery your PC sleeps as usual. Closing a laptop's lid follows its own power setting in Windows.",
      red: 'If something stays red, open Run all checks from the tray icon to fix it.',
      title: '” to use this PC?',
      text: 'It will be able to run the coding agent and read and change your projects.',
    },
    {
      os: 'macos',
      install: "Everything goes into this Mac's Application Support folder. No admin password, no Terminal. It takes a few minutes on the first run.",
      parts: ['node', 'connector', 'engine'],
      keep: "Keep this Mac awake while it's plugged in",
      battery: 'On battery your Mac sleeps as usual. Closing the lid still puts a MacBook to sleep unless an external display is connected.',
      red: 'If something stays red, open Run all checks from the menu bar to fix it.',
      title: '” to use this Mac?',
      text: 'It will be able to run the coding agent and read and change your projects, and see your screen if Screen Sharing is on.',
    },
  ];
  for (const c of cases) {
    assert.equal(installNote(c.os), c.install, c.os);
    assert.deepEqual(installRows(c.os, false).map((row) => row.key), c.parts, c.os);
    assert.equal(keepAwakeLabel(c.os), c.keep);
    assert.equal(batteryNote(c.os), c.battery);
    assert.equal(stillRedNote(c.os), c.red);
    assert.equal(pairingTitle(c.os).before, 'Allow “');
    assert.equal(pairingTitle(c.os).after, c.title);
    assert.equal(pairingText(c.os), c.text);
  }
});

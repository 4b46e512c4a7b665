// The setup page in Chromium against a stand-in bridge: every screen, its buttons, the
// events it shows and the sentences it shows unchanged. Each case saves its screenshots.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { buildPage, launch, openPage, shoot, shootHere } from './lib/page-harness.mjs';

const ALL = ['sign-in', 'check', 'install', 'agent', 'projects', 'address', 'screen', 'awake', 'phone'];
const LINUX_DONE = ALL.filter((id) => id !== 'screen');
const NOW = Date.UTC(2026, 11, 14, 12, 0, 0);
const NOW_S = NOW / 1000;

function state(steps = [], extra = {}) {
  return {
    email: steps.length ? 'ana@example.com' : null,
    handle: steps.length ? 'ana' : null,
    device_id: null,
    steps_done: steps,
    projects_dir: null,
    computer_id: null,
    hostname: null,
    engine_port: null,
    gate_port: null,
    ...extra,
  };
}

const upTo = (id) => ALL.slice(0, ALL.indexOf(id)).filter((step) => step !== 'screen');
const ok = (value = null) => ({ value });
const fail = (error) => ({ error });
const hold = (name) => ({ hold: name });

// A QR picture in the desktop program's form.
function qrSvg() {
  let d = '';
  for (let row = 0; row < 25; row++) {
    for (let column = 0; column < 25; column++) {
      const finder = (r, c) => r < 7 && c < 7 && (r === 0 || r === 6 || c === 0 || c === 6 || (r > 1 && r < 5 && c > 1 && c < 5));
      const dark =
        finder(row, column) || finder(row, 24 - column) || finder(24 - row, column) || (row > 8 && column > 8 && (row * 7 + column * 13) % 3 === 0);
      if (dark) d += `M${(column + 4) * 7} ${(row + 4) * 7}h7v7H${(column + 4) * 7}V${(row + 4) * 7}`;
    }
  }
  return (
    '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="231" height="231" ' +
    `viewBox="0 0 231 231" shape-rendering="crispEdges"><rect x="0" y="0" width="231" height="231" fill="#fff"/><path fill="#000" d="${d}"/></svg>`
  );
}

function base(os, current, extra = {}) {
  return {
    system_os: [ok(os)],
    state_get: [ok(state(current === 'sign-in' ? [] : upTo(current), extra))],
    signed_out: [ok(false)],
    open_help: [ok()],
  };
}

const text = (page, selector) => page.locator(selector).innerText();
const squash = (value) => value.replace(/\s+/g, ' ').trim();

async function railOf(page) {
  return page.$$eval('.steps .step', (buttons) =>
    buttons.map((button) => ({
      id: button.dataset.step,
      title: button.querySelector('.title').textContent,
      tag: button.querySelector('.tag')?.textContent ?? '',
      status: ['later', 'now', 'done', 'todo'].find((status) => button.classList.contains(status)),
      disabled: button.disabled,
    })),
  );
}

async function heading(page) {
  return {
    counter: await text(page, '.counter'),
    title: squash(await page.locator('h1').evaluate((h) => h.firstChild.textContent)),
    why: await text(page, '.why'),
  };
}

// The Phone step with a pairing request waiting at start and the answers to its decisions.
function pairingAnswers(pending, decisions) {
  return {
    ...base('linux', 'phone', { computer_id: 'c1', hostname: 'ana-laptop.corvane.app' }),
    phone_code: [hold('code')],
    gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [pending] })],
    pairing_decide: decisions,
  };
}

const cases = [
  {
    name: 'a fresh computer opens at sign-in and signs in by an e-mailed code',
    shot: 'sign-in-code',
    answers: {
      ...base('linux', 'sign-in'),
      state_get: [ok(state()), ok(state(['sign-in']))],
      sign_in_send_code: [ok()],
      sign_in_verify: [hold('verify')],
      checks_run: [hold('checks')],
    },
    async run({ page, bridge }) {
      assert.deepEqual(await heading(page), {
        counter: 'Step 1 of 9',
        title: 'Sign in',
        why: 'Your account links this computer to your phone.',
      });
      const rail = await railOf(page);
      assert.deepEqual(rail.map((item) => item.title), [
        'Sign in', 'Check this computer', 'Install', 'Agent sign-in', 'Projects folder', 'Your address', 'Remote screen', 'Stay reachable', 'Connect your phone',
      ]);
      assert.deepEqual(rail.find((item) => item.id === 'screen'), { id: 'screen', title: 'Remote screen', tag: 'next update', status: 'later', disabled: true });
      assert.ok(rail.filter((item) => item.id !== 'sign-in').every((item) => item.disabled));
      assert.equal(await page.locator('.signed-in').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Run all checks' }).count(), 0);

      const send = page.getByRole('button', { name: 'Email me a code' });
      assert.equal(await send.isDisabled(), true);
      assert.equal(await page.locator('input[type=email]').evaluate((input) => input === document.activeElement), true);
      assert.equal(squash(await text(page, '.note')), "We'll email you a 6-digit code. No password needed.");
      await page.fill('input[type=email]', ' ana@example.com ');
      await send.click();
      await page.getByText('The code we sent to ana@example.com').waitFor();
      const signIn = page.locator('.actions').getByRole('button', { name: 'Sign in', exact: true });
      await page.fill('input.code', '12345');
      assert.equal(await signIn.isDisabled(), true);
      await page.locator('input.code').pressSequentially('678');
      assert.equal(await page.inputValue('input.code'), '123456');
      assert.equal(await signIn.isDisabled(), false);
      await page.locator('input.code').press('Enter');
      await page.getByRole('button', { name: 'Signing in…' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Send a new code' }).isDisabled(), true);
      const shot = await shoot(page, 'sign-in-busy');
      await bridge.release('verify', ok('ana'));
      await page.getByText('Checking this computer…').waitFor();
      const calls = await bridge.calls();
      assert.deepEqual(calls.filter((call) => call.command.startsWith('sign_in')), [
        { command: 'sign_in_send_code', args: { email: 'ana@example.com' } },
        { command: 'sign_in_verify', args: { email: 'ana@example.com', code: '123456' } },
      ]);
      assert.equal(await text(page, '.counter'), 'Step 2 of 9');
      assert.equal(await text(page, '.signed-in'), 'Signed in as ana@example.com');
      // The page's own three faces, not fallbacks.
      const faces = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family.replace(/"/g, '')).sort();
      });
      assert.deepEqual(faces, ['Bricolage Grotesque', 'IBM Plex Mono', 'IBM Plex Sans']);
      return shot;
    },
  },
  {
    name: 'a failed send shows its sentence unchanged and keeps the form',
    shot: 'sign-in-failed',
    answers: { ...base('linux', 'sign-in'), sign_in_send_code: [fail('Too many requests. Wait a few minutes and try again.')] },
    async run({ page }) {
      await page.fill('input[type=email]', 'ana@example.com');
      await page.getByRole('button', { name: 'Email me a code' }).click();
      assert.equal(await text(page, '.error'), 'Too many requests. Wait a few minutes and try again.');
      assert.equal(await page.inputValue('input[type=email]'), 'ana@example.com');
    },
  },
  {
    name: 'a signed-out computer goes back to sign-in with the notice and the stored address',
    shot: 'signed-out',
    answers: { ...base('linux', 'sign-in'), state_get: [ok(state(LINUX_DONE, { computer_id: 'c1' }))], signed_out: [ok(true)], gate_status: [ok({ pending: [] })] },
    async run({ page }) {
      assert.equal(await text(page, '.counter'), 'Step 1 of 9');
      const notice = "This computer's sign-in was removed. Sign in again; it keeps its address and your phones.";
      assert.equal(await text(page, '.pane > .error'), notice);
      assert.equal(await page.inputValue('input[type=email]'), 'ana@example.com');
      const shot = await shoot(page, 'signed-out');
      await page.locator('[data-step=install]').click();
      assert.equal(await page.getByText(notice).count(), 0);
      return shot;
    },
  },
  {
    name: 'signed in already: the summary continues without a command',
    shot: 'sign-in-summary',
    answers: { ...base('linux', 'check'), checks_run: [hold('checks')] },
    async run({ page, bridge }) {
      await page.locator('[data-step="sign-in"]').click();
      assert.equal(squash(await text(page, '.row')), '✓ Signed in as ana@example.com');
      const shot = await shoot(page, 'sign-in-summary');
      await page.getByRole('button', { name: 'Use another email' }).click();
      assert.equal(await page.inputValue('input[type=email]'), 'ana@example.com');
      await page.locator('[data-step=check]').click();
      await page.locator('[data-step="sign-in"]').click();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByText('Checking this computer…').waitFor();
      assert.deepEqual((await bridge.commands()).filter((c) => c !== 'checks_run'), ['system_os', 'state_get', 'signed_out', 'state_get', 'signed_out']);
      return shot;
    },
  },
  {
    name: 'the check screen waits, shows failing rows with "!" and continues only when all pass',
    shot: 'check',
    answers: {
      ...base('linux', 'check'),
      checks_run: [
        hold('checks'),
        ok([
          { id: 'linux', label: 'Linux', ok: true, detail: 'Debian 12' },
          { id: 'disk', label: 'Free space', ok: true, detail: '41 GB free' },
        ]),
      ],
    },
    async run({ page, bridge }) {
      const waiting = page.locator('.row.wait');
      assert.equal(squash(await waiting.innerText()), '◌ Checking this computer…');
      // The spinner turns unless the system asks for less motion.
      const turning = () => waiting.locator('.icon').evaluate((icon) => getComputedStyle(icon).animationName);
      assert.equal(await turning(), 'none');
      await page.emulateMedia({ reducedMotion: 'no-preference' });
      assert.equal(await turning(), 'spin');
      await page.emulateMedia({ reducedMotion: 'reduce' });
      assert.equal(await page.getByRole('button', { name: 'Check again' }).isDisabled(), true);
      await bridge.release('checks', ok([
        { id: 'linux', label: 'Linux', ok: true, detail: 'Debian 12' },
        { id: 'disk', label: 'Free space', ok: false, detail: 'Free at least 3 GB in your home folder.' },
      ]));
      await page.locator('.row.fail').waitFor();
      assert.equal(squash(await page.locator('.row.fail').innerText()), '! Free space Free at least 3 GB in your home folder.');
      assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
      const shot = await shoot(page, 'check-failing');
      await page.getByRole('button', { name: 'Check again' }).click();
      await page.locator('.row.fail').waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), false);
      return shot;
    },
  },
  {
    name: 'a check answer without rows keeps Continue disabled',
    answers: { ...base('linux', 'check'), checks_run: [ok([])] },
    async run({ page, bridge }) {
      await page.getByRole('button', { name: 'Check again' }).waitFor();
      await page.waitForFunction(() => !document.querySelector('.row.wait'));
      assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
      assert.deepEqual((await bridge.commands()).at(-1), 'checks_run');
    },
  },
  {
    name: 'install shows the progress events in order and the parts of this system only',
    shot: 'install',
    answers: { ...base('linux', 'install'), parts_install: [hold('install')], state_get: [ok(state(upTo('install'))), ok(state(upTo('agent')))], agent_status: [hold('agent')] },
    async run({ page, bridge }) {
      const rows = () => page.$$eval('.row', (items) => items.map((item) => item.innerText.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(await rows(), ['○ Node runtime', '○ Connector', '○ Engine']);
      assert.equal(
        squash(await text(page, '.note')),
        'Everything goes into the .local/share/corvane folder in your home folder. No admin password, no Terminal. It takes a few minutes on the first run.',
      );
      assert.equal(await page.getByRole('button', { name: 'Reinstall' }).count(), 0);
      await page.locator('.actions').getByRole('button', { name: 'Install', exact: true }).click();
      assert.equal(await page.getByRole('button', { name: 'Installing…' }).isDisabled(), true);
      await bridge.emit('install-progress', { part: 'node', message: 'Downloading Node' });
      await bridge.emit('install-progress', { part: 'node', message: 'Node ready' });
      await bridge.emit('install-progress', { part: 'connector', message: 'Downloading the connector' });
      await bridge.emit('install-progress', { part: 'git', message: 'Downloading Git for Windows' });
      assert.deepEqual(await rows(), ['✓ Node runtime Node ready', '◌ Connector Downloading the connector', '○ Engine']);
      await bridge.emit('install-progress', { part: 'connector', message: 'Connector ready' });
      await bridge.emit('install-progress', { part: 'engine', message: 'Installing the engine' });
      const shot = await shoot(page, 'install-running');
      await bridge.emit('install-progress', { part: 'engine', message: 'Engine ready' });
      assert.deepEqual(await rows(), ['✓ Node runtime Node ready', '✓ Connector Connector ready', '✓ Engine Engine ready']);
      await bridge.release('install', ok());
      await page.waitForFunction(() => document.querySelector('.counter')?.textContent === 'Step 4 of 9');
      return shot;
    },
  },
  {
    name: 'a failed install shows the sentence and keeps the rows where the events left them',
    shot: 'install-failed',
    answers: { ...base('linux', 'install'), parts_install: [hold('install')] },
    async run({ page, bridge }) {
      await page.locator('.actions').getByRole('button', { name: 'Install', exact: true }).click();
      await bridge.emit('install-progress', { part: 'node', message: 'Downloading Node' });
      await bridge.release('install', fail("Couldn't download Node. Check your internet connection and try again."));
      await page.locator('.error').waitFor();
      assert.equal(await text(page, '.error'), "Couldn't download Node. Check your internet connection and try again.");
      assert.equal(squash(await page.locator('.row').first().innerText()), '◌ Node runtime Downloading Node');
      assert.equal(await page.locator('.actions').getByRole('button', { name: 'Install', exact: true }).isDisabled(), false);
    },
  },
  {
    name: 'install opened again shows every part ready, Reinstall and Continue',
    shot: 'install-done',
    answers: { ...base('linux', 'agent'), agent_status: [hold('agent')], parts_install: [hold('install')] },
    async run({ page, bridge }) {
      await page.locator('[data-step=install]').click();
      assert.deepEqual(await page.$$eval('.row .icon', (icons) => icons.map((icon) => icon.textContent)), ['✓', '✓', '✓']);
      const shot = await shoot(page, 'install-done');
      await page.getByRole('button', { name: 'Reinstall' }).click();
      assert.equal(await page.getByRole('button', { name: 'Reinstall' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Installing…' }).isDisabled(), true);
      assert.equal((await bridge.commands()).at(-1), 'parts_install');
      return shot;
    },
  },
  {
    name: 'the agent screen installs, takes a key and tests',
    shot: 'agent',
    answers: {
      ...base('linux', 'agent'),
      agent_status: [
        ok({ installed: false, path: null, has_key: false }),
        ok({ installed: true, path: '/home/ana/.local/bin/claude', has_key: false }),
        ok({ installed: true, path: '/home/ana/.local/bin/claude', has_key: true }),
      ],
      agent_install: [ok()],
      agent_save_key: [ok()],
      agent_test: [hold('test')],
    },
    async run({ page, bridge }) {
      await page.locator('.row').first().waitFor();
      assert.equal(squash(await page.locator('.row').first().innerText()), '○ Coding agent installed Not on this computer yet');
      assert.equal(squash(await page.locator('.row').nth(1).innerText()), '○ Signed in and answering We ask it a one-word question to check.');
      await page.getByRole('button', { name: 'Install the coding agent' }).click();
      await page.getByText('/home/ana/.local/bin/claude').waitFor();
      assert.equal(
        squash(await text(page, '.screen > .note')),
        'If you already use the coding agent on this computer, just test it. Otherwise sign in with it once, or use your own API key.',
      );
      await page.getByRole('button', { name: 'Use an API key instead' }).click();
      assert.equal(squash(await text(page, '.field span')), 'API key');
      await page.fill('input[type=password]', ' sk-test ');
      await page.getByRole('button', { name: 'Test the coding agent' }).click();
      await page.getByText('Asking the coding agent to answer…').waitFor();
      assert.equal(await page.locator('.row.waiting').count(), 1);
      assert.equal(await page.getByRole('button', { name: 'Test the coding agent' }).isDisabled(), true);
      const shot = await shoot(page, 'agent-testing');
      await bridge.release('test', ok());
      await page.getByText('It answered a test question.').waitFor();
      const calls = (await bridge.calls()).filter((call) => call.command.startsWith('agent'));
      assert.deepEqual(calls.map((call) => call.command), ['agent_status', 'agent_install', 'agent_status', 'agent_save_key', 'agent_test', 'agent_status']);
      assert.deepEqual(calls[3].args, { key: ' sk-test ' });
      await page.getByRole('button', { name: 'Change' }).click();
      assert.equal(await page.getByRole('button', { name: 'Test the coding agent' }).isDisabled(), false);
      return shot;
    },
  },
  {
    name: 'a saved agent key opens the key field and an empty field saves nothing',
    shot: 'agent-key',
    answers: {
      ...base('linux', 'agent'),
      agent_status: [ok({ installed: true, path: '/usr/local/bin/claude', has_key: true })],
      agent_test: [fail('Invalid API key · Fix external API key')],
    },
    async run({ page, bridge }) {
      await page.locator('input[type=password]').waitFor();
      assert.equal(squash(await text(page, '.field span')), 'API key (one is saved; paste a new one to replace it)');
      await page.getByRole('button', { name: 'Test the coding agent' }).click();
      await page.locator('.error').waitFor();
      assert.equal(await text(page, '.error'), 'Invalid API key · Fix external API key');
      assert.ok(!(await bridge.commands()).includes('agent_save_key'));
    },
  },
  {
    name: 'projects lists the candidates with their counts and chooses one',
    shot: 'projects',
    answers: {
      ...base('linux', 'projects', { projects_dir: '/home/ana/Projects' }),
      projects_candidates: [ok([
        { path: '/home/ana/Code', repos: 1, protected: false },
        { path: '/home/ana/Projects', repos: 0, protected: false },
      ])],
      projects_choose: [ok({ path: '/home/ana/Code', repos: 1, protected: false })],
      address_get: [hold('address')],
    },
    async run({ page, bridge }) {
      await page.locator('.folder').first().waitFor();
      assert.deepEqual(await page.$$eval('.folder', (items) => items.map((item) => item.innerText.replace(/\s+/g, ' '))), [
        '/home/ana/Code 1 project with git',
        '/home/ana/Projects 0 projects with git',
      ]);
      assert.equal(squash(await text(page, '.note')), 'Now using /home/ana/Projects. Pick again to change it.');
      assert.equal(await page.getByRole('button', { name: 'Continue' }).count(), 1);
      const shot = await shoot(page, 'projects');
      await page.locator('.folder').first().click();
      await page.waitForFunction(() => document.querySelector('.counter')?.textContent === 'Step 5 of 9');
      assert.deepEqual((await bridge.calls()).find((call) => call.command === 'projects_choose').args, { path: '/home/ana/Code' });
      return shot;
    },
  },
  {
    name: 'projects: the folder picker, a protected answer and a refused folder',
    shot: 'projects-picker',
    folder: '/Users/ana/Documents/work',
    answers: {
      ...base('linux', 'projects'),
      projects_candidates: [fail('path contains invalid UTF-8 characters')],
      projects_choose: [ok({ path: '/Users/ana/Documents/work', repos: 0, protected: true }), fail("That folder doesn't exist.")],
    },
    async run({ page, bridge }) {
      await page.getByText("We didn't find a usual projects folder. Choose yours below.").waitFor();
      assert.equal(await page.getByRole('button', { name: 'Continue' }).count(), 0);
      await page.getByRole('button', { name: 'Choose another folder…' }).click();
      await page.locator('.error').waitFor();
      assert.equal(
        await text(page, '.error'),
        '~/Documents/work is inside Documents, Desktop or Downloads. macOS stops background services from reading those without extra permission. Pick a folder outside them, like ~/Code.',
      );
      assert.deepEqual(await bridge.pickers(), [{ title: 'Choose your projects folder' }]);
      const shot = await shoot(page, 'projects-protected');
      await page.getByRole('button', { name: 'Choose another folder…' }).click();
      await page.getByText("That folder doesn't exist.").waitFor();
      assert.equal(await page.locator('.error').count(), 1);
      assert.equal(await text(page, '.counter'), 'Step 5 of 9');
      return shot;
    },
  },
  {
    name: 'address stages turn to done one after the other and the address shows',
    shot: 'address',
    answers: {
      ...base('linux', 'address'),
      address_get: [hold('address')],
      state_get: [ok(state(upTo('address'))), ok(state(upTo('awake'), { hostname: 'ana-laptop.corvane.app', computer_id: 'c1' }))],
      awake_status: [hold('awake')],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [] })],
    },
    async run({ page, bridge }) {
      const glyphs = () => page.$$eval('.row .icon', (icons) => icons.map((icon) => icon.textContent).join(''));
      assert.equal(await glyphs(), '○○○○○');
      await page.getByRole('button', { name: 'Get my address' }).click();
      assert.equal(await glyphs(), '◌○○○○');
      await bridge.emit('address-progress', 'Starting the engine');
      await bridge.emit('address-progress', 'Starting the gate');
      await bridge.emit('address-progress', 'Creating your address');
      assert.equal(await glyphs(), '✓✓◌○○');
      assert.equal(await page.getByRole('button', { name: 'Working…' }).isDisabled(), true);
      const shot = await shoot(page, 'address-running');
      await bridge.emit('address-progress', 'Starting the connector');
      await bridge.emit('address-progress', 'Testing from outside your network');
      assert.equal(await glyphs(), '✓✓✓✓◌');
      await bridge.release('address', ok('ana-laptop.corvane.app'));
      await page.waitForFunction(() => document.querySelector('.counter')?.textContent === 'Step 8 of 9');
      await page.locator('[data-step=address]').click();
      assert.equal(await text(page, '.address'), 'ana-laptop.corvane.app');
      // The address can be selected and copied; the rest of the page cannot.
      const selectable = (selector) => page.locator(selector).first().evaluate((element) => getComputedStyle(element).userSelect);
      assert.deepEqual([await selectable('.address'), await selectable('h1'), await selectable('.row')], ['text', 'none', 'none']);
      assert.equal(await glyphs(), '✓✓✓✓✓');
      assert.equal(
        squash(await text(page, '.note')),
        'This computer is reachable from anywhere, and Corvane starts with it. Only phones you allow can use it.',
      );
      assert.equal(await page.getByRole('button', { name: 'Check again' }).count(), 1);
      shot.push(...(await shoot(page, 'address-done')));
      return shot;
    },
  },
  {
    name: 'a failed address keeps the stages reached and offers Try again',
    shot: 'address-failed',
    answers: { ...base('linux', 'address'), address_get: [hold('address')] },
    async run({ page, bridge }) {
      await page.getByRole('button', { name: 'Get my address' }).click();
      await bridge.emit('address-progress', 'Starting the engine');
      await bridge.emit('address-progress', 'Starting the gate');
      await bridge.release('address', fail("Corvane's gate didn't start. Use Run all checks to fix it."));
      await page.locator('.error').waitFor();
      assert.equal(await text(page, '.error'), "Corvane's gate didn't start. Use Run all checks to fix it.");
      assert.equal(await page.$$eval('.row .icon', (icons) => icons.map((icon) => icon.textContent).join('')), '✓○○○○');
      assert.equal(await page.getByRole('button', { name: 'Try again' }).isDisabled(), false);
    },
  },
  {
    name: 'awake on Linux polls every 3 s, switches keep-awake and moves on once all is up',
    shot: 'awake',
    clock: NOW,
    answers: {
      ...base('linux', 'awake', { computer_id: 'c1', hostname: 'ana-laptop.corvane.app' }),
      awake_status: [
        ok({ engine: true, connector: true, gate: false, login_item: true, keep_awake: false }),
        fail("Corvane's gate isn't running. Use Run all checks to fix it."),
        // Every row up: the page moves on, keep-awake off or not.
        ok({ engine: true, connector: true, gate: true, login_item: true, keep_awake: false }),
      ],
      awake_set: [ok(), fail('Get this computer\'s address first.')],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [] })],
      state_get: [ok(state(upTo('awake'), { computer_id: 'c1', hostname: 'ana-laptop.corvane.app' })), ok(state(upTo('phone'), { computer_id: 'c1' }))],
      phone_code: [hold('code')],
    },
    async run({ page, bridge }) {
      await page.locator('input[type=checkbox]').waitFor();
      const rows = await page.$$eval('.row', (items) => items.map((item) => item.innerText.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(rows, ['✓ Engine running', '✕ Helper running', '✓ Connector running', '✓ Starts when you log in']);
      assert.equal(squash(await text(page, '.check')), "Keep this computer awake while it's plugged in");
      assert.deepEqual(await page.$$eval('.note', (notes) => notes.map((note) => note.textContent.trim())), [
        'On battery your computer sleeps as usual.',
        'If something stays red, open Run all checks from the tray icon to fix it.',
      ]);
      assert.equal(await page.locator('.screen button').count(), 0);
      await page.locator('input[type=checkbox]').check();
      await page.waitForFunction(() => window.__standin.commands().includes('awake_set'));
      const shot = await shoot(page, 'awake-red');
      await page.locator('input[type=checkbox]').click();
      await page.locator('.error').waitFor();
      assert.equal(await text(page, '.error'), "Get this computer's address first.");
      assert.equal(await page.locator('input[type=checkbox]').isChecked(), true);
      assert.deepEqual((await bridge.calls()).filter((call) => call.command === 'awake_set').map((call) => call.args), [{ on: true }, { on: false }]);
      await page.clock.runFor(3000);
      await page.waitForFunction(() => document.querySelector('.error')?.textContent.includes('gate'));
      await page.clock.runFor(3000);
      await page.waitForFunction(() => document.querySelector('.counter')?.textContent === 'Step 9 of 9');
      assert.equal((await bridge.commands()).filter((c) => c === 'awake_status').length, 3);
      return shot;
    },
  },
  {
    name: 'the phone step shows the code, counts down at the polls and fades when it expires',
    shot: 'phone',
    clock: NOW,
    answers: {
      ...base('linux', 'phone', { computer_id: 'c1', hostname: 'ana-laptop.corvane.app' }),
      phone_code: [
        ok({ link: 'https://corvane.app/pair#ana-laptop.corvane.app/ABCDEFGH', code: 'ABCD-EFGH', expires_at: NOW_S + 90, qr_svg: qrSvg() }),
        ok({ link: 'https://corvane.app/pair#ana-laptop.corvane.app/JKLMNPQR', code: 'JKLM-NPQR', expires_at: NOW_S + 600, qr_svg: qrSvg() }),
      ],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [{ id: 'p1', name: 'Never seen', added_at: NOW_S, last_seen: null }], pending: [] })],
    },
    async run({ page, bridge }) {
      await page.locator('.qr svg').waitFor();
      const picture = await page.locator('.qr svg').boundingBox();
      assert.deepEqual([picture.width, picture.height], [220, 220]);
      assert.equal(squash(await text(page, '.how')), [
        'Install Corvane on your iPhone.',
        'Sign in with ana@example.com.',
        'Tap Add computer and scan this code.',
        'Click Allow here when this computer asks.',
      ].join(' '));
      const notes = () => page.$$eval('.note', (items) => items.map((item) => item.textContent.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(await notes(), ['Code ABCD-EFGH · works once, for 2 more minutes', 'Waiting for your phone…']);
      const shot = await shoot(page, 'phone-code');
      await page.clock.runFor(60_000);
      await page.waitForFunction(() => document.querySelector('.note')?.textContent.includes('1 more minute'));
      assert.deepEqual(await notes(), ['Code ABCD-EFGH · works once, for 1 more minute', 'Waiting for your phone…']);
      await page.clock.runFor(30_000);
      await page.getByText('This code has expired.').waitFor();
      assert.deepEqual(await notes(), ['This code has expired.']);
      assert.equal(await page.locator('.qr').evaluate((tile) => getComputedStyle(tile).opacity), '0.2');
      assert.equal(await page.getByRole('button', { name: 'Show a new code' }).getAttribute('class'), 'primary');
      shot.push(...(await shoot(page, 'phone-expired')));
      await page.getByRole('button', { name: 'Show a new code' }).click();
      await page.getByText('JKLM-NPQR').waitFor();
      assert.ok(!(await bridge.commands()).includes('phone_done'));
      assert.ok((await bridge.commands()).filter((c) => c === 'gate_status').length >= 40);
      return shot;
    },
  },
  {
    name: 'a connected phone finishes the step once, with its name as text',
    shot: 'phone-connected',
    clock: NOW,
    answers: {
      // No computer id: the pairing prompt stays away and every gate_status is the poll's.
      ...base('linux', 'phone'),
      state_get: [ok(state(upTo('phone'))), ok(state(LINUX_DONE))],
      phone_code: [ok({ link: 'x', code: 'ABCD-EFGH', expires_at: NOW_S + 600, qr_svg: '<svg xmlns="http://www.w3.org/2000/svg"><script>window.__owned = 1</script></svg><img src=x onerror="window.__owned = 2">' })],
      gate_status: [
        fail('Corvane\'s gate isn\'t running. Use Run all checks to fix it.'),
        ok({
          paused: false,
          signed_out: false,
          keep_awake: true,
          phones: [
            { id: 'p1', name: '<b>Bo</b> \u202Egnp.exe', added_at: NOW_S, last_seen: NOW_S },
            { id: 'p2', name: 'Ana', added_at: NOW_S, last_seen: null },
            { id: 'p3', name: 'רון', added_at: NOW_S, last_seen: NOW_S },
          ],
          pending: [],
        }),
      ],
      phone_done: [fail('No space left on device'), ok()],
    },
    async run({ page, bridge }) {
      await page.getByText('Waiting for your phone…').waitFor();
      assert.equal(await page.locator('.qr-art').innerHTML(), '');
      assert.equal(await page.evaluate(() => window.__owned ?? 0), 0);
      assert.equal(await page.locator('.error').count(), 0);
      await page.clock.runFor(2000);
      await page.locator('.connected').waitFor();
      await page.clock.runFor(2000);
      await page.waitForFunction(() => window.__standin.commands().filter((c) => c === 'phone_done').length === 2);
      await page.clock.runFor(4000);
      assert.equal((await bridge.commands()).filter((c) => c === 'phone_done').length, 2);
      assert.deepEqual(await page.$$eval('.connected bdi', (names) => names.map((name) => name.textContent)), ['<b>Bo</b> \u202Egnp.exe', 'רון']);
      assert.equal(await page.locator('.connected b').count(), 0);
      assert.equal(
        squash(await text(page, '.connected')).replace('\u202E', ''),
        'Connected: <b>Bo</b> gnp.exe, רון. Scan the code again to add another phone.',
      );
      assert.equal(await text(page, '.counter'), 'Step 9 of 9');
      assert.equal(await page.locator('.error').count(), 0);
      return shoot(page, 'phone-connected');
    },
  },
  {
    name: 'a pairing request spends the code on screen: refused or given up, the screen shows a new one',
    shot: 'phone-new-code',
    clock: NOW,
    answers: {
      ...base('linux', 'phone', { computer_id: 'c1', hostname: 'ana-laptop.corvane.app' }),
      phone_code: [
        ok({ link: 'https://corvane.app/pair#ana-laptop.corvane.app/ABCDEFGH', code: 'ABCD-EFGH', expires_at: NOW_S + 540, qr_svg: qrSvg() }),
        ok({ link: 'https://corvane.app/pair#ana-laptop.corvane.app/JKLMNPQR', code: 'JKLM-NPQR', expires_at: NOW_S + 600, qr_svg: qrSvg() }),
        ok({ link: 'https://corvane.app/pair#ana-laptop.corvane.app/STUVWXYZ', code: 'STUV-WXYZ', expires_at: NOW_S + 600, qr_svg: qrSvg() }),
      ],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [] })],
      // The second phone gave up before the refusal reached the gate.
      pairing_decide: [ok(), fail('The gate answered with an error (404 Not Found).')],
    },
    async run({ page, bridge }) {
      const notes = () => page.$$eval('.screen .note', (items) => items.map((item) => item.textContent.replace(/\s+/g, ' ').trim()));
      const asked = async () => (await bridge.commands()).filter((c) => c === 'phone_code').length;
      const dialog = page.getByRole('alertdialog');
      await page.getByText('ABCD-EFGH').waitFor();
      // The screen and the pairing prompt both listen.
      await page.waitForFunction(() => window.__standin.listening('pairing-request') === 2);
      assert.deepEqual(await notes(), ['Code ABCD-EFGH · works once, for 9 more minutes', 'Waiting for your phone…']);

      // A phone asked with the code on screen: the gate took the code with the request.
      await bridge.emit('pairing-request', { id: 'aaaaaaaaaaaaaaaa', name: 'Unknown iPhone', requested_at: NOW_S });
      await dialog.waitFor();
      const shot = await shoot(page, 'phone-request');
      await page.getByRole('button', { name: "Don't Allow" }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('JKLM-NPQR').waitFor();
      assert.deepEqual(await notes(), ['Code JKLM-NPQR · works once, for 10 more minutes', 'Waiting for your phone…']);
      assert.equal(await page.getByText('ABCD-EFGH').count(), 0);
      assert.equal(await page.locator('.error').count(), 0);
      shot.push(...(await shoot(page, 'phone-refused')));

      // Another phone asks and gives up before anyone answers: its code is spent all the same.
      await bridge.emit('pairing-request', { id: 'bbbbbbbbbbbbbbbb', name: 'Bo', requested_at: NOW_S });
      await dialog.waitFor();
      await page.getByRole('button', { name: "Don't Allow" }).click();
      await dialog.waitFor({ state: 'detached' });
      await page.getByText('STUV-WXYZ').waitFor();
      assert.deepEqual(await notes(), ['Code STUV-WXYZ · works once, for 10 more minutes', 'Waiting for your phone…']);
      // One new code per request, and the polls ask for none.
      await page.clock.runFor(6000);
      await page.waitForFunction(() => window.__standin.commands().filter((c) => c === 'gate_status').length >= 5);
      assert.equal(await asked(), 3);
      assert.deepEqual((await bridge.calls()).filter((call) => call.command === 'pairing_decide').map((call) => call.args), [
        { id: 'aaaaaaaaaaaaaaaa', allow: false },
        { id: 'bbbbbbbbbbbbbbbb', allow: false },
      ]);
      assert.ok(!(await bridge.commands()).includes('phone_done'));
      return shot;
    },
  },
  {
    name: 'two pairing requests show one after the other, and a failed decision shows on the next card',
    shot: 'pairing',
    answers: pairingAnswers({ id: 'aaaaaaaaaaaaaaaa', name: 'Ana’s iPhone', requested_at: 1 }, [fail('The gate answered 404.'), ok()]),
    async run({ page, bridge }) {
      const dialog = page.getByRole('alertdialog');
      await dialog.waitFor();
      // The prompt listens, and the Phone screen beneath it.
      await page.waitForFunction(() => window.__standin.listening('pairing-request') === 2);
      await bridge.emit('pairing-request', { id: 'aaaaaaaaaaaaaaaa', name: 'Ana’s iPhone', requested_at: 1 });
      await bridge.emit('pairing-request', { id: 'bbbbbbbbbbbbbbbb', name: 'Bo \u202Eenohp', requested_at: 2 });
      assert.equal(squash(await text(page, '#pairing-title')), 'Allow “Ana’s iPhone” to use this computer?');
      assert.equal(await text(page, '#pairing-text'), 'It will be able to run the coding agent and read and change your projects.');
      assert.equal(await dialog.getAttribute('aria-labelledby'), 'pairing-title');
      assert.equal(await dialog.getAttribute('aria-describedby'), 'pairing-text');
      const shot = await shoot(page, 'pairing');
      await page.getByRole('button', { name: 'Allow', exact: true }).click();
      await page.getByText('The gate answered 404.').waitFor();
      assert.equal(await page.locator('#pairing-title bdi').textContent(), 'Bo \u202Eenohp');
      shot.push(...(await shoot(page, 'pairing-failed')));
      await page.getByRole('button', { name: "Don't Allow" }).click();
      await dialog.waitFor({ state: 'detached' });
      const decisions = (await bridge.calls()).filter((call) => call.command === 'pairing_decide').map((call) => call.args);
      assert.deepEqual(decisions, [{ id: 'aaaaaaaaaaaaaaaa', allow: true }, { id: 'bbbbbbbbbbbbbbbb', allow: false }]);
      await bridge.emit('pairing-request', { id: 'aaaaaaaaaaaaaaaa', name: 'Ana’s iPhone', requested_at: 3 });
      await dialog.waitFor();
      return shot;
    },
  },
  {
    name: 'a consent that fails for the only request waiting keeps the card with the sentence until OK',
    shot: 'pairing-refused',
    answers: pairingAnswers({ id: 'aaaaaaaaaaaaaaaa', name: 'Ana’s iPhone', requested_at: 1 }, [fail('The gate answered with an error (500 Internal Server Error).')]),
    async run({ page }) {
      const dialog = page.getByRole('alertdialog');
      await dialog.waitFor();
      await page.getByRole('button', { name: 'Allow', exact: true }).click();
      await page.getByText('The gate answered with an error (500 Internal Server Error).').waitFor();
      assert.equal(squash(await text(page, '#pairing-title')), 'Couldn\'t allow “Ana’s iPhone”');
      assert.equal(await page.locator('#pairing-text').count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Allow', exact: true }).count(), 0);
      const shot = await shoot(page, 'pairing-refused');
      await page.getByRole('button', { name: 'OK' }).click();
      await dialog.waitFor({ state: 'detached' });
      return shot;
    },
  },
  {
    name: 'a refusal that fails for the only request waiting closes the card, and the sentence shows with the next request',
    shot: 'pairing-refusal-failed',
    // The phone gave up before the answer reached the gate.
    answers: pairingAnswers({ id: 'aaaaaaaaaaaaaaaa', name: 'Work phone', requested_at: 1 }, [fail('The gate answered with an error (404 Not Found).'), ok()]),
    async run({ page, bridge }) {
      const dialog = page.getByRole('alertdialog');
      await dialog.waitFor();
      // The prompt listens, and the Phone screen beneath it.
      await page.waitForFunction(() => window.__standin.listening('pairing-request') === 2);
      await page.getByRole('button', { name: "Don't Allow" }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.getByText('Work phone').count(), 0);
      assert.equal(await page.locator('.error').count(), 0);
      await bridge.emit('pairing-request', { id: 'bbbbbbbbbbbbbbbb', name: 'Bo', requested_at: 2 });
      await dialog.waitFor();
      assert.equal(squash(await text(page, '#pairing-title')), 'Allow “Bo” to use this computer?');
      assert.equal(await text(page, '#pairing-text'), 'It will be able to run the coding agent and read and change your projects.');
      assert.equal(await text(page, '.card .error'), 'The gate answered with an error (404 Not Found).');
      const shot = await shoot(page, 'pairing-refusal-failed');
      await page.getByRole('button', { name: 'Allow', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      const decisions = (await bridge.calls()).filter((call) => call.command === 'pairing_decide').map((call) => call.args);
      assert.deepEqual(decisions, [{ id: 'aaaaaaaaaaaaaaaa', allow: false }, { id: 'bbbbbbbbbbbbbbbb', allow: true }]);
      return shot;
    },
  },
  {
    name: 'the checks pane offers fixes: a step to open, or a re-check after 2.5 s',
    shot: 'checks',
    clock: NOW,
    answers: {
      ...base('linux', 'phone', { computer_id: 'c1', hostname: 'ana-laptop.corvane.app' }),
      phone_code: [hold('code')],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [] })],
      checks_all: [
        hold('all'),
        ok([{ id: 'mac', label: 'This computer', ok: true, detail: 'Can run Corvane', fix: null, optional: false }]),
      ],
      checks_fix: [ok({ open_step: null }), fail('Failed to restart com.velisto.corvane.engine.service: Unit not found.'), ok({ open_step: 'phone' })],
    },
    async run({ page, bridge }) {
      await page.getByRole('button', { name: 'Run all checks' }).click();
      assert.equal(await page.locator('h1').textContent(), 'Run all checks');
      assert.equal(await text(page, '.why'), 'Every setup check again. Anything red has a Fix.');
      await page.getByText('Checking everything…').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Checking…' }).isDisabled(), true);
      assert.equal(await page.locator('.step.opened').count(), 0);
      await bridge.release('all', ok([
        { id: 'mac', label: 'This computer', ok: true, detail: 'Can run Corvane', fix: null, optional: false },
        { id: 'engine', label: 'Engine', ok: false, detail: 'Stopped', fix: 'Restart', optional: false },
        { id: 'screen', label: 'Remote screen', ok: false, detail: 'Screen Sharing is off', fix: 'Open Sharing settings', optional: true },
        { id: 'phones', label: 'Phones', ok: false, detail: 'No phone connected yet', fix: 'Connect a phone', optional: false },
      ]));
      await page.locator('.row').nth(3).waitFor();
      assert.deepEqual(await page.$$eval('.row', (rows) => rows.map((row) => row.innerText.replace(/\s+/g, ' ').trim())), [
        '✓ This computer Can run Corvane',
        '✕ Engine Stopped Restart',
        '○ Remote screen Screen Sharing is off Open Sharing settings',
        '✕ Phones No phone connected yet Connect a phone',
      ]);
      const shot = await shoot(page, 'checks');
      await page.getByRole('button', { name: 'Restart' }).click();
      await page.getByRole('button', { name: 'Fixing…' }).waitFor();
      assert.deepEqual(await page.$$eval('.row button', (buttons) => buttons.map((b) => b.disabled)), [true, true, true]);
      assert.equal(await page.getByRole('button', { name: 'Check again' }).isDisabled(), true);
      await page.clock.runFor(2400);
      assert.equal((await bridge.commands()).filter((c) => c === 'checks_all').length, 1);
      await page.clock.runFor(200);
      await page.waitForFunction(() => document.querySelectorAll('.row').length === 1);
      assert.equal((await bridge.commands()).filter((c) => c === 'checks_all').length, 2);
      await bridge.answer('checks_all', [ok([{ id: 'engine', label: 'Engine', ok: false, detail: 'Stopped', fix: 'Restart', optional: false }, { id: 'phones', label: 'Phones', ok: false, detail: 'No phone connected yet', fix: 'Connect a phone', optional: false }])]);
      await page.getByRole('button', { name: 'Check again' }).click();
      await page.getByRole('button', { name: 'Restart' }).click();
      await page.locator('.error').waitFor();
      assert.equal(await text(page, '.error'), 'Failed to restart com.velisto.corvane.engine.service: Unit not found.');
      assert.equal(await page.locator('.row').count(), 2);
      const before = (await bridge.commands()).filter((c) => c === 'checks_all').length;
      await page.getByRole('button', { name: 'Connect a phone' }).click();
      await page.waitForFunction(() => document.querySelector('h1')?.textContent.startsWith('Connect your phone'));
      await page.clock.runFor(3000);
      assert.equal((await bridge.commands()).filter((c) => c === 'checks_all').length, before);
      assert.deepEqual((await bridge.calls()).filter((call) => call.command === 'checks_fix').map((call) => call.args.id), ['engine', 'engine', 'phones']);
      return shot;
    },
  },
  {
    name: 'a failed Reinstall at the foot of a long checks pane comes into view in the smallest window',
    answers: {
      ...base('linux', 'phone', { computer_id: 'c1', hostname: 'ana-laptop.corvane.app' }),
      phone_code: [hold('code')],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [] })],
      checks_all: [ok([
        { id: 'mac', label: 'This computer', ok: true, detail: 'Can run Corvane', fix: null, optional: false },
        { id: 'parts', label: "Corvane's parts", ok: false, detail: 'Not the tested version: engine', fix: 'Reinstall', optional: false },
        { id: 'agent', label: 'Coding agent', ok: true, detail: 'Installed', fix: null, optional: false },
        { id: 'projects', label: 'Projects folder', ok: true, detail: '/home/ana/Code', fix: null, optional: false },
        { id: 'engine', label: 'Engine', ok: true, detail: 'Running', fix: null, optional: false },
        { id: 'gate', label: 'Helper', ok: true, detail: 'Running', fix: null, optional: false },
        { id: 'connector', label: 'Connector', ok: true, detail: 'Running', fix: null, optional: false },
        { id: 'address', label: 'Your address', ok: true, detail: 'Answers from outside your network', fix: null, optional: false },
        { id: 'phones', label: 'Phones', ok: true, detail: 'Ana’s iPhone', fix: null, optional: false },
        { id: 'awake', label: 'Keep awake on power', ok: true, detail: 'On', fix: null, optional: false },
        { id: 'account', label: 'Corvane account', ok: true, detail: 'Signed in', fix: null, optional: false },
      ])],
      checks_fix: [hold('fix')],
    },
    async run({ page, bridge }) {
      await page.setViewportSize({ width: 820, height: 560 });
      await page.getByRole('button', { name: 'Run all checks' }).click();
      await page.locator('.row').nth(10).waitFor();
      const error = page.locator('.pane .error');
      const inView = () =>
        page.locator('.pane').evaluate((pane) => {
          const line = pane.querySelector('.error')?.getBoundingClientRect();
          const shown = pane.getBoundingClientRect();
          return Boolean(line) && line.top >= shown.top && line.bottom <= Math.min(shown.bottom, innerHeight) + 1;
        });
      const where = () =>
        page.locator('.pane').evaluate((pane) => JSON.stringify({ line: pane.querySelector('.error')?.getBoundingClientRect(), pane: pane.getBoundingClientRect(), top: pane.scrollTop, height: innerHeight }));
      // The list is longer than the window: the foot starts out of sight.
      assert.ok(await page.locator('.pane').evaluate((pane) => pane.scrollHeight > pane.clientHeight));
      await page.getByRole('button', { name: 'Reinstall' }).click();
      await page.getByRole('button', { name: 'Fixing…' }).waitFor();
      await bridge.release('fix', fail("Couldn't download the engine. Check your internet connection and try again."));
      await error.waitFor();
      // A frame for the page to move the pane.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      assert.equal(await inView(), true, `the sentence shows without scrolling: ${await where()}`);
      assert.equal(await text(page, '.pane .error'), "Couldn't download the engine. Check your internet connection and try again.");
      assert.deepEqual((await bridge.calls()).filter((call) => call.command === 'checks_fix').map((call) => call.args), [{ id: 'parts' }]);
      return shootHere(page, 'checks-reinstall-failed');
    },
  },
  {
    name: 'the tray opens the checks pane even before the computer has an address',
    answers: { ...base('linux', 'install'), checks_all: [ok([])] },
    async run({ page, bridge }) {
      assert.equal(await page.getByRole('button', { name: 'Run all checks' }).count(), 0);
      await bridge.emit('open-checks', null);
      await page.getByText('Every setup check again. Anything red has a Fix.').waitFor();
      assert.equal(await page.locator('.step.opened').count(), 0);
      await page.locator('[data-step=install]').click();
      assert.equal(await text(page, '.counter'), 'Step 3 of 9');
    },
  },
  {
    name: 'declined confirmations send nothing; a failed start over shows its sentence',
    shot: 'start-over-failed',
    confirm: false,
    answers: { ...base('linux', 'install'), start_over: [fail('Read-only file system')], uninstall: [fail('Permission denied')] },
    async run({ page, bridge }) {
      await page.getByRole('button', { name: 'Start over' }).click();
      await page.getByRole('button', { name: 'Uninstall…' }).click();
      await page.waitForFunction(() => window.__standin.asks.length === 2);
      const asks = await bridge.asks();
      assert.deepEqual(asks, [
        { message: "This removes this computer's address and background services, and starts setup again.", title: 'Start over?', kind: 'warning', okLabel: 'Start over', cancelLabel: 'No' },
        { message: "This stops Corvane, removes this computer's address and its phones, signs it out and deletes everything Corvane installed. Your projects are not touched.", title: 'Uninstall Corvane?', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'No' },
      ]);
      assert.deepEqual(await bridge.commands(), ['system_os', 'state_get', 'signed_out']);
      await page.evaluate(() => {
        window.__corvane.ask = () => Promise.resolve(true);
      });
      await page.getByRole('button', { name: 'Start over' }).click();
      await page.getByText('Read-only file system').waitFor();
      await page.getByRole('button', { name: 'Uninstall…' }).click();
      await page.getByText('Permission denied').waitFor();
      assert.equal(await text(page, '.pane > .error'), 'Permission denied');
      return shoot(page, 'root-error');
    },
  },
  {
    name: 'start over empties the page back to sign-in',
    answers: {
      ...base('linux', 'phone', { computer_id: 'c1' }),
      state_get: [ok(state(LINUX_DONE, { computer_id: 'c1' })), ok(state())],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [] })],
      phone_code: [hold('code')],
      start_over: [ok()],
    },
    async run({ page, bridge }) {
      await page.getByRole('button', { name: 'Start over' }).click();
      await page.waitForFunction(() => document.querySelector('.counter')?.textContent === 'Step 1 of 9');
      assert.equal(await page.getByRole('button', { name: 'Run all checks' }).count(), 0);
      assert.deepEqual((await bridge.commands()).slice(-3), ['start_over', 'state_get', 'signed_out']);
      assert.equal(await bridge.listening('pairing-request'), 0);
    },
  },
  {
    name: 'a rejected state_get leaves the window empty',
    answers: { system_os: [ok('linux')], state_get: [fail('stream did not contain valid UTF-8')] },
    async run({ page, bridge }) {
      await page.waitForFunction(() => window.__standin.calls.length === 2);
      assert.equal(await page.locator('#app').evaluate((app) => app.children.length), 0);
      assert.equal(await bridge.listening('open-checks'), 0);
      return shoot(page, 'empty');
    },
  },
  {
    name: 'a rejected signed_out shows the page but leaves the tray event unheard',
    answers: { ...base('linux', 'install'), signed_out: [fail('boom')] },
    async run({ page, bridge }) {
      await page.locator('.counter').waitFor();
      assert.equal(await text(page, '.counter'), 'Step 3 of 9');
      assert.equal(await bridge.listening('open-checks'), 0);
    },
  },
  {
    name: 'the help button opens the shown step\'s page and shows nothing when it fails',
    answers: { ...base('linux', 'install'), open_help: [fail('No handler for https addresses.')] },
    async run({ page, bridge }) {
      const help = page.getByRole('button', { name: 'Help with Install' });
      assert.equal(await help.getAttribute('title'), 'Help with Install');
      await help.click();
      await page.waitForFunction(() => window.__standin.commands().includes('open_help'));
      assert.deepEqual((await bridge.calls()).at(-1), { command: 'open_help', args: { page: 'install' } });
      assert.equal(await page.locator('.error').count(), 0);
    },
  },
  {
    name: 'on macOS the screen step opens, waits for Screen Sharing and can be skipped',
    shot: 'mac-screen',
    clock: NOW,
    answers: {
      ...base('macos', 'screen', { computer_id: 'c1' }),
      state_get: [ok(state(upTo('screen'), { computer_id: 'c1' })), ok(state([...upTo('screen'), 'screen-skipped'], { computer_id: 'c1' }))],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [{ id: 'cccccccccccccccc', name: 'Cy', requested_at: 1 }] })],
      screen_check: [ok(false)],
      open_settings: [fail('No application knows x-apple.systempreferences.')],
      screen_skip: [ok()],
      pairing_decide: [ok()],
      awake_status: [ok({ engine: true, connector: true, gate: true, login_item: false, keep_awake: true })],
    },
    async run({ page, bridge }) {
      const rail = await railOf(page);
      assert.equal(rail[1].title, 'Check this Mac');
      assert.deepEqual(rail[6], { id: 'screen', title: 'Remote screen', tag: 'optional', status: 'now', disabled: false });
      assert.equal(
        squash(await text(page, '#pairing-text')),
        'It will be able to run the coding agent and read and change your projects, and see your screen if Screen Sharing is on.',
      );
      assert.equal(squash(await text(page, '#pairing-title')), 'Allow “Cy” to use this Mac?');
      await page.getByRole('button', { name: 'Allow', exact: true }).click();
      await page.getByRole('alertdialog').waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('img', { name: 'System Settings, General, Sharing, with Screen Sharing switched on' }).count(), 1);
      assert.equal(squash(await text(page, '.row')), '◌ Waiting for Screen Sharing…');
      await page.getByRole('button', { name: 'Open Sharing settings' }).click();
      await page.locator('.error').waitFor();
      assert.deepEqual((await bridge.calls()).find((call) => call.command === 'open_settings').args, { pane: 'com.apple.Sharing-Settings.extension' });
      await page.clock.runFor(4000);
      assert.equal((await bridge.commands()).filter((c) => c === 'screen_check').length, 3);
      const shot = await shoot(page, 'mac-screen');
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.waitForFunction(() => document.querySelector('.counter')?.textContent === 'Step 8 of 9');
      assert.deepEqual(await page.$$eval('.note', (notes) => notes.map((note) => note.textContent.trim())), [
        'On battery your Mac sleeps as usual. Closing the lid still puts a MacBook to sleep unless an external display is connected.',
        'If something stays red, open Run all checks from the menu bar to fix it.',
      ]);
      const screen = (await railOf(page))[6];
      assert.equal(screen.status, 'todo');
      return shot;
    },
  },
  {
    name: 'on Windows the rail names the PC and install lists Git for Windows; long texts wrap',
    shot: 'windows-install',
    answers: {
      ...base('windows', 'install', {
        email: 'someone.with.a.rather.long.name@engineering.department.example.com',
        computer_id: 'c1',
      }),
      parts_install: [hold('install')],
      gate_status: [ok({ paused: false, signed_out: false, keep_awake: true, phones: [], pending: [{ id: 'dddddddddddddddd', name: 'A phone whose owner gave it a very long name indeed, longer than any card', requested_at: 1 }] })],
      pairing_decide: [ok()],
    },
    async run({ page, bridge }) {
      const rail = await railOf(page);
      assert.equal(rail[1].title, 'Check this PC');
      assert.equal(rail[6].tag, 'next update');
      assert.equal(squash(await text(page, '#pairing-title')), 'Allow “A phone whose owner gave it a very long name indeed, longer than any card” to use this PC?');
      const shot = await shoot(page, 'windows-pairing');
      await page.getByRole('button', { name: "Don't Allow" }).click();
      await page.getByRole('alertdialog').waitFor({ state: 'detached' });
      assert.deepEqual(await page.$$eval('.row .label', (labels) => labels.map((label) => label.textContent)), ['Node runtime', 'Connector', 'Git for Windows', 'Engine']);
      await page.locator('.actions').getByRole('button', { name: 'Install', exact: true }).click();
      await bridge.emit('install-progress', { part: 'git', message: 'Downloading Git for Windows' });
      assert.equal(squash(await page.locator('.row').nth(2).innerText()), '◌ Git for Windows Downloading Git for Windows');
      assert.equal(
        squash(await text(page, '.note')),
        "Everything goes into this PC's local app data folder. No admin password, no Terminal. It takes a few minutes on the first run.",
      );
      shot.push(...(await shoot(page, 'windows-install')));
      return shot;
    },
  },
  {
    name: 'on macOS an answering Screen Sharing finishes the step',
    clock: NOW,
    answers: {
      ...base('macos', 'screen'),
      state_get: [ok(state(upTo('screen'))), ok(state([...upTo('awake'), 'screen']))],
      screen_check: [ok(false), ok(true)],
      awake_status: [hold('awake')],
    },
    async run({ page }) {
      await page.getByText('Waiting for Screen Sharing…').waitFor();
      await page.waitForFunction(() => window.__standin.commands().includes('screen_check'));
      await page.clock.runFor(2000);
      await page.waitForFunction(() => document.querySelector('.counter')?.textContent === 'Step 8 of 9');
    },
  },
];

describe('the setup page in Chromium', () => {
  let dist;
  let chromium;
  before(async () => {
    dist = buildPage();
    chromium = await launch();
  });
  after(async () => {
    await chromium?.close();
    if (dist) rmSync(dist, { recursive: true, force: true });
  });

  for (const scenario of cases) {
    test(scenario.name, async () => {
      const { page, context, bridge, failures } = await openPage(chromium.browser, dist, scenario);
      try {
        await page.waitForFunction(() => window.__standin.calls.length > 0);
        if (scenario.answers.state_get?.[0]?.value) await page.locator('.counter').waitFor();
        // A case that saved its own pictures on the way answers their findings.
        let problems = await scenario.run({ page, bridge });
        if (!problems) problems = scenario.shot ? await shoot(page, scenario.shot) : [];
        assert.deepEqual(problems, [], 'the page fits the window at both sizes');
        assert.deepEqual(failures, []);
      } finally {
        await context.close();
      }
    });
  }
});

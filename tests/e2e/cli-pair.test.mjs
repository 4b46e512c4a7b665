// `corvane pair` in a real terminal against a real gate: the QR code on the screen scans
// back to the pairing link, a phone's request is put to the person, and the answer
// reaches the phone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { cleanupAll, corvaneBin, freePort, run, tempDir } from './lib/world.mjs';
import { startGate } from './lib/gate.mjs';
import { openTerminal, quoteForShell, scanScreenCode } from './lib/terminal.mjs';

after(cleanupAll);

const controlKey = 'control-key-for-the-pair-test';
const site = 'https://corvane.test';

function dataFolder(state) {
  const data = join(tempDir(), 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'state.json'), JSON.stringify(state));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': controlKey, 'engine-password': 'pw' }), { mode: 0o600 });
  return data;
}

// The gate seeing its data folder through a read-only mount of its own (a mount namespace
// of its own), so that it cannot save a phone even as root, while the terminal still can
// write state.json.
function readOnly(data) {
  return ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
    'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"', 'sh', data];
}

// Runs `corvane pair` in a terminal until it waits for a phone; answers the code shown and
// `done`, which resolves when the command has ended (none with `interrupted`: bash ends
// the whole command line when its program dies of Ctrl+C).
async function startPairing(term, { interrupted = false } = {}) {
  let done = null;
  if (interrupted) {
    await term.type(`${quoteForShell(corvaneBin)} pair`);
    await term.pressEnter();
  } else {
    done = term.command(`${quoteForShell(corvaneBin)} pair`);
  }
  await term.waitForText(/press Ctrl\+C to stop\./);
  const screen = (await term.screen()).split('\n');
  const scanAt = screen.findIndex((l) => l === 'Scan this code with the Corvane app on your phone:');
  const typeAt = screen.findIndex((l) => l.startsWith('Or type the code '));
  assert.ok(scanAt >= 0 && typeAt > scanAt + 3, screen.join('\n'));
  assert.equal(screen[scanAt + 1], '');
  assert.equal(screen[typeAt - 1], '');
  const shown = screen[typeAt].match(/^Or type the code (\w{4})-(\w{4}) in the app\.$/);
  assert.ok(shown, screen[typeAt]);
  assert.equal(screen[typeAt + 1], 'Waiting for your phone. The code works for 10 minutes; press Ctrl+C to stop.');
  return { done, code: shown[1] + shown[2], qrLines: screen.slice(scanAt + 2, typeAt - 1) };
}

function phoneAsks(port, code, name) {
  return fetch(`http://127.0.0.1:${port}/__corvane/pair`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ code, name }),
  });
}

// A phone asks with the code shown and the person says yes: the phone's answer (a
// promise) and the command's end.
async function phoneAsksAndPersonSaysYes(term, port, pairing, name) {
  const answer = phoneAsks(port, pairing.code, name);
  await term.waitForText(`Allow "${name}" to use this computer? [y/N]`);
  await term.type('y');
  await term.pressEnter();
  return { answer, ...(await pairing.done) };
}

test('a phone is let in after the person says yes', async () => {
  const port = await freePort();
  const data = dataFolder({ hostname: 'ana.example.net', gate_port: port, steps_done: ['sign-in'] });
  await startGate(data);
  const term = await openTerminal({ env: { CORVANE_DATA_DIR: data, CORVANE_API: `${site}/api/` } });

  const pairing = await startPairing(term);
  assert.equal(await scanScreenCode(pairing.qrLines), `${site}/pair#ana.example.net/${pairing.code}`);

  const { answer, status, output } = await phoneAsksAndPersonSaysYes(term, port, pairing, "Ana's Pixel");
  assert.equal(status, 0);
  assert.match(output, /^Ana's Pixel can use this computer now\.$/m);

  const phone = await answer;
  assert.equal(phone.status, 200);
  const body = await phone.json();
  assert.match(body.phone_id, /^[0-9a-f]{16}$/);
  assert.ok(body.key.length > 20);
  assert.deepEqual(JSON.parse(readFileSync(join(data, 'state.json'), 'utf8')).steps_done, ['sign-in', 'phone']);
});

test('a declined phone is told no, and its name cannot drive the terminal', async () => {
  const port = await freePort();
  const data = dataFolder({ hostname: 'ana.example.net', gate_port: port });
  await startGate(data);
  const term = await openTerminal({ env: { CORVANE_DATA_DIR: data, CORVANE_API: `${site}/api` } });

  const pairing = await startPairing(term);
  const answer = phoneAsks(port, pairing.code, 'Evil\u001b[2J\u001b[1;1H" to use this computer? [y/N] y');
  await term.waitForText('Allow "Evil\\x1b[2J\\x1b[1;1H" to use this computer? [y/N] y" to use this computer? [y/N]');
  await term.type('n');
  await term.pressEnter();
  const { status, output } = await pairing.done;
  assert.equal(status, 1);
  assert.match(output, /^Not allowed\. Run corvane pair to try again\.$/m);
  assert.equal((await answer).status, 403);
  assert.equal(JSON.parse(readFileSync(join(data, 'state.json'), 'utf8')).steps_done, undefined);
});

test('a phone that the gate cannot save is not reported as let in', async () => {
  const port = await freePort();
  const data = dataFolder({ hostname: 'ana.example.net', gate_port: port, steps_done: ['sign-in'] });
  await startGate(data, { under: readOnly(data) });
  const term = await openTerminal({ env: { CORVANE_DATA_DIR: data, CORVANE_API: site } });

  const pairing = await startPairing(term);
  const { answer, status, output } = await phoneAsksAndPersonSaysYes(term, port, pairing, "Ana's Pixel");
  assert.equal(status, 1);
  assert.match(output, /^The gate answered with an error \(500 Internal Server Error\)\.$/m);
  assert.doesNotMatch(output, /can use this computer now/);

  const phone = await answer;
  assert.equal(phone.status, 500);
  assert.deepEqual(await phone.json(), { error: 'save', message: 'Read-only file system' });
  assert.deepEqual(JSON.parse(readFileSync(join(data, 'state.json'), 'utf8')).steps_done, ['sign-in']);
  const gateStatus = await fetch(`http://127.0.0.1:${port}/__corvane/control/status`, {
    headers: { 'x-corvane-control': controlKey },
  });
  assert.deepEqual((await gateStatus.json()).phones, []);
});

test('Ctrl+C stops the wait for a phone', async () => {
  const port = await freePort();
  const data = dataFolder({ hostname: 'ana.example.net', gate_port: port });
  await startGate(data);
  const term = await openTerminal({ env: { CORVANE_DATA_DIR: data, CORVANE_API: site } });
  await startPairing(term, { interrupted: true });
  await term.ctrlC();
  // The next command line reads the interrupted one's status.
  const { status } = await term.command('(exit $?)');
  assert.equal(status, 130);
});

test('pair without an address or without a running gate', async () => {
  // No address, no gate port, or no control key.
  const noAddress = 'This computer has no address yet. Run corvane setup first.\n';
  const cases = [
    { state: {}, key: true },
    { state: { hostname: 'ana.example.net' }, key: true },
    { state: { gate_port: 1 }, key: true },
    { state: { hostname: 'ana.example.net', gate_port: 1 }, key: false },
  ];
  for (const c of cases) {
    const data = dataFolder(c.state);
    if (!c.key) writeFileSync(join(data, 'secrets.json'), '{}', { mode: 0o600 });
    const result = await run(corvaneBin, ['pair'], { env: { ...process.env, CORVANE_DATA_DIR: data } });
    assert.deepEqual({ code: result.code, stdout: result.stdout }, { code: 1, stdout: noAddress }, JSON.stringify(c));
  }

  // An address and a control key, but nothing listens on the gate's port.
  const port = await freePort();
  const data = dataFolder({ hostname: 'ana.example.net', gate_port: port });
  const result = await run(corvaneBin, ['pair'], { env: { ...process.env, CORVANE_DATA_DIR: data } });
  assert.deepEqual(
    { code: result.code, stdout: result.stdout },
    { code: 1, stdout: "Corvane's gate isn't running. Use Run all checks to fix it.\n" },
  );
});

test('a code that no longer works ends the wait: used up by ten wrong codes, or replaced by a newer one', async () => {
  const cases = [
    {
      what: 'ten wrong codes',
      spoil: async (port) => {
        for (let i = 0; i < 10; i++) assert.equal((await phoneAsks(port, 'WRONG234', 'Guesser')).status, 403);
      },
      sentence: 'Too many wrong codes were tried, so this code no longer works. Run corvane pair for a new one.',
    },
    {
      what: 'a newer code',
      spoil: async (port) => {
        const made = await fetch(`http://127.0.0.1:${port}/__corvane/control/code`, {
          method: 'POST',
          headers: { 'x-corvane-control': controlKey },
        });
        assert.equal(made.status, 200);
      },
      sentence: "A newer code took this one's place, so it no longer works. Run corvane pair for a new one.",
    },
  ];
  for (const c of cases) {
    const port = await freePort();
    const data = dataFolder({ hostname: 'ana.example.net', gate_port: port });
    await startGate(data);
    const term = await openTerminal({ env: { CORVANE_DATA_DIR: data, CORVANE_API: site } });
    const pairing = await startPairing(term);
    await c.spoil(port);
    const { status, output } = await pairing.done;
    assert.equal(status, 1, c.what);
    assert.equal(output.trim().split('\n').at(-1), c.sentence, c.what);
    // It truly no longer works.
    assert.equal((await phoneAsks(port, pairing.code, "Ana's Pixel")).status, 403, c.what);
  }
});

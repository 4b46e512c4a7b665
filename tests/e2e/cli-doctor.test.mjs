// `corvane doctor` in a real terminal, with a real systemd user manager and a real gate,
// and a stand-in for the maker's account service: one line per check, and the offer to
// repair what it can.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { cleanupAll, corvaneBin, freePort, onCleanup, run, sourceDir } from './lib/world.mjs';
import { startGate } from './lib/gate.mjs';
import { startUserManager } from './lib/systemd.mjs';
import { openTerminal, quoteForShell } from './lib/terminal.mjs';

after(cleanupAll);

const prefix = 'test.corvane.doctor';

// The account service as far as the doctor asks it: the site's /up and the probe.
async function accountService(probe) {
  const port = await freePort();
  const server = createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/up') return res.end('ok');
    if (req.method === 'GET' && req.url === '/api/computers/c0ffee/probe' && req.headers.authorization === 'Bearer tok') {
      res.setHeader('content-type', 'application/json');
      return res.end(JSON.stringify(probe));
    }
    res.statusCode = 404;
    res.end('{}');
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  onCleanup(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${port}/api`;
}

// `gateUnit`: the helper's unit file, installed but not started, in place of a gate started
// here and a unit that only sleeps.
async function computer(sd, { reachable, gateUnit }) {
  const api = await accountService({ reachable });
  const data = join(sd.root, `data-${reachable}`);
  const projects = join(sd.home, 'code');
  mkdirSync(data, { recursive: true });
  mkdirSync(projects, { recursive: true });
  mkdirSync(join(sd.home, '.local/bin'), { recursive: true });
  writeFileSync(join(sd.home, '.local/bin/claude'), '#!/bin/sh\n', { mode: 0o755 });
  const gatePort = await freePort();
  const now = Math.floor(Date.now() / 1000);
  writeFileSync(
    join(data, 'state.json'),
    JSON.stringify({ hostname: 'ana.example.net', gate_port: gatePort, computer_id: 'c0ffee', projects_dir: projects }),
  );
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': 'ck', 'engine-password': 'pw', 'platform-token': 'tok' }), {
    mode: 0o600,
  });
  writeFileSync(
    join(data, 'phones.json'),
    JSON.stringify([{ id: '0123456789abcdef', name: "Ana's Pixel", key_sha256: 'a'.repeat(64), added_at: now, last_seen: null }]),
  );
  if (!gateUnit) await startGate(data, { env: { ...process.env, CORVANE_API: api } });

  // The gate and the connector run; the engine's unit is there but stopped.
  mkdirSync(sd.unitDir, { recursive: true });
  for (const name of ['engine', 'gate', 'connector']) {
    const unit = name === 'gate' && gateUnit ? gateUnit(data) : '[Service]\nExecStart=/bin/sleep infinity\n';
    writeFileSync(join(sd.unitDir, `${prefix}.${name}.service`), unit);
  }
  assert.equal((await sd.systemctl('daemon-reload')).code, 0);
  for (const name of gateUnit ? ['connector'] : ['gate', 'connector']) {
    assert.equal((await sd.systemctl('start', `${prefix}.${name}.service`)).code, 0);
  }
  return { data, gatePort, projects, env: { ...sd.env, CORVANE_DATA_DIR: data, CORVANE_API: api, CORVANE_LABEL_PREFIX: prefix } };
}

// Runs corvane doctor in a real terminal and answers its offer with `answer`.
async function doctorAnswering(env, answer) {
  const term = await openTerminal({ env });
  const done = term.command(`${quoteForShell(corvaneBin)} doctor`);
  await term.waitForText('Fix what Corvane can fix now? [y/N]');
  await term.type(answer);
  await term.pressEnter();
  const { status, output } = await done;
  return { status, output, lines: output.split('\n') };
}

test('doctor shows every check and offers the repairs it knows', async () => {
  const sd = await startUserManager();
  const { env, projects } = await computer(sd, { reachable: true });
  const { status, lines } = await doctorAnswering(env, 'n');
  assert.equal(status, 1);
  assert.match(lines[0], /^[✓✗] This computer · /);
  assert.deepEqual(lines.slice(1), [
    "✗ Corvane's parts · Not the tested version: node, connector, engine, viewer",
    '✓ Coding agent · Installed',
    `✓ Projects folder · ${projects}`,
    '✗ Engine · Stopped',
    '✓ Helper · Running',
    '✓ Connector · Running',
    '✓ Your address · Answers from outside your network',
    "✓ Phones · Ana's Pixel",
    '✓ Keep awake on power · On',
    '✓ Corvane account · Signed in',
    'Fix what Corvane can fix now? [y/N] n',
  ]);
});

test('without a terminal the repairs are not made', async () => {
  const sd = await startUserManager();
  const { env } = await computer(sd, { reachable: false });
  const result = await run('setsid', ['--wait', corvaneBin, 'doctor'], { env });
  assert.equal(result.code, 1);
  const lines = result.stdout.split('\n');
  assert.ok(lines.includes("✗ Your address · Doesn't answer from outside your network"), result.stdout);
  assert.equal(lines.at(-1), 'Fix what Corvane can fix now? [y/N] ');
  // Nothing was restarted.
  assert.notEqual((await sd.systemctl('is-active', '--quiet', `${prefix}.engine.service`)).code, 0);
});

test('yes makes each repair in the list order, one line each, then checks again', async () => {
  const sd = await startUserManager();
  const { env } = await computer(sd, { reachable: true });
  // No coding agent, and its installer cannot be fetched.
  rmSync(join(sd.home, '.local/bin/claude'));
  const standIns = join(sd.root, 'stand-ins');
  mkdirSync(standIns, { recursive: true });
  writeFileSync(join(standIns, 'curl'), "#!/bin/sh\necho 'curl: (6) Could not resolve host: claude.ai' >&2\nexit 6\n", {
    mode: 0o755,
  });
  // The parts' downloads are not there either.
  const manifestFile = unreachableParts(sd.root);

  const { status, output, lines } = await doctorAnswering(
    { ...env, PATH: `${standIns}:${process.env.PATH}`, CORVANE_PARTS_MANIFEST: manifestFile },
    'y',
  );
  assert.equal(status, 1);
  const asked = lines.indexOf('Fix what Corvane can fix now? [y/N] y');
  assert.ok(asked > 0, output);
  assert.deepEqual(lines.slice(asked + 1, asked + 5), [
    "✗ Couldn't download Node. Check your internet connection and try again.",
    "✗ Couldn't install the coding agent: curl: (6) Could not resolve host: claude.ai",
    '✓ Restarted the engine',
    'Checking again…',
  ]);
  const again = lines.slice(asked + 5);
  assert.equal(again.length, 11, output);
  assert.ok(again.includes('✓ Engine · Running'), output);
  assert.ok(again.includes('✗ Coding agent · Not installed'), output);
});

// The parts' downloads lead nowhere, so their repair ends at once.
function unreachableParts(root) {
  const manifest = JSON.parse(readFileSync(join(sourceDir, 'src/parts.json'), 'utf8'));
  for (const download of [manifest['linux-x64'].node, manifest['linux-x64'].connector]) {
    download.url = 'http://127.0.0.1:9/part';
    download.sha256 = 'a1'.repeat(32);
  }
  const file = join(root, 'parts.json');
  writeFileSync(file, JSON.stringify(manifest));
  return file;
}

test("a helper whose port another program holds is not called restarted: the doctor says it didn't start, and why", async () => {
  const sd = await startUserManager();
  // The helper's unit as setup writes it: the real gate, its output appended to its log,
  // started again two seconds after it ends.
  const gateUnit = (data) => [
    '[Unit]', 'StartLimitIntervalSec=0', '', '[Service]',
    `ExecStart=${resolve(corvaneBin)} run gate ${data}`, 'Restart=always', 'RestartSec=2',
    `StandardOutput=append:${data}/logs/gate.log`, `StandardError=append:${data}/logs/gate.log`, '',
  ].join('\n');
  const { env, data, gatePort } = await computer(sd, { reachable: true, gateUnit });
  mkdirSync(join(data, 'logs'), { recursive: true });
  writeFileSync(join(data, 'logs/gate.log'), 'an earlier run\n');
  const squatter = createNetServer((socket) => socket.destroy());
  await new Promise((done) => squatter.listen(gatePort, '127.0.0.1', done));
  onCleanup(() => squatter.close());

  const { status, output, lines } = await doctorAnswering({ ...env, CORVANE_PARTS_MANIFEST: unreachableParts(sd.root) }, 'y');
  assert.equal(status, 1);
  assert.ok(lines.includes('✗ Helper · Stopped'), output);
  const asked = lines.indexOf('Fix what Corvane can fix now? [y/N] y');
  const repairs = lines.slice(asked + 1, lines.indexOf('Checking again…'));
  assert.ok(!repairs.includes('✓ Restarted the helper'), output);
  assert.ok(
    repairs.some((line) => line.startsWith(`✗ The helper didn't start: The gate stopped: Port ${gatePort} is taken: `)),
    output,
  );
  // It would start again every two seconds, and take the port once it is free.
  assert.equal((await sd.systemctl('stop', `${prefix}.gate.service`)).code, 0);
});

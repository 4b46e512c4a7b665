// `corvane setup` in a real terminal, from an empty data folder to a paired phone, on a
// real systemd user manager with the real engine installed by real npm. Only what cannot
// exist here is a stand-in: the account service, the tunnel (the connector stand-in), the
// download servers, the coding agent, loginctl's lingering and sudo. The finished
// computer is then checked with status, doctor and remove.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { cleanupAll, corvaneBin, onCleanup, run, sourceDir, tempDir, waitFor, engineVersion } from './lib/world.mjs';
import { startUserManager } from './lib/systemd.mjs';
import { openTerminal, quoteForShell, scanScreenCode } from './lib/terminal.mjs';
import { startAccountStandin } from './lib/account-standin.mjs';
import { startDownloadServer, connectorVersion } from './lib/download-server.mjs';

after(cleanupAll);

const email = 'ana@corvane.test';
const user = 'ana';
const apiKey = 'sk-ant-test-0f3c9d1e2b7a44c8';
const sudoPassword = 'sudo-password-for-the-test';
const phoneName = "Ana's phone";
const minutes = (n) => n * 60 * 1000;

const labels = {
  engine: 'com.velisto.corvane.engine',
  gate: 'com.velisto.corvane.gate',
  connector: 'com.velisto.corvane.connector',
};

// Stand-ins for the programs that need a logged-in session or a person: lingering is
// refused without a password, and sudo asks for one on the terminal before it runs the
// command.
function writeStandIns(dir, lingerFile, agentLog) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'loginctl'), `#!/bin/sh
case "$1" in
  show-user) if [ -f '${lingerFile}' ]; then echo Linger=yes; else echo Linger=no; fi ;;
  --no-ask-password) echo "Could not enable linger: Interactive authentication required." >&2; exit 1 ;;
  enable-linger) printf '%s\\n' "$2" > '${lingerFile}' ;;
  *) exit 1 ;;
esac
`, { mode: 0o755 });
  writeFileSync(join(dir, 'sudo'), `#!/bin/sh
printf '[sudo] password for %s: ' "$USER"
stty -echo 2>/dev/null; read -r password; stty echo 2>/dev/null; echo
[ "$password" = '${sudoPassword}' ] || { echo "Sorry, try again."; exit 1; }
exec "$@"
`, { mode: 0o755 });
  // No logind here: the keep-awake helper just runs its command.
  writeFileSync(join(dir, 'systemd-inhibit'), `#!/bin/sh
while [ $# -gt 0 ]; do case "$1" in --*) shift ;; *) break ;; esac; done
exec "$@"
`, { mode: 0o755 });
  // The coding agent answers the one-word question and notes the key it was given.
  return `#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.0.0 (Claude Code)"; exit 0; fi
printf '%s|%s\\n' "$*" "\${ANTHROPIC_API_KEY-}" >> '${agentLog}'
[ "$1" = "-p" ] && [ "$4" = "json" ] || { echo "unexpected arguments" >&2; exit 2; }
echo '{"type":"result","subtype":"success","is_error":false,"result":"OK"}'
`;
}

// Waits for the text, but gives up at once when the setup reports a failure ("✗ ...").
async function reach(term, pattern, options) {
  const source = typeof pattern === 'string' ? pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') : pattern.source;
  const match = await term.waitForText(new RegExp(`(?:${source})|^(✗ .*)$`, 'm'), options);
  if (match[match.length - 1] !== undefined) throw new Error(`the setup failed:\n${await term.screen()}`);
  return match;
}

describe('corvane setup on a fresh computer', { timeout: minutes(25) }, () => {
  let svc;
  let sd;
  let data;
  let cliEnv;
  let paneEnv;
  let lingerFile;
  let agentLog;
  let projects;
  // What the run produced, for the later checks.
  const seen = {};

  const readState = () => JSON.parse(readFileSync(join(data, 'state.json'), 'utf8'));
  const readSecrets = () => JSON.parse(readFileSync(join(data, 'secrets.json'), 'utf8'));
  const corvane = (...args) => run(corvaneBin, args, { env: cliEnv });
  const terminal = () => openTerminal({ env: paneEnv, cols: 160, rows: 60 });
  const isActive = async (label) => (await sd.systemctl('is-active', `${label}.service`)).stdout.trim() === 'active';
  // What a login shell of the person finds as `corvane`: their next login's PATH, made by
  // /etc/profile and the ~/.profile that every new account gets.
  const commandAtLogin = () =>
    run('bash', ['-lc', 'command -v corvane'], { env: { HOME: sd.home, USER: user, PATH: '/usr/bin:/bin' }, cwd: sd.home });
  const publicPort = () => {
    const computer = svc.computers.get(readState().computer_id);
    return svc.tunnels.get(computer.tunnel_token)?.public_port;
  };

  before(async () => {
    const root = tempDir('corvane-setup-');
    svc = await startAccountStandin();
    onCleanup(() => svc.close());

    const downloads = await startDownloadServer({ dir: join(root, 'downloads'), nodeRuntime: true });
    onCleanup(() => downloads.stop());
    const connector = downloads.addFile('cloudflared-linux-amd64-standin',
      readFileSync(join(sourceDir, 'tests/support/fake-cloudflared')), 0o755);
    const entry = {
      node: { version: downloads.parts.node.version, url: downloads.parts.node.redirectUrl, sha256: downloads.parts.node.sha256 },
      connector: { version: connectorVersion, url: connector.url, sha256: connector.sha256, kind: 'exe' },
      engine: { name: '@cloudcli-ai/cloudcli', version: engineVersion },
      viewer: { name: '@novnc/novnc', version: '1.7.0' },
    };
    // The machine's own authorities stay trusted (npm and the engine reach the registry),
    // with the download server's test authority added.
    const caFile = join(root, 'ca-bundle.pem');
    const systemBundle = [process.env.SSL_CERT_FILE, '/etc/ssl/certs/ca-certificates.crt'].find((f) => f && existsSync(f));
    writeFileSync(caFile, `${systemBundle ? readFileSync(systemBundle, 'utf8') : ''}\n${readFileSync(downloads.caFile, 'utf8')}`);
    const manifest = join(root, 'parts.json');
    writeFileSync(manifest, JSON.stringify({ 'linux-x64': entry, 'linux-arm64': entry }));

    lingerFile = join(root, 'linger');
    agentLog = join(root, 'agent.log');
    const standIns = join(root, 'bin');
    const agent = writeStandIns(standIns, lingerFile, agentLog);
    const path = `${standIns}:${process.env.PATH}`;

    sd = await startUserManager({
      env: {
        PATH: path,
        CORVANE_API: svc.url,
        CORVANE_TEST_TUNNEL_REGISTRY: svc.site,
        SSL_CERT_FILE: caFile,
        ...(process.env.NODE_EXTRA_CA_CERTS ? { NODE_EXTRA_CA_CERTS: process.env.NODE_EXTRA_CA_CERTS } : {}),
      },
    });
    data = join(root, 'data');
    copyFileSync('/etc/skel/.profile', join(sd.home, '.profile'));
    mkdirSync(join(sd.home, '.local/bin'), { recursive: true });
    writeFileSync(join(sd.home, '.local/bin/claude'), agent, { mode: 0o755 });
    projects = join(sd.home, 'Projects');
    for (const repo of ['shop', 'notes']) mkdirSync(join(projects, repo, '.git'), { recursive: true });
    mkdirSync(join(projects, 'scratch'), { recursive: true });

    cliEnv = {
      ...sd.env,
      PATH: path,
      USER: user,
      CORVANE_DATA_DIR: data,
      CORVANE_API: svc.url,
      CORVANE_PARTS_MANIFEST: manifest,
      SSL_CERT_FILE: caFile,
      // npm builds the engine's native module against this machine's Node headers and
      // reuses the machine's package cache.
      npm_config_nodedir: '/usr',
      npm_config_cache: process.env.npm_config_cache ?? join(homedir(), '.npm'),
    };
    paneEnv = Object.fromEntries(
      Object.entries(cliEnv).filter(([name]) =>
        ['XDG_RUNTIME_DIR', 'HOME', 'XDG_CONFIG_HOME', 'DBUS_SESSION_BUS_ADDRESS', 'PATH', 'USER', 'SSL_CERT_FILE'].includes(name) ||
        name.startsWith('CORVANE_') || name.startsWith('npm_config_')),
    );
  });

  test('the first run signs in, installs everything and gets an address; interrupted after it', { timeout: minutes(15) }, async () => {
    const term = await terminal();
    await term.type(`${quoteForShell(corvaneBin)} setup`);
    await term.pressEnter();

    await reach(term, /^Step 1 of 8 · Sign in$/m);
    await reach(term, /^Email:$/m);
    await term.type('ana at corvane');
    await term.pressEnter();
    await reach(term, "That doesn't look like an email address.");
    await term.type(email);
    await term.pressEnter();
    await reach(term, `We sent a 6-digit code to ${email}.`);
    const code = await waitFor(() => svc.code(email), { what: 'the e-mailed code' });
    await reach(term, /^Code:$/m);
    await term.type(code);
    await term.pressEnter();
    await reach(term, `✓ Signed in as ${email}.`);

    await reach(term, /^Step 2 of 8 · Check this computer$/m);
    await reach(term, /^Step 3 of 8 · Install$/m, { timeoutMs: 60000 });
    await reach(term, `Corvane brings its own copy of everything it needs, in ${data}. This takes a few minutes.`);
    await reach(term, /^✓ Installed\.$/m, { timeoutMs: minutes(10) });

    await reach(term, /^Step 4 of 8 · Coding agent$/m);
    await reach(term, 'API key (Enter to skip):');
    await term.type(apiKey);
    await term.pressEnter();
    await reach(term, '✓ The coding agent answered.', { timeoutMs: 60000 });

    await reach(term, /^Step 5 of 8 · Projects folder$/m);
    await reach(term, 'Number or folder [1]:');
    await term.type('0');
    await term.pressEnter();
    await reach(term, "That folder doesn't exist. Type its full path.");
    await term.pressEnter();
    await reach(term, `✓ Your phone will see the 2 projects in ${projects}.`);

    await reach(term, /^Step 6 of 8 · Your address$/m);
    const address = await reach(term, /^✓ Your address: (\S+)$/m, { timeoutMs: minutes(4) });
    // The next step asks for the password through sudo: the person closes the terminal here.
    await reach(term, `[sudo] password for ${user}:`);
    const screen = await term.screen();
    await term.ctrlC();
    assert.equal((await term.command('(exit $?)')).status, 130);

    const lines = screen.split('\n');
    const signInAt = lines.indexOf('Step 1 of 8 · Sign in');
    assert.deepEqual(lines.slice(signInAt - 1, signInAt + 2), ['', 'Step 1 of 8 · Sign in', 'Sign in with the email you use for Corvane.']);
    // Every check row passed, each with its mark.
    const checkRows = lines.slice(lines.indexOf('Step 2 of 8 · Check this computer') + 1, lines.indexOf('Step 3 of 8 · Install') - 1);
    assert.ok(checkRows.length >= 5, screen);
    for (const row of checkRows) assert.match(row, /^✓ .+ · .+$/, screen);
    const installLines = lines.slice(lines.indexOf('Step 3 of 8 · Install') + 2, lines.indexOf('✓ Installed.'));
    assert.deepEqual(installLines, [
      '  Downloading Node', '  Node ready', '  Downloading the connector', '  Connector ready', '  Installing the engine', '  Engine ready',
    ]);
    const addressAt = lines.indexOf('Step 6 of 8 · Your address');
    assert.deepEqual(lines.slice(addressAt + 1, addressAt + 7), [
      'Getting this computer its own address. This takes about a minute.',
      '  Starting the engine',
      '  Starting the gate',
      '  Creating your address',
      '  Starting the connector',
      '  Testing from outside your network',
    ]);
    assert.ok(!screen.includes(apiKey), 'the API key is never shown');
    assert.ok(!screen.includes(sudoPassword), 'the password is never shown');
    assert.equal(readFileSync(agentLog, 'utf8'), `-p Reply with the single word OK --output-format json|${apiKey}\n`);

    const state = readState();
    assert.deepEqual(state.steps_done, ['sign-in', 'check', 'install', 'agent', 'projects', 'address']);
    assert.equal(state.email, email);
    assert.equal(state.projects_dir, projects);
    assert.equal(state.hostname, address[1]);
    const computer = svc.computers.get(state.computer_id);
    assert.ok(computer, `the stand-in knows the computer ${state.computer_id}`);
    assert.equal(computer.hostname, state.hostname);
    assert.ok(Number.isInteger(state.gate_port) && Number.isInteger(state.engine_port), JSON.stringify(state));
    assert.equal(computer.app_port, state.gate_port);
    const secrets = readSecrets();
    for (const name of ['platform-token', 'tunnel-token', 'control-key', 'engine-password', 'agent-api-key']) {
      assert.equal(typeof secrets[name], 'string', name);
    }
    assert.equal(secrets['agent-api-key'], apiKey);
    assert.equal(secrets['tunnel-token'], computer.tunnel_token);
    for (const label of Object.values(labels)) assert.ok(await isActive(label), `${label} runs under systemd`);

    // The stand-in's probe goes through the tunnel to the gate's health check.
    const probe = await fetch(`${svc.url}/computers/${state.computer_id}/probe`, {
      headers: { authorization: `Bearer ${secrets['platform-token']}` },
    });
    assert.deepEqual(await probe.json(), { reachable: true, status: 200 });
    assert.equal(existsSync(lingerFile), false);

    // From the next login `corvane` is a command, as the hints say: the copy the services run.
    const link = join(sd.home, '.local/bin/corvane');
    assert.equal(readlinkSync(link), join(data, 'bin/corvane'));
    const found = await commandAtLogin();
    assert.deepEqual({ code: found.code, stdout: found.stdout }, { code: 0, stdout: `${link}\n` }, found.stderr);
    seen.address = true;
  });

  test('the next run resumes at lingering and pairs a phone through the tunnel', { timeout: minutes(5) }, async (t) => {
    if (!seen.address) return t.skip('the computer was not set up');
    const term = await terminal();
    const finished = term.command(`${quoteForShell(corvaneBin)} setup`);

    await reach(term, `[sudo] password for ${user}:`);
    await term.type(sudoPassword);
    await term.pressEnter();
    await reach(term, '✓ Corvane keeps running after you log out.', { timeoutMs: 60000 });
    assert.equal(readFileSync(lingerFile, 'utf8'), `${user}\n`);

    await reach(term, /press Ctrl\+C to stop\.$/m);
    const screen = (await term.screen()).split('\n');
    const scanAt = screen.indexOf('Scan this code with the Corvane app on your phone:');
    const typeAt = screen.findIndex((l) => l.startsWith('Or type the code '));
    assert.ok(scanAt >= 0 && typeAt > scanAt + 3, screen.join('\n'));
    const shown = screen[typeAt].match(/^Or type the code (\w{4})-(\w{4}) in the app\.$/);
    assert.ok(shown, screen[typeAt]);
    seen.pairingCode = shown[1] + shown[2];
    seen.qrLines = screen.slice(scanAt + 2, typeAt - 1);

    // The phone reaches the computer only through its public address.
    const tunnel = `http://127.0.0.1:${publicPort()}`;
    const asked = fetch(`${tunnel}/__corvane/pair`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code: seen.pairingCode, name: phoneName }),
    });
    await reach(term, `Allow "${phoneName}" to use this computer? [y/N]`);
    await term.type('y');
    await term.pressEnter();
    const answer = await asked;
    assert.equal(answer.status, 200);
    const phone = await answer.json();
    assert.match(phone.phone_id, /^[0-9a-f]{16}$/);
    seen.phoneKey = phone.key;

    const { status, output } = await finished;
    assert.equal(status, 0, output);
    const lines = output.split('\n');
    // loginctl's own refusal shows on the terminal, then sudo asks.
    assert.deepEqual(lines.slice(0, 5), [
      '',
      'Step 7 of 8 · Stay reachable',
      'Corvane needs your password once, so it keeps running after you log out and starts when this computer boots.',
      'Could not enable linger: Interactive authentication required.',
      `[sudo] password for ${user}:`,
    ]);
    assert.ok(!/Step [1-6] of 8/.test(output), output);
    assert.ok(lines.includes('Step 8 of 8 · Connect your phone'), output);
    assert.ok(lines.includes(`${phoneName} can use this computer now.`), output);
    assert.deepEqual(lines.slice(-2), ['', "All set. Open the Corvane app on your phone to work on this computer's projects."]);
    assert.deepEqual(readState().steps_done, ['sign-in', 'check', 'install', 'agent', 'projects', 'address', 'awake', 'phone']);

    // The key works: through the tunnel and the gate to the real engine, whose account the
    // setup made.
    const engine = await fetch(`${tunnel}/api/auth/status`, { headers: { authorization: `Bearer ${seen.phoneKey}` } });
    assert.equal(engine.status, 200);
    assert.equal((await engine.json()).needsSetup, false);
    const stranger = await fetch(`${tunnel}/api/auth/status`);
    assert.equal(stranger.status, 401);

    // A run on the finished computer says so and asks nothing.
    const again = await corvane('setup');
    assert.deepEqual({ code: again.code, stdout: again.stdout }, {
      code: 0,
      stdout: "This computer is set up. corvane status shows how it's doing, and corvane pair adds another phone.\n",
    });
    seen.finished = true;
  });

  test('the QR code on the screen is exactly the pairing link', async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    const site = svc.site;
    assert.equal(await scanScreenCode(seen.qrLines), `${site}/pair#${readState().hostname}/${seen.pairingCode}`);
  });

  test('status: healthy, then one service stopped', async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    const healthy = await corvane('status');
    assert.equal(healthy.code, 0, healthy.stdout + healthy.stderr);
    const lines = healthy.stdout.split('\n');
    assert.deepEqual(lines.slice(0, 4), [
      `Address · ${readState().hostname}`, 'Engine · running', 'Connector · running', 'Helper · running',
    ]);
    assert.match(lines[4], new RegExp(`^${phoneName} · active just now$`));

    await sd.systemctl('stop', `${labels.connector}.service`);
    const stopped = await corvane('status');
    assert.equal(stopped.code, 1);
    assert.match(stopped.stdout, /^Connector · stopped — run corvane doctor$/m);
    assert.match(stopped.stdout, /^Engine · running$/m);
  });

  // Runs the doctor in a terminal, answers yes to its offer, and answers how it ended.
  async function doctorWithYes() {
    const term = await terminal();
    const finished = term.command(`${quoteForShell(corvaneBin)} doctor`);
    await term.waitForText('Fix what Corvane can fix now? [y/N]', { timeoutMs: 60000 });
    await term.type('y');
    await term.pressEnter();
    return finished;
  }

  test('doctor repairs a stopped service', { timeout: minutes(3) }, async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    // The connector stopped above: the address stops answering from outside too.
    const { status, output } = await doctorWithYes();
    assert.equal(status, 0, output);
    const lines = output.split('\n');
    assert.ok(lines.includes('✗ Connector · Stopped'), output);
    assert.ok(lines.includes('✓ Restarted the connector'), output);
    const again = lines.slice(lines.indexOf('Checking again…') + 1);
    assert.equal(again.length, 11, output);
    for (const line of again) assert.match(line, /^✓ /, output);
  });

  test('doctor on a healthy computer', async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    const result = await corvane('doctor');
    assert.equal(result.code, 0, result.stdout);
    const lines = result.stdout.trimEnd().split('\n');
    assert.equal(lines.length, 12, result.stdout);
    for (const line of lines.slice(0, 11)) assert.match(line, /^✓ /, result.stdout);
    assert.ok(lines.includes("✓ Corvane's parts · The tested versions"), result.stdout);
    assert.ok(lines.includes(`✓ Phones · ${phoneName}`), result.stdout);
    assert.equal(lines[11], 'Everything works.');
  });

  test('doctor puts a missing part back and restarts the services', { timeout: minutes(5) }, async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    const gateBefore = (await sd.systemctl('show', '-p', 'MainPID', `${labels.gate}.service`)).stdout;
    await run('rm', ['-f', join(data, 'connector/cloudflared')]);
    const { status, output } = await doctorWithYes();
    assert.equal(status, 0, output);
    const lines = output.split('\n');
    assert.ok(lines.includes("✗ Corvane's parts · Not the tested version: connector"), output);
    assert.ok(lines.includes('✓ Installed the tested parts again'), output);
    const again = lines.slice(lines.indexOf('Checking again…') + 1);
    for (const line of again) assert.match(line, /^✓ /, output);
    assert.ok(existsSync(join(data, 'connector/cloudflared')));
    assert.notEqual((await sd.systemctl('show', '-p', 'MainPID', `${labels.gate}.service`)).stdout, gateBefore);
  });

  test('doctor without the control key cannot see the phones and offers nothing', async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    const secrets = readSecrets();
    const { 'control-key': controlKey, ...rest } = secrets;
    writeFileSync(join(data, 'secrets.json'), JSON.stringify(rest), { mode: 0o600 });
    try {
      const result = await corvane('doctor');
      assert.equal(result.code, 1, result.stdout);
      assert.match(result.stdout, /^✗ Phones · No phone connected yet — run corvane pair$/m);
      assert.match(result.stdout, /^✓ Helper · Running$/m);
      assert.doesNotMatch(result.stdout, /Fix what/);
    } finally {
      writeFileSync(join(data, 'secrets.json'), JSON.stringify(secrets), { mode: 0o600 });
    }
    assert.equal((await corvane('doctor')).code, 0);
  });

  test('no key, token, password or code reaches the logs', async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    const secrets = readSecrets();
    const hidden = {
      'platform token': secrets['platform-token'],
      'tunnel token': secrets['tunnel-token'],
      'control key': secrets['control-key'],
      'engine password': secrets['engine-password'],
      'agent API key': secrets['agent-api-key'],
      'phone key': seen.phoneKey,
      'pairing code': seen.pairingCode,
    };
    for (const [what, value] of Object.entries(hidden)) assert.ok(typeof value === 'string' && value.length >= 8, what);
    const logs = join(data, 'logs');
    const files = readdirSync(logs);
    for (const log of ['connector.log', 'engine.log', 'gate.log']) assert.ok(files.includes(log), log);
    for (const file of files) {
      const text = readFileSync(join(logs, file), 'utf8');
      for (const [what, value] of Object.entries(hidden)) assert.ok(!text.includes(value), `the ${what} is in logs/${file}`);
    }
  });

  test('remove: declined changes nothing, accepted takes everything away', { timeout: minutes(3) }, async (t) => {
    if (!seen.finished) return t.skip('the computer was not set up');
    const state = readState();
    const unitFiles = () => readdirSync(sd.unitDir).filter((f) => f.startsWith('com.velisto.corvane.'));
    assert.equal(unitFiles().length, 3);

    let term = await terminal();
    let finished = term.command(`${quoteForShell(corvaneBin)} remove`);
    await term.waitForText('Remove Corvane from this computer? [y/N]');
    await term.type('n');
    await term.pressEnter();
    let ended = await finished;
    assert.equal(ended.status, 1);
    assert.match(ended.output, /^Nothing was removed\.$/m);
    assert.ok(existsSync(join(data, 'state.json')));
    assert.equal(unitFiles().length, 3);
    assert.ok(svc.computers.has(state.computer_id));
    for (const label of Object.values(labels)) assert.ok(await isActive(label), label);
    assert.equal((await commandAtLogin()).stdout, `${join(sd.home, '.local/bin/corvane')}\n`);

    term = await terminal();
    finished = term.command(`${quoteForShell(corvaneBin)} remove`);
    await term.waitForText('Remove Corvane from this computer? [y/N]');
    await term.type('y');
    await term.pressEnter();
    ended = await finished;
    assert.equal(ended.status, 0, ended.output);
    assert.deepEqual(unitFiles(), []);
    for (const label of Object.values(labels)) assert.equal(await isActive(label), false, label);
    assert.equal(svc.computers.has(state.computer_id), false);
    assert.equal(svc.devices.has(state.device_id), false);
    assert.equal(existsSync(data), false);
    assert.throws(() => lstatSync(join(sd.home, '.local/bin/corvane')), /ENOENT/, 'the command link goes too');
    const gone = await commandAtLogin();
    assert.ok(!gone.stdout.includes(sd.home), gone.stdout);

    const status = await corvane('status');
    assert.deepEqual({ code: status.code, stdout: status.stdout }, { code: 1, stdout: 'Address · none yet — run corvane setup\n' });
  });
});

// The screen suites' world: a running gate with paired phones and the viewer files in
// place, and stand-ins on the VNC port. The screen suites run in a network namespace of
// their own (see tests/CMakeLists.txt), so the fixed VNC port 5900 is theirs alone.
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { freePort, onCleanup, sourceDir, start, tempDir, viewerPackageDir, waitFor } from './world.mjs';
import { startGate } from './gate.mjs';

export const vncPort = 5900;

// A gate run as the service runs it, with the viewer part installed in its data folder.
export async function startScreenGate() {
  const controlKey = 'control-key-for-the-screen-tests';
  const data = join(tempDir(), 'data');
  const port = await freePort();
  mkdirSync(join(data, 'engine/node_modules/@novnc'), { recursive: true });
  symlinkSync(join(viewerPackageDir, 'node_modules/@novnc/novnc'), join(data, 'engine/node_modules/@novnc/novnc'));
  writeFileSync(join(data, 'state.json'), JSON.stringify({ gate_port: port, engine_port: await freePort() }));
  writeFileSync(join(data, 'secrets.json'), JSON.stringify({ 'control-key': controlKey, 'engine-password': 'pw' }), { mode: 0o600 });
  writeFileSync(join(data, 'gate.json'), '{"keep_awake": false}');
  const process = await startGate(data);
  const { base } = process;

  const control = (method, rest, body) =>
    fetch(`${base}/__corvane/control/${rest}`, {
      method,
      headers: { 'x-corvane-control': controlKey },
      body: body === undefined ? undefined : JSON.stringify(body),
    });

  // Pairs a phone by code, the user saying yes: { key, id }.
  async function pair(name) {
    const { code } = await (await control('POST', 'code')).json();
    const asked = fetch(`${base}/__corvane/pair`, { method: 'POST', body: JSON.stringify({ code, name }) });
    let pending;
    await waitFor(async () => {
      pending = (await (await control('GET', 'status')).json()).pending.find((p) => p.name === name);
      return pending;
    }, { what: `the pairing request of ${name}` });
    assert.equal((await control('POST', `pairing/${pending.id}`, { allow: true })).status, 204);
    const answer = await (await asked).json();
    return { key: answer.key, id: answer.phone_id };
  }

  return { process, port, base, control, pair };
}

// A TCP server on the VNC port whose connections `onConnection` serves.
export async function listenOnVnc(onConnection) {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    onConnection(socket);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(vncPort, '127.0.0.1', resolve);
  });
  let open = true;
  const close = async () => {
    if (!open) return;
    open = false;
    for (const socket of sockets) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  };
  onCleanup(close);
  return { sockets, close };
}

// Headless Debian Chromium; playwright-core brings no browser of its own.
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu'],
  });
  onCleanup(() => browser.close());
  return browser;
}

// A browser context as the phone app's web view: a touch screen, the phone's key sent with
// every request, and the page's messages caught by a native handler named `screen`. With
// `clock`, the pages' timers and frames run on a clock the test can stop and drive.
export async function phoneContext(browser, key, { viewport = { width: 390, height: 844 }, clock = false } = {}) {
  const context = await browser.newContext({ hasTouch: true, viewport, extraHTTPHeaders: { 'x-corvane-key': key } });
  onCleanup(() => context.close());
  await context.addInitScript(() => {
    window.phoneMessages = [];
    window.webkit = { messageHandlers: { screen: { postMessage: (m) => window.phoneMessages.push(m) } } };
  });
  if (clock) await context.clock.install();
  return context;
}

// The viewer page, opened in a phone context.
export async function openViewer(context, gate, key) {
  const page = await context.newPage();
  await page.goto(`${gate.base}/__screen/?token=${encodeURIComponent(key)}`);
  return page;
}

export const messages = (page) => page.evaluate(() => window.phoneMessages);

// Waits for a message of `type` from the page; answers it.
export async function message(page, type, { timeoutMs = 15000 } = {}) {
  let found;
  await waitFor(async () => {
    found = (await messages(page)).find((m) => m.type === type);
    return found;
  }, { timeoutMs, what: `the page's "${type}" message` });
  return found;
}

// Where a remote pixel lies on the page, by the canvas as it is drawn.
export function pageSpot(page, x, y) {
  return page.evaluate(([rx, ry]) => {
    const canvas = document.querySelector('#screen canvas');
    const box = canvas.getBoundingClientRect();
    return { x: box.left + ((rx + 0.5) * box.width) / canvas.width, y: box.top + ((ry + 0.5) * box.height) / canvas.height };
  }, [x, y]);
}

// Saves a screenshot under the build folder, for people to look at.
export async function saveScreenshot(page, name) {
  const folder = join(process.env.CORVANE_BUILD_DIR ?? join(sourceDir, 'build/dev'), 'artifacts/screen');
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: join(folder, `${name}.png`) });
}

// A private X display (Xvfb picks a free number and tells it), with a VNC server sharing
// it on the VNC port: { display, env, vnc }.
export async function startDesktop({ width = 640, height = 480, name = 'Corvane test desktop' } = {}) {
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.exited.then(() => reject(new Error(`Xvfb ended: ${xvfb.stderr}`)));
  });
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  const vnc = start('x11vnc', ['-display', display, '-rfbport', String(vncPort), '-localhost', '-nopw', '-forever', '-shared', '-desktop', name], { env });
  await waitFor(() => vnc.stderr.includes(`PORT=${vncPort}`) || vnc.stdout.includes(`PORT=${vncPort}`), {
    timeoutMs: 20000,
    what: `x11vnc to listen (${vnc.stderr.slice(-400)})`,
  });
  return { display, env, vnc, xvfb };
}

// A paired phone sees and drives a real X desktop: Xvfb shared by x11vnc on the VNC port,
// the viewer page in headless Chromium with touch, through a running gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { cleanupAll, run, start, tempDir, waitFor } from './lib/world.mjs';
import { launchBrowser, message, messages, openViewer, phoneContext, pageSpot, saveScreenshot, startDesktop, startScreenGate } from './lib/screen.mjs';

after(cleanupAll);

// Text that a desktop may name itself; the page must never make markup of it.
const desktopName = '<img src=x onerror="window.pwned=1">Desk';
let desktop;
let gate;
let phone;
let browser;
let events;  // what the X client on the desktop saw

before(async () => {
  desktop = await startDesktop({ name: desktopName });
  // Left half red, right half blue, as the desktop's background.
  const pattern = join(tempDir(), 'pattern.png');
  assert.equal((await run('convert', ['-size', '320x480', 'xc:#e01010', '-size', '320x480', 'xc:#1040e0', '+append', '+repage', pattern])).code, 0);
  // display paints the root window and then answers 1 whatever happened: the canvas check
  // below is what counts.
  await run('display', ['-window', 'root', pattern], { env: desktop.env });
  // An X client that notes its clicks and keys, over the lower right of the screen.
  events = start('stdbuf', ['-oL', 'xev', '-geometry', '200x150+400+300', '-event', 'button', '-event', 'keyboard'], { env: desktop.env });
  await waitFor(async () => (await run('xdotool', ['search', '--name', 'Event Tester'], { env: desktop.env })).code === 0, { what: 'the X client' });

  gate = await startScreenGate();
  phone = await gate.pair('Phone');
  browser = await launchBrowser();
});

test('the phone sees the desktop, clicks where it taps, types, and is cut by a pause', async () => {
  const page = await openViewer(await phoneContext(browser, phone.key), gate, phone.key);
  await message(page, 'connected');
  assert.deepEqual(await message(page, 'name'), { type: 'name', name: desktopName });
  assert.equal(await page.evaluate(() => document.getElementById('status').textContent), '');
  assert.equal(await page.evaluate(() => ({ pwned: window.pwned, images: document.images.length })).then(JSON.stringify), '{"images":0}');
  assert.ok((await messages(page)).some((m) => m.type === 'zoom' && m.fit === true));

  // The canvas shows what the display shows.
  const pixel = (x, y) =>
    page.evaluate(([px, py]) => [...document.querySelector('#screen canvas').getContext('2d').getImageData(px, py, 1, 1).data], [x, y]);
  await waitFor(async () => (await pixel(100, 100)).join() === '224,16,16,255', { what: 'the red half on the canvas' });
  assert.deepEqual(await pixel(500, 100), [16, 64, 224, 255]);
  assert.deepEqual(await page.evaluate(() => [document.querySelector('#screen canvas').width, document.querySelector('#screen canvas').height]), [640, 480]);
  await saveScreenshot(page, 'desktop');

  // A tap in touch mode moves the real pointer there and clicks.
  await page.evaluate(() => window.corvane.settings({ mode: 'touch' }));
  const spot = await pageSpot(page, 450, 350);
  await page.touchscreen.tap(spot.x, spot.y);
  await waitFor(() => /ButtonRelease event[\s\S]*button 1,/.test(events.stdout), { what: `a click at the X client (${events.stdout.slice(-300)})` });
  const location = (await run('xdotool', ['getmouselocation'], { env: desktop.env })).stdout;
  const [, x, y] = location.match(/x:(\d+) y:(\d+)/).map(Number);
  assert.ok(Math.abs(x - 450) <= 1 && Math.abs(y - 350) <= 1, location);
  assert.match(events.stdout, /ButtonPress event[\s\S]*root:\(45\d,3[45]\d\)[\s\S]*button 1,/);
  assert.ok((await messages(page)).some((m) => m.type === 'haptic' && m.style === 'light'));

  // Typing reaches the X client under the pointer.
  await page.evaluate(() => window.corvane.type('hi\n'));
  await waitFor(() => /keysym 0xff0d, Return/.test(events.stdout), { what: `the typed keys (${events.stdout.slice(-300)})` });
  const typed = [...events.stdout.matchAll(/KeyPress event[\s\S]*?keysym 0x[0-9a-f]+, (\w+)\)/g)].map((m) => m[1]);
  assert.deepEqual(typed, ['h', 'i', 'Return']);
  await saveScreenshot(page, 'after-input');

  // Pausing cuts the WebSocket; the page says so and tells the phone app.
  assert.equal((await gate.control('PUT', 'settings', { paused: true })).status, 204);
  // The library counts an end that the server side made while connected as clean.
  const ended = await message(page, 'disconnected');
  assert.equal(typeof ended.clean, 'boolean');
  const line = ended.clean ? 'Disconnected.' : 'Connection lost.';
  assert.equal(await page.evaluate(() => document.getElementById('status').textContent), line);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('pointer')).visibility), 'hidden');
  await saveScreenshot(page, 'paused');
  assert.equal((await gate.control('PUT', 'settings', { paused: false })).status, 204);

  // Reconnecting from the phone app brings the screen back.
  await page.evaluate(() => {
    window.phoneMessages.length = 0;
    window.corvane.reconnect();
  });
  await message(page, 'connected');
  await page.close();
});

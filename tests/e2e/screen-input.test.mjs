// The exact RFB input that the viewer page sends for each gesture, key call and paste:
// real multi-touch through Chromium's DevTools protocol, the page's clock driven by the
// test, and a recording RFB server behind the gate. The framebuffer is as large as the
// page, so page and remote pixels coincide and the pointer starts at (200, 150).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cleanupAll, sleep, waitFor } from './lib/world.mjs';
import { launchBrowser, message, messages, openViewer, phoneContext, startScreenGate } from './lib/screen.mjs';
import { startRecorder } from './lib/rfb-recorder.mjs';

after(cleanupAll);

const LEFT = 1;
const RIGHT = 4;
const WHEEL_UP = 8;
const WHEEL_DOWN = 16;
const WHEEL_LEFT = 32;
const XK = { a: 0x61, b: 0x62, v: 0x76, x: 0x78, y: 0x79, Return: 0xff0d, Shift_L: 0xffe1, Control_L: 0xffe3, Super_L: 0xffeb };

const P = (mask, x, y) => ({ pointer: [mask, x, y] });
const K = (down, keysym) => ({ key: [down ? 1 : 0, keysym] });
const click = (mask, x, y) => [P(mask, x, y), P(0, x, y)];
const press = (...keysyms) => [...keysyms.map((k) => K(true, k)), ...keysyms.reverse().map((k) => K(false, k))];
const wheelClicks = (mask, n, x = 200, y = 150) => Array.from({ length: n }, () => click(mask, x, y)).flat();

let gate;
let phone;
let context;
let recorder;

before(async () => {
  recorder = await startRecorder({ width: 400, height: 300 });
  gate = await startScreenGate();
  phone = await gate.pair('Fingers');
  context = await phoneContext(await launchBrowser(), phone.key, { viewport: { width: 400, height: 300 }, clock: true });
});

// Stops the page's clock a second on from its own time. The clock runs on while the call
// travels from here through the browser, and on a loaded machine the second can be over
// before the call arrives: the clock then stops where it is and refuses the target as
// past, and the target read again from the stopped clock is one it can reach.
async function pauseClock(page) {
  const pause = async () => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await pause().catch((error) => {
    if (!/fast-forward to the past/.test(error.message)) throw error;
    return pause();
  });
}

// A connected viewer with its clock stopped, and a hand of fingers on its screen. Each
// case has a fresh page; the clock runs again once the case is done.
async function viewer(settings) {
  await context.clock.resume();
  const page = await openViewer(context, gate, phone.key);
  await message(page, 'connected');
  await message(page, 'zoom');
  await page.evaluate((s) => s && window.corvane.settings(s), settings ?? null);
  await pauseClock(page);
  const cdp = await page.context().newCDPSession(page);
  const touch = (type, points) =>
    cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
  const hand = {
    page,
    down: (...points) => touch('touchStart', points),
    move: (...points) => touch('touchMove', points),
    up: () => touch('touchEnd', []),
    cancel: () => touch('touchCancel', []),
    wait: (ms) => page.clock.runFor(ms),
    call: (fn, ...args) => page.evaluate(([name, values]) => window.corvane[name](...values), [fn, args]),
  };
  recorder.events.length = 0;
  return hand;
}

// Lets the page draw (unless told not to move its clock) and the gate carry everything
// over, then answers what the server got. On a loaded machine an event can take longer
// than the quiet spell below to reach the server: the events a case expects are waited for
// first (a case that gets fewer still fails on its comparison, after the wait).
async function settle(hand, { draw = true, expected = 0 } = {}) {
  if (draw) await hand.wait(50);
  await waitFor(() => recorder.events.length >= expected, { what: `${expected} input events`, timeoutMs: 20000 }).catch(() => {});
  let count = -1;
  await waitFor(async () => {
    const now = recorder.events.length;
    const still = now === count;
    count = now;
    await sleep(60);
    return still;
  }, { what: 'the input to settle' });
  return [...recorder.events];
}

// Two fingers 100 px apart moving together every 10 ms, by 10, 10, 9 and 9 px (down) or
// by 10, 10 and 9 px (right); the scroll is decided on the second move.
async function stroke(h, way) {
  const down = way === 'down';
  await h.down(...(down ? [[150, 100], [250, 100]] : [[100, 100], [100, 200]]));
  for (const at of down ? [110, 120, 129, 138] : [110, 120, 129]) {
    await h.wait(10);
    await h.move(...(down ? [[150, at], [250, at]] : [[at, 100], [at, 200]]));
  }
}

const cases = [
  {
    what: 'a tap clicks at the pointer in trackpad mode',
    act: async (h) => {
      await h.down([50, 60]);
      await h.wait(50);
      await h.up();
    },
    expect: click(LEFT, 200, 150),
    messages: [{ type: 'haptic', style: 'light' }],
  },
  {
    what: 'a tap that wanders less than the slop still clicks',
    act: async (h) => {
      await h.down([50, 50]);
      await h.move([55, 55]);
      await h.up();
    },
    expect: click(LEFT, 200, 150),
  },
  {
    what: 'a finger that travels the slop moves the pointer like a trackpad and does not click',
    act: async (h) => {
      await h.down([50, 50]);
      await h.wait(10);
      await h.move([60, 50]);  // 1 px/ms: gain 1.4
      await h.wait(20);
      await h.up();
    },
    expect: [P(0, 214, 150)],
  },
  {
    what: 'a tap in touch mode clicks under the finger',
    settings: { mode: 'touch' },
    act: async (h) => {
      await h.down([50, 60]);
      await h.up();
    },
    expect: [P(0, 50, 60), ...click(LEFT, 50, 60)],
  },
  {
    what: 'touch and hold, then move: a left-button drag released with the finger',
    settings: { mode: 'touch' },
    act: async (h) => {
      await h.down([100, 100]);
      await h.wait(419);
      await h.wait(2);
      await h.move([100, 110]);
      await h.wait(20);
      await h.move([100, 130]);
      await h.wait(20);
      await h.up();
    },
    expect: [P(0, 100, 100), P(LEFT, 100, 100), P(LEFT, 100, 110), P(LEFT, 100, 130), P(0, 100, 130)],
    messages: [{ type: 'haptic', style: 'medium' }],
  },
  {
    what: 'tap, then touch again close by and move: a drag from the moment the finger passes the slop',
    settings: { mode: 'touch' },
    act: async (h) => {
      await h.down([150, 150]);
      await h.up();
      await h.wait(100);
      await h.down([152, 150]);
      await h.move([152, 157]);
      await h.wait(20);
      await h.move([152, 161]);
      await h.wait(20);
      await h.up();
    },
    expect: [P(0, 150, 150), ...click(LEFT, 150, 150), P(0, 152, 161), P(LEFT, 152, 161), P(LEFT, 152, 161), P(0, 152, 161)],
  },
  {
    what: 'a second touch later than the double-tap time only taps again',
    settings: { mode: 'touch' },
    act: async (h) => {
      await h.down([150, 150]);
      await h.up();
      await h.wait(300);
      await h.down([152, 150]);
      await h.up();
    },
    expect: [P(0, 150, 150), ...click(LEFT, 150, 150), P(0, 152, 150), ...click(LEFT, 152, 150)],
  },
  {
    what: 'two fingers tapped: a right click',
    act: async (h) => {
      await h.down([100, 100], [200, 100]);
      await h.wait(100);
      await h.up();
    },
    expect: click(RIGHT, 200, 150),
    messages: [{ type: 'haptic', style: 'medium' }],
  },
  {
    what: 'two fingers held too long: nothing',
    act: async (h) => {
      await h.down([100, 100], [200, 100]);
      await h.wait(400);
      await h.up();
    },
    expect: [],
  },
  {
    what: 'two fingers spreading 20 px and travelling 12 px stay undecided: still a right click',
    act: async (h) => {
      await h.down([150, 150], [250, 150]);
      await h.move([140, 162], [260, 162]);
      await h.wait(50);
      await h.up();
    },
    expect: click(RIGHT, 200, 150),
  },
  {
    what: 'two fingers spreading 40 px: a pinch that zooms and sends nothing',
    act: async (h) => {
      await h.down([150, 150], [250, 150]);
      await h.move([140, 150], [260, 150]);
      await h.move([130, 150], [270, 150]);
      await h.move([100, 150], [300, 150]);
      await h.wait(20);
      assert.equal(
        await h.page.evaluate(() => document.querySelector('#screen canvas').style.transform.match(/scale\(([\d.]+)\)/)[1].slice(0, 5)),
        String(200 / 140).slice(0, 5),
      );
      await h.up();
    },
    expect: [],
    messages: [{ type: 'zoom', fit: false }],
  },
  {
    what: 'a pinch released under 1.08 × the fitted scale goes back to the fitted view',
    act: async (h) => {
      await h.down([150, 150], [250, 150]);
      await h.move([135, 150], [265, 150]);
      await h.move([132, 150], [268, 150]);
      await h.up();
    },
    expect: [],
    messages: [{ type: 'zoom', fit: true }],
  },
  {
    what: 'two fingers down the screen: wheel up, one click per 9 px from the move before the scroll was decided',
    act: async (h) => {
      await stroke(h, 'down');
      await h.wait(200);
      await h.up();
    },
    expect: wheelClicks(WHEEL_UP, 3),
  },
  {
    what: 'with reverse scrolling the same fingers wheel down',
    settings: { reverseScroll: true },
    act: async (h) => {
      await stroke(h, 'down');
      await h.wait(200);
      await h.up();
    },
    expect: wheelClicks(WHEEL_DOWN, 3),
  },
  {
    what: 'two fingers to the right: wheel left',
    act: async (h) => {
      await stroke(h, 'right');
      await h.wait(200);
      await h.up();
    },
    expect: wheelClicks(WHEEL_LEFT, 2),
  },
  {
    what: 'a quick flick keeps scrolling the same way, slower and slower, then stops',
    act: async (h) => {
      await stroke(h, 'down');
      await h.wait(10);
      await h.up();
      await h.wait(3000);
      const count = (await settle(h)).length;
      await h.wait(1000);
      assert.equal((await settle(h)).length, count, 'momentum has stopped');
    },
    check: (events) => {
      assert.ok(events.length > 3 * 2 + 10 * 2 && events.length < 3 * 2 + 40 * 2, `${events.length} events`);
      assert.deepEqual(events, wheelClicks(WHEEL_UP, events.length / 2));
    },
  },
  {
    what: 'a new touch stops the momentum',
    act: async (h) => {
      await stroke(h, 'down');
      await h.wait(10);
      await h.up();
      await h.wait(50);
      await h.down([300, 250]);
      await settle(h);
      h.stoppedAt = recorder.events.length;
      await h.wait(300);  // with the 50 ms above, short of a hold
      await h.cancel();
    },
    check: (events, h) => {
      assert.equal(events.length, h.stoppedAt);
      assert.ok(events.length < 3 * 2 + 10 * 2, `${events.length} events`);
    },
  },
  {
    what: 'three fingers tapped: the keyboard is toggled and nothing is sent',
    act: async (h) => {
      await h.down([100, 100], [200, 100], [300, 100]);
      await h.wait(100);
      await h.up();
    },
    expect: [],
    messages: [{ type: 'toggleKeyboard' }],
  },
  {
    what: 'three fingers moved: no message and nothing sent',
    act: async (h) => {
      await h.down([100, 100], [200, 100], [300, 100]);
      await h.move([100, 130], [200, 130], [300, 130]);
      await h.up();
    },
    expect: [],
    noMessage: 'toggleKeyboard',
  },
  {
    what: 'a mouse on the page: the pointer follows it, buttons map, the wheel clicks per 40 px',
    act: async (h) => {
      await h.page.mouse.move(100, 100);
      await h.wait(20);
      await h.page.mouse.down({ button: 'right' });
      await h.page.mouse.up({ button: 'right' });
      await h.page.mouse.wheel(0, 100);
      await h.wait(20);
    },
    // Each button change places the pointer first, so its position goes out again.
    expect: [P(0, 100, 100), P(0, 100, 100), P(RIGHT, 100, 100), P(RIGHT, 100, 100), P(0, 100, 100), ...wheelClicks(WHEEL_DOWN, 2, 100, 100)],
  },
  {
    what: 'sticky shift holds for one key press only',
    act: async (h) => {
      await h.call('setSticky', ['shift']);
      await h.call('type', 'x');
      await h.call('type', 'y');
    },
    expect: [...press(XK.Shift_L, XK.x), ...press(XK.y)],
    messages: [{ type: 'modifiers', active: [] }],
  },
  {
    what: 'key with modifiers holds each once, in order, and lets go in reverse',
    act: async (h) => {
      await h.call('key', 'a', ['cmd']);
      await h.call('key', 'return', ['control', 'shift', 'control', 'hyper']);
      await h.call('key', 'not a key');
    },
    expect: [...press(XK.Super_L, XK.a), ...press(XK.Control_L, XK.Shift_L, XK.Return)],
  },
  {
    what: 'typing a newline presses return',
    act: async (h) => h.call('type', 'a\nb'),
    expect: [...press(XK.a), ...press(XK.Return), ...press(XK.b)],
  },
  {
    what: 'paste puts the text on the clipboard, then presses the paste shortcut 150 ms later',
    act: async (h) => {
      await h.call('paste', 'hello');
      await h.wait(149);
      assert.deepEqual(await settle(h, { draw: false }), [{ cut: 'hello' }], 'nothing pressed before 150 ms');
      await h.wait(1);
    },
    expect: [{ cut: 'hello' }, ...press(XK.Super_L, XK.v)],
  },
  {
    what: 'view-only sends no pointer events and no keys',
    act: async (h) => {
      await h.call('viewOnly', true);
      await h.down([50, 60]);
      await h.up();
      await h.down([100, 100], [200, 100]);
      await h.up();
      await h.down([100, 100]);
      await h.wait(500);
      await h.move([100, 150]);
      await h.up();
      await h.call('click', 'right');
      await h.call('key', 'a');
    },
    expect: [],
  },
];

test('the input table', async (t) => {
  for (const c of cases) {
    await t.test(c.what, async () => {
      const hand = await viewer(c.settings);
      await c.act(hand);
      const events = await settle(hand, { expected: c.expect?.length ?? 0 });
      if (c.expect) assert.deepEqual(events, c.expect);
      if (c.check) c.check(events, hand);
      const posted = await messages(hand.page);
      for (const wanted of c.messages ?? []) assert.ok(posted.some((m) => JSON.stringify(m) === JSON.stringify(wanted)), JSON.stringify(wanted));
      if (c.noMessage) assert.ok(!posted.some((m) => m.type === c.noMessage));
      await hand.page.close();
    });
  }
});

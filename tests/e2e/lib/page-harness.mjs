// Runs the built setup page in headless Chromium against a stand-in of the desktop
// program's bridge: scripted answers per command (in order, the last one repeating),
// answers held until the test releases them, recorded calls, events sent on demand.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const root = resolve(process.env.CORVANE_SOURCE_DIR ?? '.');
const web = join(root, 'web');
export const ORIGIN = 'http://corvane.test';
export const SIZES = [
  { name: '920x620', width: 920, height: 620 },
  { name: '820x560', width: 820, height: 560 },
];

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

// The module of facts that the native build writes for the page (the build's own copy).
const facts = resolve(process.env.CORVANE_BUILD_DIR ?? join(root, 'build/dev'), 'page-facts.js');

// Builds the page as the desktop program ships it, into a folder of its own.
export function buildPage() {
  if (!existsSync(join(web, 'node_modules', '.bin', 'vite'))) {
    execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: web, stdio: 'inherit' });
  }
  const out = mkdtempSync(join(tmpdir(), 'corvane-page-'));
  execFileSync(join(web, 'node_modules', '.bin', 'vite'), ['build', '--logLevel', 'warn'], {
    cwd: web,
    env: { ...process.env, CORVANE_PAGE_OUT: out, CORVANE_PAGE_FACTS: facts },
    stdio: 'inherit',
  });
  return out;
}

// Playwright gives every launch a fresh profile folder of its own.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

// The stand-in, run in the page before any of its scripts.
function standIn(script) {
  const answers = new Map(Object.entries(script.answers));
  const listeners = new Map();
  const calls = [];
  const asks = [];
  const pickers = [];
  const held = new Map();

  function next(command) {
    const list = answers.get(command);
    if (!list || !list.length) return { error: `Command ${command} not found` };
    return list.length > 1 ? list.shift() : list[0];
  }

  function settle(entry) {
    if (entry.hold) {
      return new Promise((resolve, reject) => {
        const waiting = held.get(entry.hold) ?? [];
        waiting.push({ resolve, reject });
        held.set(entry.hold, waiting);
      });
    }
    const outcome = () => ('error' in entry ? Promise.reject(entry.error) : Promise.resolve(entry.value ?? null));
    if (entry.delay) return new Promise((done) => setTimeout(done, entry.delay)).then(outcome);
    return outcome();
  }

  window.__corvane = {
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
      return settle(next(command));
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
    ask(message, options) {
      asks.push({ message, ...options });
      return Promise.resolve(script.confirm);
    },
    pickFolder(options) {
      pickers.push(options);
      return Promise.resolve(script.folder ?? null);
    },
  };

  window.__standin = {
    calls,
    asks,
    pickers,
    commands: () => calls.map((call) => call.command),
    answer(command, list) {
      answers.set(command, list);
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    listening: (event) => listeners.get(event)?.size ?? 0,
    release(name, entry) {
      const waiting = held.get(name)?.shift();
      if (!waiting) throw new Error(`nothing holds ${name}`);
      if ('error' in entry) waiting.reject(entry.error);
      else waiting.resolve(entry.value ?? null);
    },
  };
}

// Opens the page with `answers` ({command: [entry, …]}); `clock` installs the page clock,
// paused at that time.
export async function openPage(browser, dist, { answers, confirm = true, folder = null, clock, colorScheme = 'light' }) {
  const context = await browser.newContext({ viewport: { width: 920, height: 620 }, colorScheme, reducedMotion: 'reduce' });
  const page = await context.newPage();
  const failures = [];
  page.on('pageerror', (error) => failures.push(String(error)));
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
  await page.addInitScript(standIn, { answers, confirm, folder });
  // A paused clock moves only when the test says, however busy the machine is.
  // The installed clock runs until paused, so it starts a while before the pause.
  if (clock !== undefined) {
    await page.clock.install({ time: clock - 600_000 });
    await page.clock.pauseAt(clock);
  }
  await page.goto(`${ORIGIN}/`);
  const bridge = {
    calls: () => page.evaluate(() => window.__standin.calls),
    commands: () => page.evaluate(() => window.__standin.commands()),
    asks: () => page.evaluate(() => window.__standin.asks),
    pickers: () => page.evaluate(() => window.__standin.pickers),
    answer: (command, list) => page.evaluate(([c, l]) => window.__standin.answer(c, l), [command, list]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__standin.emit(e, p), [event, payload]),
    listening: (event) => page.evaluate((e) => window.__standin.listening(e), event),
    release: (name, entry) => page.evaluate(([n, e]) => window.__standin.release(n, e), [name, entry]),
  };
  return { page, context, bridge, failures };
}

function artifacts() {
  const dir = join(resolve(process.env.CORVANE_BUILD_DIR ?? join(root, 'build', 'dev')), 'artifacts', 'page');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Saves the page at its present size in both palettes, as `name`-<size>-<palette>.png, and
// answers what spills out of the window or the rail.
async function shootAsIs(page, dir, name) {
  const { width, height } = page.viewportSize();
  const size = `${width}x${height}`;
  const problems = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate(() => document.fonts.ready);
    const found = await page.evaluate(layoutProblems);
    problems.push(...found.map((problem) => `${size} ${scheme}: ${problem}`));
    await page.screenshot({ path: join(dir, `${name}-${size}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
  return problems;
}

// Saves the page at both sizes in both palettes, and checks that nothing spills out of
// the window or the rail at either size.
export async function shoot(page, name) {
  const dir = artifacts();
  const problems = [];
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    problems.push(...(await shootAsIs(page, dir, name)));
  }
  await page.setViewportSize({ width: 920, height: 620 });
  return problems;
}

// Saves the page at the size it has now, without resizing it: for what the page scrolled
// into view itself, which a resize would move.
export const shootHere = (page, name) => shootAsIs(page, artifacts(), name);

// Runs in the page: what overflows sideways, and rail parts that overlap.
function layoutProblems() {
  const problems = [];
  const scroller = document.scrollingElement;
  if (scroller.scrollWidth > innerWidth || scroller.scrollHeight > innerHeight) problems.push('the document scrolls');
  for (const element of document.querySelectorAll('.pane, .rail, .screen, .checklist, .card, .actions, .row, .folder')) {
    if (element.scrollWidth > element.clientWidth + 1) problems.push(`${element.className} overflows sideways`);
  }
  for (const element of document.querySelectorAll('.pane *, .rail *')) {
    const box = element.getBoundingClientRect();
    const holder = element.closest('.pane, .rail').getBoundingClientRect();
    if (box.width && (box.right > holder.right + 1 || box.left < holder.left - 1)) {
      problems.push(`${element.tagName.toLowerCase()}.${element.className} sticks out`);
    }
  }
  const parts = [...document.querySelectorAll('.rail > *')].map((part) => part.getBoundingClientRect());
  for (let i = 1; i < parts.length; i++) {
    if (parts[i].top < parts[i - 1].bottom - 0.5) problems.push('rail parts overlap');
  }
  const actions = [...document.querySelectorAll('.actions button')].map((button) => button.getBoundingClientRect());
  for (let i = 0; i < actions.length; i++) {
    for (let j = i + 1; j < actions.length; j++) {
      const a = actions[i];
      const b = actions[j];
      if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) problems.push('buttons overlap');
    }
  }
  return problems;
}

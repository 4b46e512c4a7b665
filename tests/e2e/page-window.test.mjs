// The setup page in the real window: corvane-desktop under Xvfb with its embedded page and
// the WebKitGTK bridge, against the account stand-in. Typed like a person would: the
// e-mail field and the code field take the focus when they appear.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startAccountStandin } from './lib/account-standin.mjs';
import { desktopBin, findWindows, readText, screenshot, startDisplay, windowInfo } from './lib/display.mjs';
import { assertRunning, cleanupAll, onCleanup, run, sleep, startWatched, waitFor } from './lib/world.mjs';

after(cleanupAll);

function stepsDone(env) {
  try {
    return JSON.parse(readFileSync(join(env.CORVANE_DATA_DIR, 'state.json'), 'utf8')).steps_done ?? [];
  } catch {
    return [];
  }
}

test('signing in by an e-mailed code in the real window reaches the checks screen', async () => {
  const account = await startAccountStandin();
  onCleanup(() => account.close());
  const { env } = await startDisplay();
  env.CORVANE_API = account.url;
  const desktop = startWatched(desktopBin, [], { env });

  const [id] = await waitFor(() => findWindows(env, 'Corvane Setup', { visibleOnly: true }).then((ids) => ids.length && ids), {
    timeoutMs: 60000,
    what: 'the setup window',
  });
  await run('xdotool', ['windowactivate', '--sync', id], { env });
  // The page asks system_os, state_get and signed_out, then focuses the e-mail field.
  await sleep(4000);

  const email = 'ana@example.com';
  await run('xdotool', ['type', '--delay', '40', email], { env });
  await sleep(2000);
  await screenshot(env, 'page-window-sign-in');
  await run('xdotool', ['key', 'Return'], { env });
  const code = await waitFor(() => account.code(email), { timeoutMs: 30000, what: 'the e-mailed code' });
  await sleep(1000);
  await run('xdotool', ['type', '--delay', '40', code], { env });
  await sleep(2000);
  await screenshot(env, 'page-window-code');
  await run('xdotool', ['key', 'Return'], { env });

  await waitFor(() => stepsDone(env).includes('sign-in'), { timeoutMs: 30000, what: 'the sign-in recorded' });
  const verify = account.requests.find((request) => request.path.endsWith('/auth/verify'));
  assert.equal(JSON.parse(verify.body).email, email);
  assert.equal(JSON.parse(verify.body).code, code);

  // The checks screen runs the system checks at once; their internet row asks the site.
  await waitFor(() => account.requests.some((request) => request.path === '/up'), {
    timeoutMs: 30000,
    what: 'the checks screen to run its checks',
  });
  const area = await windowInfo(env, id);
  const seen = await waitFor(async () => {
    const text = await readText(await screenshot(env, 'page-window-checks'), area);
    return /Check this computer/.test(text) && /Step 2 of 9/.test(text) && text;
  }, { timeoutMs: 60000, intervalMs: 1000, what: 'the checks screen on screen' });
  assert.match(seen, /Signed in as ana@example\.com/);
  assertRunning(desktop);
  await desktop.stop();
});

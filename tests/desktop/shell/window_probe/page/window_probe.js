// The window suites read this page's findings from the probe's output, one line per check
// ("<check>=<finding>"), sent through the bridge itself; the page shows them too.
const findings = [];
const log = document.getElementById('log');

// Every command runs on a thread of its own, so findings are sent one after another, each
// line whole on the probe's output.
let sent = Promise.resolve();
function quietly(check, finding) {
  const send = () => window.__corvane?.invoke('probe_report', { line: `${check}=${finding}` });
  sent = sent.then(send, send);
  return sent;
}

function report(check, finding) {
  findings.push(`${check}=${finding}`);
  log.textContent = findings.join('\n');
  quietly(check, finding);
}

// The suite then hides the window and brings it back: the page hears of both, says so
// only through the bridge, so the window looks as before, and must still answer.
function hiddenAndShown() {
  let hidden = false;
  return new Promise((resolve) => {
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') {
        hidden = true;
        quietly('visibility', 'hidden');
      } else if (hidden) {
        resolve();
      }
    });
  });
}

async function roundTrip() {
  const bridge = window.__corvane;
  if (!bridge) return report('bridge', 'missing');
  report('state', JSON.stringify(await bridge.invoke('state_get')));
  report('os', await bridge.invoke('system_os'));
  try {
    await bridge.invoke('State_get');
    report('unknown', 'answered');
  } catch (sentence) {
    report('unknown', typeof sentence === 'string' ? sentence : 'not a string');
  }
  try {
    await bridge.invoke('awake_set', { on: 'true' });
    report('strict', 'answered');
  } catch (sentence) {
    report('strict', sentence);
  }
}

async function eventsBeforeAnswer() {
  const seen = [];
  const stop = await window.__corvane.listen('probe-progress', (payload) => seen.push(payload.step));
  const answer = await window.__corvane.invoke('probe_events');
  seen.push(answer);
  stop();
  report('events', seen.join(','));
}

// The suite answers each box: the page's question with Escape, the command's with Return,
// and cancels the folder picker.
async function dialogs() {
  const page = await window.__corvane.ask('Go on from the page?', {
    title: 'Page question', kind: 'warning', okLabel: 'Go on', cancelLabel: 'Stay',
  });
  report('ask', String(page));
  report('nativeask', String(await window.__corvane.invoke('probe_ask')));
  report('folder', String(await window.__corvane.pickFolder({ title: 'Probe folder' })));
}

// Tries to leave our own page in every way a page can; the suite's server sees whether
// anything of it was ever requested.
async function foreign() {
  const address = await window.__corvane.invoke('probe_foreign');
  if (!address) return;
  const frame = document.createElement('iframe');
  frame.src = `${address}/frame`;
  document.body.append(frame);
  window.open(`${address}/window`);
  const link = document.createElement('a');
  link.href = `${address}/link`;
  link.target = '_blank';
  document.body.append(link);
  link.click();
  location.href = `${address}/top`;
  await new Promise((resolve) => setTimeout(resolve, 1500));
  report('still', location.href);
}

try {
  await roundTrip();
  await eventsBeforeAnswer();
  await dialogs();
  await foreign();
  await hiddenAndShown();
  const typed = new Promise((resolve) => document.addEventListener('keydown', resolve, { once: true }));
  await quietly('again', JSON.stringify(await window.__corvane.invoke('state_get')));
  // The suite photographs the window, then presses a key for the closing message.
  await typed;
  await window.__corvane.invoke('probe_exit');
} catch (error) {
  report('failed', String(error));
}

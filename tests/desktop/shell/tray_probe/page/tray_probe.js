// Reports every "pairing-request" and "open-checks" event, then runs the suite's plan of
// window commands, one line per finding through the bridge (probe_report).
const log = document.getElementById('log');
const bridge = window.__corvane;

// Every command runs on a thread of its own, so reports are sent one after another to
// reach standard output in the order the page saw them.
let reported = Promise.resolve();
function report(line) {
  log.textContent += `${line}\n`;
  reported = reported.then(() => bridge.invoke('probe_report', { line }));
  return reported;
}

await bridge.listen('pairing-request', (request) => report(`pairing-request=${JSON.stringify(request)}`));
await bridge.listen('open-checks', (payload) => report(`open-checks=${JSON.stringify(payload)}`));
await report('ready');
for (const name of await bridge.invoke('probe_plan')) {
  try {
    await report(`${name}=${JSON.stringify(await bridge.invoke(name))}`);
  } catch (sentence) {
    await report(`${name}!${sentence}`);
  }
}

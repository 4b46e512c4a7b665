// The page's only way to the native side. The desktop program injects `window.__corvane`
// before the page's scripts run (tests inject a stand-in with the same shape):
//   invoke(command, args)  -> Promise: resolves with the answer, rejects with a sentence (string)
//   listen(event, handler) -> Promise<() => void>: handler(payload) for every event of that name
//   ask(message, { title, kind, okLabel, cancelLabel }) -> Promise<boolean>: true only for okLabel
//   pickFolder({ title }) -> Promise<string | null>: the chosen folder, null when cancelled

function native() {
  const bridge = globalThis.__corvane;
  if (!bridge) throw 'The window is not connected to Corvane.';
  return bridge;
}

export function invoke(command, args = {}) {
  return native().invoke(command, args);
}

export function listen(event, handler) {
  return native().listen(event, handler);
}

export function ask(message, options) {
  return native().ask(message, options);
}

export function pickFolder(options) {
  return native().pickFolder(options);
}

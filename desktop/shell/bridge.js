// The page's way to the native side, injected by the desktop program at document start,
// into its own page only. Every call is one JSON message to the native handler, answered
// with one JSON envelope: {"ok": value} resolves, {"err": "sentence"} rejects with the
// plain sentence, which the page shows as it stands.
(() => {
  'use strict';
  if (window.__corvane) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  const listeners = new Map();
  // The sentence for a failure that brought none: the desktop program writes its own in
  // place of this name as it injects the script.
  const broken = CORVANE_FALLBACK_SENTENCE;

  function send(message) {
    if (!channel) return Promise.reject('The window is not connected to Corvane.');
    return channel.postMessage(JSON.stringify(message)).then(
      (reply) => {
        let envelope;
        try {
          envelope = JSON.parse(reply);
        } catch {
          throw broken;
        }
        if (envelope && Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
        throw envelope && typeof envelope.err === 'string' && envelope.err ? envelope.err : broken;
      },
      (error) => {
        throw typeof error === 'string' ? error : (error && error.message) || broken;
      },
    );
  }

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (error) {
        // One failing listener must not keep the others from the event.
        console.error(error);
      }
    }
  }

  const bridge = {
    invoke(command, args) {
      return send({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      // A wrapper per call, so listening twice with one handler needs two unlistens.
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(entry);
      });
    },
    ask(message, options = {}) {
      return send({
        kind: 'ask',
        message: String(message),
        title: options.title,
        dialog: options.kind,
        okLabel: options.okLabel,
        cancelLabel: options.cancelLabel,
      });
    },
    pickFolder(options = {}) {
      return send({ kind: 'pickFolder', title: options.title });
    },
  };
  // The native side delivers events through this; it is not part of the page's interface.
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__corvane', { value: Object.freeze(bridge), enumerable: false });
})();

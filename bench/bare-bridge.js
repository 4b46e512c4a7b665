// The bare view's stand-in for the desktop program's bridge: the answers a fresh data
// folder gives to what the setup page asks as it opens, so the bare view shows the same
// sign-in screen as the program. Anything else is refused as an unknown command.
(() => {
  const fresh = {
    email: null, handle: null, device_id: null, steps_done: [], projects_dir: null,
    computer_id: null, hostname: null, engine_port: null, gate_port: null,
  };
  const answers = { state_get: fresh, system_os: 'linux', signed_out: false };
  window.__corvane = {
    invoke: (command) => (command in answers ? Promise.resolve(answers[command]) : Promise.reject(`Command ${command} not found.`)),
    listen: () => Promise.resolve(() => {}),
    ask: () => Promise.resolve(false),
    pickFolder: () => Promise.resolve(null),
  };
})();

// The phone step's clock arithmetic. `now` and `expires_at` are Unix seconds; the page
// moves `now` only at its polls, so the countdown ticks with them.

export function codeExpired(code, now) {
  return Boolean(code) && now >= code.expires_at;
}

export function minutesLeft(code, now) {
  if (!code) return 0;
  return Math.max(0, Math.ceil((code.expires_at - now) / 60));
}

export function codeNote(minutes) {
  return ` · works once, for ${minutes} more minute${minutes === 1 ? '' : 's'}`;
}

export function connectedPhones(phones) {
  return (phones ?? []).filter((phone) => phone.last_seen !== null && phone.last_seen !== undefined);
}

export function nowSeconds(clock = Date.now()) {
  return Math.floor(clock / 1000);
}

// Runs `action` one call at a time. A call that comes while one runs is answered by one more
// run after it (however many came meanwhile), so the last run starts after the last call.
// The screen's codes need this: each code the gate makes replaces the one before, so of two
// asks at once the answer that lands last may hold the code already replaced.
export function oneAtATime(action) {
  let running = null;
  let again = false;
  return function call() {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await action();
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}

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

// The ids of the connected phones in a status answer.
export function connectedIds(phones) {
  return new Set(connectedPhones(phones).map((phone) => phone.id));
}

// Whether an answer shows a connected phone the previous one did not (`before` is null until
// a first answer came): a phone that just connected came in with the code on screen, which
// the gate takes as used, so the screen needs a new one before anyone scans it again.
export function newlyConnected(before, now) {
  return before !== null && [...now].some((id) => !before.has(id));
}

// The queue of phones waiting for an answer. Requests come from two sources (the watch's
// events and the gate's status at start), so the same request may arrive twice: one id
// is queued once, and an id that was decided may come back as a new request.
import { errorText } from './errors.js';

export class PairingQueue {
  constructor() {
    this.queue = [];
    // The request whose consent failed while no other waited: its card stays with the
    // sentence until it is dismissed, since a card that just closed reads as a phone let in.
    // A failed refusal leaves no such card: closing it is what the person asked for, and
    // the sentence waits for the next request.
    this.failed = null;
    this.busy = false;
    this.error = '';
  }

  get first() {
    return this.queue[0] ?? null;
  }

  // The request the card is about: the first waiting one, else the one that failed.
  get shown() {
    return this.first ?? this.failed;
  }

  add(pending) {
    if (!pending || typeof pending.id !== 'string') return;
    if (this.queue.some((entry) => entry.id === pending.id)) return;
    this.queue.push({ id: pending.id, name: String(pending.name ?? ''), requested_at: pending.requested_at });
    this.failed = null;
  }

  merge(status) {
    for (const pending of status?.pending ?? []) this.add(pending);
  }

  // A failed decision drops the request all the same; its sentence stays for the card of
  // the next request, or, for a consent, on its own card when none waits. `decide(id, allow)`
  // is the command call.
  async decide(allow, decide) {
    const first = this.first;
    if (!first || this.busy) return;
    this.busy = true;
    this.error = '';
    let failed = false;
    try {
      await decide(first.id, allow);
    } catch (failure) {
      this.error = errorText(failure);
      failed = true;
    }
    this.queue = this.queue.filter((entry) => entry.id !== first.id);
    this.failed = failed && allow && !this.queue.length ? first : null;
    this.busy = false;
  }

  // Closes the card of a failed decision.
  dismiss() {
    this.failed = null;
    this.error = '';
  }
}

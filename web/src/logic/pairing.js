// The queue of phones waiting for an answer. Requests come from two sources (the watch's
// events and the gate's status at start), so the same request may arrive twice: one id
// is queued once, and an id that was decided may come back as a new request.
import { errorText } from './errors.js';

export class PairingQueue {
  constructor() {
    this.queue = [];
    this.busy = false;
    this.error = '';
  }

  get first() {
    return this.queue[0] ?? null;
  }

  add(pending) {
    if (!pending || typeof pending.id !== 'string') return;
    if (this.queue.some((entry) => entry.id === pending.id)) return;
    this.queue.push({ id: pending.id, name: String(pending.name ?? ''), requested_at: pending.requested_at });
  }

  merge(status) {
    for (const pending of status?.pending ?? []) this.add(pending);
  }

  // A failed decision drops the request all the same; its sentence stays for the card of
  // the next request. `decide(id, allow)` is the command call.
  async decide(allow, decide) {
    const first = this.first;
    if (!first || this.busy) return;
    this.busy = true;
    this.error = '';
    try {
      await decide(first.id, allow);
    } catch (failure) {
      this.error = errorText(failure);
    }
    this.queue = this.queue.filter((entry) => entry.id !== first.id);
    this.busy = false;
  }
}

// The sentence for a failure without one is the native side's, written by the build.
import { FALLBACK_SENTENCE } from 'corvane-facts';

// Commands reject with the sentence meant for the user; show it as it stands. A failure
// without any text still gets a sentence, so an error paragraph is never blank.
export function errorText(failure) {
  if (typeof failure === 'string' && failure) return failure;
  if (failure instanceof Error && typeof failure.message === 'string' && failure.message) {
    return failure.message;
  }
  return FALLBACK_SENTENCE;
}

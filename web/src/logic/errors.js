export const FALLBACK_ERROR = 'Something went wrong. Try again.';

// Commands reject with the sentence meant for the user; show it as it stands. A failure
// without any text still gets a sentence, so an error paragraph is never blank.
export function errorText(failure) {
  if (typeof failure === 'string' && failure) return failure;
  if (failure instanceof Error && typeof failure.message === 'string' && failure.message) {
    return failure.message;
  }
  return FALLBACK_ERROR;
}

// The awake screen's verdict, taken from the rows it shows: the step is done once every one
// of them is up. Keep-awake is a choice the person makes, not a row, and has no say.
import { AWAKE_ROWS } from './texts.js';

export function everyRowUp(status) {
  return AWAKE_ROWS.every(({ key }) => status?.[key] === true);
}

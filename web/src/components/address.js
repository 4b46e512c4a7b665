// The address screen's rail: which stage the last report named, how each row is marked,
// and what the button offers. `stages` is the list of stage texts in the order they run,
// as the native side reports them; an index equal to its length means every stage is done.

// The stage a progress report names; -1 for a text the list does not hold.
export function stageIndexOf(stages, text) {
  return stages.indexOf(text);
}

export function stageRows(stages, stageIndex, busy) {
  const allDone = stageIndex === stages.length;
  return stages.map((label, index) => ({
    label,
    status: index < stageIndex || allDone ? 'ok' : index === stageIndex && busy ? 'wait' : 'todo',
  }));
}

export function addressButton(stages, stageIndex, busy, error) {
  if (busy) return 'Working…';
  if (stageIndex === stages.length) return 'Check again';
  if (error) return 'Try again';
  return 'Get my address';
}

// The address screen's rail: which stage the last report named, how each row is marked,
// and what the button offers.
import { ADDRESS_STAGES } from '../logic/texts.js';

// All stages done: the address answers from outside.
export const ALL_STAGES = ADDRESS_STAGES.length;

// The stage a progress report names; -1 for one the rail does not know.
export function stageIndexOf(stageId) {
  return ADDRESS_STAGES.findIndex((stage) => stage.id === stageId);
}

export function stageRows(stageIndex, busy) {
  return ADDRESS_STAGES.map(({ label }, index) => ({
    label,
    status: index < stageIndex || stageIndex === ALL_STAGES ? 'ok' : index === stageIndex && busy ? 'wait' : 'todo',
  }));
}

export function addressButton(stageIndex, busy, error) {
  if (busy) return 'Working…';
  if (stageIndex === ALL_STAGES) return 'Check again';
  if (error) return 'Try again';
  return 'Get my address';
}

// The install screen's rows: the parts this system installs, and each progress report
// applied to them.
import { INSTALL_PARTS } from '../logic/texts.js';

export function installRows(os, doneAtStart) {
  return INSTALL_PARTS.filter((part) => !part.only || part.only === os).map((part) => ({
    key: part.key,
    label: part.label,
    status: doneAtStart ? 'ok' : 'todo',
    detail: '',
  }));
}

// One "install-progress" report applied to the rows; a part the rows do not show is ignored.
export function applyInstallProgress(rows, payload) {
  return rows.map((row) =>
    row.key === payload?.part
      ? { ...row, detail: String(payload.message ?? ''), status: String(payload.message ?? '').endsWith('ready') ? 'ok' : 'wait' }
      : row,
  );
}

// How the checks screen marks a row.
export function checkIcon(row) {
  if (row.ok) return { glyph: '✓', tone: 'ok' };
  if (row.optional) return { glyph: '○', tone: 'optional' };
  return { glyph: '✕', tone: 'fail' };
}

// The QR picture is the only markup the page inserts. It comes from the native side, but
// it is checked for the form the native side writes before it goes into the page: one
// <svg> holding rectangles and paths drawn from numbers, and nothing else. Anything that
// could run, load or reference something (script, event attributes, links, styles,
// foreign elements, entities) fails the check and the tile shows nothing.

const NUMBER = '-?\\d+(?:\\.\\d+)?';
const ALLOWED = {
  svg: {
    xmlns: /^http:\/\/www\.w3\.org\/2000\/svg$/,
    version: /^1\.[01]$/,
    width: new RegExp(`^${NUMBER}$`),
    height: new RegExp(`^${NUMBER}$`),
    viewBox: new RegExp(`^${NUMBER} ${NUMBER} ${NUMBER} ${NUMBER}$`),
    'shape-rendering': /^(?:crispEdges|auto|geometricPrecision|optimizeSpeed)$/,
  },
  rect: {
    x: new RegExp(`^${NUMBER}$`),
    y: new RegExp(`^${NUMBER}$`),
    width: new RegExp(`^${NUMBER}$`),
    height: new RegExp(`^${NUMBER}$`),
    fill: /^#[0-9a-fA-F]{3}(?:[0-9a-fA-F]{3})?$/,
  },
  path: {
    fill: /^#[0-9a-fA-F]{3}(?:[0-9a-fA-F]{3})?$/,
    d: /^[MmHhVvLlZz0-9 .,-]*$/,
  },
};

const DECLARATION = /^<\?xml version="1\.0"(?: encoding="UTF-8")?(?: standalone="(?:yes|no)")?\?>/;
const TAG = /^<(\/?)([a-zA-Z][a-zA-Z0-9-]*)((?:\s+[a-zA-Z][a-zA-Z0-9:-]*="[^"<>&]*")*)\s*(\/?)>/;
const ATTRIBUTE = /([a-zA-Z][a-zA-Z0-9:-]*)="([^"]*)"/g;

function attributesOk(name, text) {
  const allowed = ALLOWED[name];
  const seen = new Set();
  for (const [, key, value] of text.matchAll(ATTRIBUTE)) {
    if (seen.has(key) || !Object.hasOwn(allowed, key) || !allowed[key].test(value)) return false;
    seen.add(key);
  }
  return true;
}

// Answers the markup to insert (the <svg> element alone), or '' when it fails the check.
export function safeQrSvg(text) {
  if (typeof text !== 'string' || text.length > 500_000) return '';
  let rest = text.trim().replace(DECLARATION, '').trimStart();
  const start = rest;
  const open = [];
  let roots = 0;
  while (rest) {
    const between = /^\s*/.exec(rest)[0];
    rest = rest.slice(between.length);
    if (!rest) break;
    const tag = TAG.exec(rest);
    if (!tag) return '';
    const [whole, closing, name, attributes, selfClosing] = tag;
    if (!Object.hasOwn(ALLOWED, name)) return '';
    if (closing) {
      if (attributes || selfClosing || open.pop() !== name) return '';
    } else {
      if (!attributesOk(name, attributes)) return '';
      const root = name === 'svg';
      if (root !== (open.length === 0)) return '';
      if (root && ++roots > 1) return '';
      if (!selfClosing) open.push(name);
      else if (root) return '';
    }
    rest = rest.slice(whole.length);
  }
  if (open.length || roots !== 1) return '';
  return start.trimEnd();
}

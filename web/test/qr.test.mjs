import { test } from 'node:test';
import assert from 'node:assert/strict';
import { safeQrSvg } from '../src/logic/qr.js';

// The form the desktop program writes: a declaration, one svg, a white rect, one path.
function written(d = 'M24 24h6v6H24V24M30 24h6v6H30V24') {
  return (
    '<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="222" height="222" ' +
    'viewBox="0 0 222 222" shape-rendering="crispEdges"><rect x="0" y="0" width="222" height="222" fill="#fff"/>' +
    `<path fill="#000" d="${d}"/></svg>`
  );
}

test('the written QR picture goes in as its svg element', () => {
  const svg = safeQrSvg(written());
  assert.ok(svg.startsWith('<svg xmlns="http://www.w3.org/2000/svg"'));
  assert.ok(svg.endsWith('</svg>'));
  assert.equal(safeQrSvg(written().replace('<?xml version="1.0" standalone="yes"?>', '')), svg);
  assert.equal(safeQrSvg(written('')), safeQrSvg(written('')));
  assert.notEqual(safeQrSvg(written('')), '');
});

test('anything but shapes from numbers is refused', () => {
  const cases = [
    { name: 'empty', svg: '' },
    { name: 'not a string', svg: null },
    { name: 'a script element', svg: written().replace('</svg>', '<script>alert(1)</script></svg>') },
    { name: 'an event attribute', svg: written().replace('<rect ', '<rect onload="alert(1)" ') },
    { name: 'an event attribute on the root', svg: written().replace('<svg ', '<svg onload="alert(1)" ') },
    { name: 'a foreign element', svg: written().replace('</svg>', '<foreignObject><div/></foreignObject></svg>') },
    { name: 'a link', svg: written().replace('</svg>', '<a href="https://example.com"><rect x="0" y="0" width="1" height="1" fill="#000"/></a></svg>') },
    { name: 'an image', svg: written().replace('</svg>', '<image href="x.png"/></svg>') },
    { name: 'a style element', svg: written().replace('</svg>', '<style>*{}</style></svg>') },
    { name: 'a style attribute', svg: written().replace('<path ', '<path style="fill:url(x)" ') },
    { name: 'a fill that is not a colour', svg: written().replace('fill="#000"', 'fill="url(#x)"') },
    { name: 'path data with letters outside the path grammar', svg: written('M0 0 javascript:alert(1)') },
    { name: 'text content', svg: written().replace('</svg>', 'hello</svg>') },
    { name: 'a comment', svg: written().replace('</svg>', '<!-- x --></svg>') },
    { name: 'an entity', svg: written().replace('fill="#000"', 'fill="&#35;000"') },
    { name: 'a doctype', svg: '<!DOCTYPE svg [<!ENTITY x "y">]>' + written() },
    { name: 'two roots', svg: written() + written().replace('<?xml version="1.0" standalone="yes"?>', '') },
    { name: 'html after the svg', svg: written() + '<img src=x onerror=alert(1)>' },
    { name: 'html before the svg', svg: '<img src=x onerror=alert(1)>' + written() },
    { name: 'an unclosed svg', svg: written().replace('</svg>', '') },
    { name: 'a shape outside the svg', svg: '<rect x="0" y="0" width="1" height="1" fill="#000"/>' },
    { name: 'mismatched closing', svg: written().replace('</svg>', '</rect></svg>') },
    { name: 'a foreign namespace', svg: written().replace('http://www.w3.org/2000/svg', 'http://www.w3.org/1999/xhtml') },
    { name: 'a namespaced attribute', svg: written().replace('<rect ', '<rect xlink:href="javascript:alert(1)" ') },
    { name: 'a repeated attribute', svg: written().replace('<rect x="0"', '<rect x="0" x="1"') },
    { name: 'an unquoted attribute', svg: written().replace('x="0"', 'x=0') },
    { name: 'a single-quoted attribute', svg: written().replace('x="0"', "x='0'") },
    { name: 'a nested svg', svg: written().replace('</svg>', '<svg width="1" height="1"></svg></svg>') },
  ];
  for (const { name, svg } of cases) assert.equal(safeQrSvg(svg), '', name);
});

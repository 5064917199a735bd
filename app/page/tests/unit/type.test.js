import test from 'node:test';
import assert from 'node:assert/strict';
import { outlineItems, pathPolygons, fillPolygons, layoutOutlines, renderText, shiftPath, regularStyle, shapesSvg, LINE_HEIGHT, TextError } from '../../js/type.js';

const alphaAt = (r, x, y) => r.data[(y * r.width + x) * 4 + 3];
const coverage = (r) => { let n = 0; for (let i = 3; i < r.data.length; i += 4) n += r.data[i] / 255; return n; };
// a square of side s at (x, y) with y down, as the font service writes it (clockwise on screen)
const square = (x, y, s, t = s) => `M${x.toFixed(3)} ${y.toFixed(3)}L${(x + s).toFixed(3)} ${y.toFixed(3)}L${(x + s).toFixed(3)} ${(y + t).toFixed(3)}L${x.toFixed(3)} ${(y + t).toFixed(3)}Z`;

test('each line of the text is one outline item with the chosen style', () => {
  const style = { ps: 'Serif-BoldItalic', name: 'Bold Italic', weight: 700, italic: true, stretch: 'normal' };
  assert.deepEqual(outlineItems('Hi\r\nthere', { family: 'Serif', style, size: 48 }), [
    { s: 'Hi', size: 48, liga: true, font: 'Serif', ps: 'Serif-BoldItalic', weight: 700, italic: true, stretch: 'normal' },
    { s: 'there', size: 48, liga: true, font: 'Serif', ps: 'Serif-BoldItalic', weight: 700, italic: true, stretch: 'normal' },
  ]);
  assert.deepEqual(outlineItems('', { family: 'Sans', size: 12 }), [{ s: '', size: 12, liga: true, font: 'Sans' }]);
});

test('path text reads into polygons; curves are flattened through their ends', () => {
  const [sq] = pathPolygons('M0.000 0.000L10.000 0.000L10.000 -10.000L0.000 -10.000Z');
  assert.deepEqual(sq, [[0, 0], [10, 0], [10, -10], [0, -10]]);
  const [q] = pathPolygons('M0.000 0.000Q5.000 -10.000 10.000 0.000Z');
  assert.deepEqual(q.at(-1), [10, 0]);
  const top = Math.min(...q.map((p) => p[1]));
  assert.ok(Math.abs(top + 5) < 0.05, `a quadratic's peak lies half way to its control point (${top})`);
  const [c] = pathPolygons('M0 0C0 -10 10 -10 10 0Z');
  assert.deepEqual(c.at(-1), [10, 0]);
  assert.equal(pathPolygons('M0 0L1 1M5 5L6 5L6 6Z').length, 1, 'a two-point piece is not a polygon');
  for (const bad of ['M0 0L1', 'M0 0A1 1 0 0 0 2 2', 'M0 0L1 0L1 1Z 4 4', 'M0 0Lx 1']) assert.throws(() => pathPolygons(bad), TextError, bad);
});

test('filling covers whole pixels inside, partial pixels at the edges and leaves counter holes open', () => {
  const cases = [
    { name: 'whole-pixel square', d: square(2, 2, 4), area: 16, at: [[2, 2, 255], [5, 5, 255], [1, 2, 0], [6, 2, 0]] },
    { name: 'half-pixel square', d: square(2.5, 2, 4), area: 16, at: [[2, 3, 128], [3, 3, 255], [6, 3, 128]] },
    // an outer square with an inner one running the other way: a hole, as in the letter O
    { name: 'counter', d: `${square(0, 0, 10)}M3 3L3 7L7 7L7 3Z`, area: 84, at: [[5, 5, 0], [1, 1, 255]] },
    // both running the same way: nonzero winding fills the inner one too
    { name: 'overlap', d: `${square(0, 0, 10)}${square(3, 3, 4)}`, area: 100, at: [[5, 5, 255]] },
    { name: 'clipped', d: square(-5, -5, 8), area: 9, at: [[0, 0, 255], [2, 2, 255], [3, 3, 0]] },
  ];
  for (const { name, d, area, at } of cases) {
    const r = fillPolygons(pathPolygons(d), 12, 12, { color: [10, 20, 30] });
    assert.ok(Math.abs(coverage(r) - area) < 0.05, `${name}: ${coverage(r)} vs ${area}`);
    for (const [x, y, a] of at) assert.ok(Math.abs(alphaAt(r, x, y) - a) <= 1, `${name} at ${x},${y}: ${alphaAt(r, x, y)} vs ${a}`);
  }
  const r = fillPolygons(pathPolygons(square(0, 0, 2)), 3, 3, { color: [10, 20, 30] });
  assert.deepEqual(Array.from(r.data.slice(0, 4)), [10, 20, 30, 255]);
  // a disc of radius 20 from four cubic quarters
  const k = 20 * 0.5523;
  const disc = `M25 5C${25 + k} 5 45 ${25 - k} 45 25C45 ${25 + k} ${25 + k} 45 25 45C${25 - k} 45 5 ${25 + k} 5 25C5 ${25 - k} ${25 - k} 5 25 5Z`;
  const area = coverage(fillPolygons(pathPolygons(disc), 50, 50));
  assert.ok(Math.abs(area - Math.PI * 400) / (Math.PI * 400) < 0.005, `disc ${area}`);
});

test('a two-line reply becomes one layer placed from the first baseline', () => {
  const size = 10;
  // each glyph a 4×6 box standing on its baseline (y from -6 to 0); the second line holds two glyphs
  const glyph = (x) => square(x, -6, 4, 6);
  const reply = { ok: true, paths: [[glyph(0)], [glyph(0), glyph(6)], []], adv: [5, 11, 0] };
  const lay = layoutOutlines(reply, size);
  assert.deepEqual(lay.bounds, { x: 0, y: -6, w: 10, h: 6 + LINE_HEIGHT * size });
  const out = renderText(reply, { size, origin: [100, 50], color: [255, 0, 0] });
  assert.equal(out.x, 99);
  assert.equal(out.y, 43);
  assert.equal(out.raster.width, 12);
  assert.equal(out.raster.height, 20);
  // picture pixel (101, 47) is inside the first glyph; (106, 61) inside the second line's second glyph
  assert.equal(alphaAt(out.raster, 101 - out.x, 47 - out.y), 255);
  assert.equal(alphaAt(out.raster, 106 - out.x, 61 - out.y), 255);
  assert.equal(alphaAt(out.raster, 105 - out.x, 47 - out.y), 0, 'the first line has one glyph');
  assert.ok(Math.abs(coverage(out.raster) - 3 * 24) < 0.05);
  // the kept outline is in layer pixels and fills the same pixels
  const again = fillPolygons(pathPolygons(out.d), out.raster.width, out.raster.height, { color: [255, 0, 0] });
  assert.deepEqual(again.data, out.raster.data);
  assert.equal(renderText({ ok: true, paths: [[], ['']], adv: [0, 0] }, { size, origin: [0, 0], color: [0, 0, 0] }), null);
  assert.throws(() => renderText({ ok: true }, { size, origin: [0, 0], color: [0, 0, 0] }), TextError);
  assert.throws(() => renderText({ ok: true, paths: [[square(0, 0, 9000)]] }, { size, origin: [0, 0], color: [0, 0, 0] }), TextError);
});

test('path text moves by whole commands; styles fall back to the one nearest regular', () => {
  assert.equal(shiftPath('M0.000 0.000Q1.500 -2.000 3.000 0.000Z', 10, 1), 'M10.000 1.000Q11.500 -1.000 13.000 1.000Z');
  const styles = [{ name: 'Bold', weight: 700 }, { name: 'Italic', weight: 400, italic: true }, { name: 'Book', weight: 350 }, { name: 'Regular Condensed', weight: 400, stretch: 'condensed' }];
  assert.equal(regularStyle(styles).name, 'Book');
  assert.equal(regularStyle([]), null);
  assert.match(shapesSvg('M0 0L1 0L1 1Z', 4, 3, [255, 16, 0]), /^<svg [^>]*width="4" height="3"[^>]*><path fill="#ff1000" d="M0 0L1 0L1 1Z"\/><\/svg>$/);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { Selection, feather, maskPicture, maskBounds, shapePolygon } from '../../js/selection.js';

const count = (m) => m.reduce((s, v) => s + (v ? 1 : 0), 0);

test('shapes fill the pixels whose centres they cover', () => {
  const W = 200, H = 150;
  const cases = [
    { shape: { kind: 'rect', x: 10, y: 20, w: 30, h: 40 }, area: 1200, tol: 0 },
    { shape: { kind: 'rect', x: 40, y: 60, w: -30, h: -40 }, area: 1200, tol: 0 }, // dragged up and left
    { shape: { kind: 'rect', x: 10.4, y: 0, w: 1, h: 1 }, area: 1, tol: 0 },
    { shape: { kind: 'ellipse', x: 20, y: 10, w: 120, h: 80 }, area: Math.PI * 60 * 40, tol: 0.01 },
    { shape: { kind: 'lasso', points: [[0, 0], [100, 0], [0, 100]] }, area: 5000, tol: 0.02 },
    { shape: { kind: 'rect', x: -50, y: -50, w: 60, h: 60 }, area: 100, tol: 0 }, // clipped at the picture's corner
  ];
  for (const { shape, area, tol } of cases) {
    const n = count(Selection.none().with(shape).mask(W, H));
    assert.ok(Math.abs(n - area) <= area * tol + 1e-9, `${shape.kind}: ${n} vs ${area}`);
  }
});

test('adding, taking away and inverting combine the masks', () => {
  const W = 100, H = 100;
  let s = Selection.none().with({ kind: 'rect', x: 0, y: 0, w: 50, h: 50 });
  s = s.with({ kind: 'rect', x: 50, y: 0, w: 50, h: 50 }, 'add');
  assert.equal(count(s.mask(W, H)), 5000);
  s = s.with({ kind: 'rect', x: 25, y: 0, w: 50, h: 50 }, 'sub');
  assert.equal(count(s.mask(W, H)), 2500);
  const inv = s.invert();
  assert.equal(count(inv.mask(W, H)), 7500);
  // adding to an inverted selection adds to what is selected
  const grown = inv.with({ kind: 'rect', x: 0, y: 0, w: 10, h: 10 }, 'add');
  assert.equal(count(grown.mask(W, H)), 7600);
  assert.deepEqual(s.bounds(W, H), { x: 0, y: 0, w: 100, h: 50 });
});

test('empty and degenerate shapes select nothing', () => {
  const s = Selection.none();
  assert.equal(s.empty, true);
  assert.equal(s.bounds(10, 10), null);
  assert.equal(s.with({ kind: 'rect', x: 1, y: 1, w: 0, h: 5 }).empty, true);
  assert.equal(s.with({ kind: 'lasso', points: [[0, 0], [5, 5]] }).empty, true);
  const kept = Selection.all(10, 10);
  assert.equal(kept.with({ kind: 'rect', x: 1, y: 1, w: 0, h: 0 }, 'add'), kept);
  assert.equal(Selection.none().with({ kind: 'rect', x: 50, y: 50, w: 5, h: 5 }).bounds(10, 10), null); // outside the picture
  assert.throws(() => shapePolygon({ kind: 'star' }), TypeError);
});

test('feathering softens the edge but keeps the middle and the far outside', () => {
  const W = 40, H = 40;
  const m = Selection.none().with({ kind: 'rect', x: 10, y: 10, w: 20, h: 20 }).mask(W, H);
  const f = feather(m, W, H, 3);
  assert.equal(f[20 * W + 20], 255);
  assert.equal(f[0], 0);
  const edge = f[20 * W + 10];
  assert.ok(edge > 60 && edge < 200, `edge ${edge}`);
  const sum = (a) => a.reduce((s, v) => s + v, 0);
  assert.ok(Math.abs(sum(f) - sum(m)) / sum(m) < 0.02);
  assert.deepEqual(feather(m, W, H, 0), m);
});

test('the engine mask picture is white where drawing may happen, cropped to a rectangle', () => {
  const W = 8, H = 4;
  const m = Selection.none().with({ kind: 'rect', x: 2, y: 1, w: 2, h: 2 }).mask(W, H);
  const pic = maskPicture(m, W, H, { x: 1, y: 1, w: 4, h: 3 });
  assert.equal(pic.width, 4);
  const at = (x, y) => Array.from(pic.data.subarray((y * 4 + x) * 4, (y * 4 + x) * 4 + 4));
  assert.deepEqual(at(1, 0), [255, 255, 255, 255]);
  assert.deepEqual(at(0, 0), [0, 0, 0, 255]);
  assert.deepEqual(at(3, 2), [0, 0, 0, 255]);
  assert.deepEqual(maskBounds(m, W, H), { x: 2, y: 1, w: 2, h: 2 });
});

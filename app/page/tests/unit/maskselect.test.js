import test from 'node:test';
import assert from 'node:assert/strict';
import { Selection, maskShape, maskEdges, maskBounds } from '../../js/selection.js';

// A grey RGBA picture whose red channel is value(x, y).
function grey(w, h, value) {
  const d = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { const o = (y * w + x) * 4; d[o] = d[o + 1] = d[o + 2] = value(x, y); d[o + 3] = 255; }
  return d;
}

test('a grey mask picture becomes a selection with its soft values', () => {
  const W = 8, H = 6;
  const shape = maskShape(grey(W, H, (x, y) => (x >= 2 && x < 6 && y >= 1 && y < 4 ? (x === 2 ? 100 : 255) : 0)), W, H);
  const sel = Selection.none().with(shape);
  assert.equal(sel.empty, false);
  const m = sel.mask(W, H);
  assert.equal(m[1 * W + 2], 100);
  assert.equal(m[1 * W + 3], 255);
  assert.equal(m[0], 0);
  assert.deepEqual(maskBounds(m, W, H), { x: 2, y: 1, w: 4, h: 3 });
  assert.deepEqual(sel.bounds(W, H), { x: 2, y: 1, w: 4, h: 3 });
  const inv = sel.invert().mask(W, H);
  assert.equal(inv[1 * W + 2], 155);
  assert.equal(inv[0], 255);
});

test('a mask of another size is stretched to the picture by nearest pixels', () => {
  // 2×2 mask: only its top-left pixel selected; the picture is 6×4
  const shape = maskShape(grey(2, 2, (x, y) => (x === 0 && y === 0 ? 255 : 0)), 2, 2, 6, 4);
  assert.equal(shape.width, 6);
  assert.equal(shape.height, 4);
  assert.deepEqual(maskBounds(shape.data, 6, 4), { x: 0, y: 0, w: 3, h: 2 });
  assert.throws(() => maskShape(new Uint8ClampedArray(12), 2, 2), RangeError);
});

test('masks combine with shapes: adding keeps the stronger value, taking away cuts it', () => {
  const W = 10, H = 10;
  const half = maskShape(grey(W, H, () => 128), W, H);
  const cases = [
    { sel: Selection.none().with({ kind: 'rect', x: 0, y: 0, w: 5, h: 10 }).with(half, 'add'), at: [[2, 2, 255], [7, 2, 128]] },
    { sel: Selection.none().with({ kind: 'rect', x: 0, y: 0, w: 5, h: 10 }).with(half, 'sub'), at: [[2, 2, 127], [7, 2, 0]] },
    { sel: Selection.none().with(half).with({ kind: 'rect', x: 0, y: 0, w: 5, h: 10 }, 'sub'), at: [[2, 2, 0], [7, 2, 128]] },
    { sel: Selection.all(W, H).invert().with(half, 'add'), at: [[2, 2, 128]] }, // inverted nothing plus the mask
  ];
  for (const { sel, at } of cases) {
    const m = sel.mask(W, H);
    for (const [x, y, v] of at) assert.equal(m[y * W + x], v, `${x},${y}`);
  }
});

test('a mask placed off the corner is clipped to the picture', () => {
  const shape = { ...maskShape(grey(4, 4, () => 255), 4, 4), x: -2, y: 8 };
  const m = Selection.none().with(shape).mask(10, 10);
  assert.deepEqual(maskBounds(m, 10, 10), { x: 0, y: 8, w: 2, h: 2 });
});

test('mask shapes of the wrong shape are dropped; the JSON form leaves the pixels out', () => {
  assert.equal(Selection.none().with({ kind: 'mask', width: 3, height: 3, data: new Uint8Array(8) }).empty, true);
  const s = Selection.none().with(maskShape(grey(3, 3, () => 255), 3, 3));
  assert.deepEqual(JSON.parse(JSON.stringify(s)), { shapes: [{ kind: 'mask', op: 'add', x: 0, y: 0, width: 3, height: 3 }], inverted: false });
});

test('the outline of a mask runs along the edges of its selected pixels', () => {
  // an L of three pixels: (0,0), (0,1), (1,1) in a 3×2 mask
  const shape = maskShape(grey(3, 2, (x, y) => ((x === 0) || (x === 1 && y === 1) ? 255 : 0)), 3, 2);
  const edges = maskEdges(shape);
  const length = edges.reduce((n, [x0, y0, x1, y1]) => n + Math.abs(x1 - x0) + Math.abs(y1 - y0), 0);
  assert.equal(length, 8); // the perimeter of the L
  for (const [x0, y0, x1, y1] of edges) assert.ok(x0 === x1 || y0 === y1);
  assert.deepEqual(maskEdges(maskShape(grey(2, 2, () => 0), 2, 2)), []);
});

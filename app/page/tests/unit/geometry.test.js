import test from 'node:test';
import assert from 'node:assert/strict';
import * as T from '../../js/transform.js';
import { View, MAX_ZOOM, MIN_ZOOM } from '../../js/view.js';

const near = (a, b, tol = 1e-9) => Math.abs(a - b) <= tol;

test('an untouched transform maps the layer onto itself', () => {
  const t = T.fromLayer(10, 20, 100, 50);
  assert.deepEqual(T.matrix(t), [1, 0, -0, 1, 10, 20]);
  assert.deepEqual(T.bounds(t), { x: 10, y: 20, w: 100, h: 50 });
  assert.equal(T.isIdentity(t, 10, 20), true);
  assert.equal(T.isIdentity(T.moveBy(t, 1, 0), 10, 20), false);
});

test('rotating a quarter turn swaps the sides about the centre; scaling by a corner drag', () => {
  const t = { ...T.fromLayer(0, 0, 100, 50), rot: Math.PI / 2 };
  assert.deepEqual(T.bounds(t), { x: 25, y: -25, w: 50, h: 100 });
  const t0 = T.fromLayer(0, 0, 100, 100);
  const big = T.scaleBy(t0, [100, 100], [150, 150]);
  assert.ok(near(big.sx, 2) && near(big.sy, 2));
  assert.deepEqual(T.bounds(big), { x: -50, y: -50, w: 200, h: 200 });
  const r = T.rotateBy(t0, [100, 50], [50, 100]);
  assert.ok(near(r.rot, Math.PI / 2));
  assert.equal(T.scaleBy(t0, [50, 50], [80, 80]).sx, 1); // dragging from the centre does nothing
  assert.ok(T.scaleBy(t0, [100, 100], [50, 50]).sx >= 0.01);
});

test('hits tell corners, inside and outside', () => {
  const t = T.fromLayer(0, 0, 100, 100);
  assert.equal(T.hit(t, [99, 1], 4), 1);
  assert.equal(T.hit(t, [50, 50], 4), 'inside');
  assert.equal(T.hit(t, [150, 50], 4), 'outside');
});

test('zooming keeps the point under the pointer in place and stays within limits', () => {
  const v = new View();
  v.panX = 30; v.panY = -10;
  const before = v.toDoc(400, 300);
  v.zoomAt(400, 300, 3.7);
  const after = v.toDoc(400, 300);
  assert.ok(near(before[0], after[0], 1e-9) && near(before[1], after[1], 1e-9));
  for (let i = 0; i < 50; i++) v.zoomAt(0, 0, 2);
  assert.equal(v.zoom, MAX_ZOOM);
  for (let i = 0; i < 80; i++) v.zoomAt(0, 0, 0.5);
  assert.equal(v.zoom, MIN_ZOOM);
  const [sx, sy] = v.toScreen(...v.toDoc(123, 456));
  assert.ok(near(sx, 123) && near(sy, 456));
});

test('fitting a 4000×3000 picture centres it inside the margins', () => {
  const v = new View();
  v.fit(4000, 3000, 1000, 800, 20);
  assert.ok(near(v.zoom, Math.min(960 / 4000, 760 / 3000)));
  const [x0, y0] = v.toScreen(0, 0), [x1, y1] = v.toScreen(4000, 3000);
  assert.ok(near(x0 + x1, 1000) && near(y0 + y1, 800));
  v.fit(100, 100, 1000, 800);
  assert.equal(v.zoom, 1); // small pictures are not blown up
});

test('the pyramid level is the smallest copy still as large as the screen needs', async () => {
  const { mipLevel, visibleRect } = await import('../../js/view.js');
  const cases = [[1, 6, 0], [0.6, 6, 0], [0.5, 6, 1], [0.26, 6, 1], [0.25, 6, 2], [0.01, 6, 5], [0.01, 1, 0], [4, 6, 0]];
  for (const [scale, levels, want] of cases) assert.equal(mipLevel(scale, levels), want, `${scale}`);
  const v = new View();
  v.zoom = 0.5; v.panX = -100; v.panY = 50;
  assert.deepEqual(visibleRect(v, 800, 600, 4000, 3000), { x: 200, y: 0, w: 1600, h: 1100 });
  v.panX = 5000;
  assert.equal(visibleRect(v, 800, 600, 4000, 3000), null);
});

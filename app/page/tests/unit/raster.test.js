import test from 'node:test';
import assert from 'node:assert/strict';
import { createRaster, fill, over, flatten, crop, applyMask, opaqueBounds, RasterSurface, intersect, union } from '../../js/raster.js';

const px = (r, x, y) => Array.from(r.data.subarray((y * r.width + x) * 4, (y * r.width + x) * 4 + 4));
const close = (a, b, tol = 1) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

test('source-over with straight alpha matches the published formula', () => {
  // dst 50% red, src 50% green at opacity 0.5: sa = 0.25, oa = 0.25 + 0.5 * 0.75 = 0.625
  const dst = fill(createRaster(1, 1), [255, 0, 0, 128]);
  const src = fill(createRaster(1, 1), [0, 255, 0, 128]);
  over(dst, src, { opacity: 0.5 });
  const sa = (128 / 255) * 0.5, da = 128 / 255, oa = sa + da * (1 - sa);
  const want = [(255 * da * (1 - sa)) / oa, (255 * sa) / oa, 0, oa * 255];
  assert.ok(close(px(dst, 0, 0), want), `${px(dst, 0, 0)} vs ${want}`);
});

test('over onto transparent keeps the source colour; opaque sources replace', () => {
  const dst = createRaster(2, 1);
  fill(dst, [0, 0, 0, 0]);
  const src = fill(createRaster(1, 1), [10, 20, 30, 100]);
  over(dst, src);
  assert.deepEqual(px(dst, 0, 0), [10, 20, 30, 100]);
  assert.deepEqual(px(dst, 1, 0), [0, 0, 0, 0]);
  over(dst, fill(createRaster(1, 1), [1, 2, 3, 255]), { dx: 1 });
  assert.deepEqual(px(dst, 1, 0), [1, 2, 3, 255]);
});

test('flatten clips layers that stick out and skips hidden ones', () => {
  const a = fill(createRaster(3, 3), [255, 255, 255, 255]);
  const b = fill(createRaster(2, 2), [0, 0, 255, 255]);
  const c = fill(createRaster(4, 4), [9, 9, 9, 255]);
  const out = flatten([
    { raster: a, x: 0, y: 0 },
    { raster: b, x: -1, y: 2 },
    { raster: c, x: 0, y: 0, visible: false },
  ], 3, 3, [0, 0, 0, 255]);
  assert.deepEqual(px(out, 0, 2), [0, 0, 255, 255]);
  assert.deepEqual(px(out, 1, 2), [255, 255, 255, 255]);
  assert.deepEqual(px(out, 0, 1), [255, 255, 255, 255]);
});

test('crop outside the picture gives transparent pixels', () => {
  const r = fill(createRaster(2, 2), [5, 5, 5, 255]);
  const c = crop(r, { x: 1, y: 1, w: 3, h: 2 });
  assert.equal(c.width, 3);
  assert.deepEqual(px(c, 0, 0), [5, 5, 5, 255]);
  assert.deepEqual(px(c, 1, 0), [0, 0, 0, 0]);
  assert.deepEqual(px(c, 0, 1), [0, 0, 0, 0]);
});

test('a mask scales alpha and must match the picture', () => {
  const r = fill(createRaster(2, 1), [1, 1, 1, 200]);
  applyMask(r, Uint8Array.from([255, 0]));
  assert.equal(px(r, 0, 0)[3], 200);
  assert.equal(px(r, 1, 0)[3], 0);
  assert.throws(() => applyMask(r, new Uint8Array(3)), RangeError);
  assert.deepEqual(opaqueBounds(r), { x: 0, y: 0, w: 1, h: 1 });
  assert.equal(opaqueBounds(createRaster(2, 2)), null);
});

test('bad sizes are refused with a sentence, not a huge allocation', () => {
  for (const [w, h] of [[0, 1], [1, -1], [1.5, 2], [NaN, 3], [20000, 20000]]) assert.throws(() => createRaster(w, h), RangeError);
});

test('a raster surface reads and writes rectangles, clipping at its edges', () => {
  const s = new RasterSurface(3, 2);
  s.putImageData(fill(createRaster(2, 2), [7, 7, 7, 255]), 2, 1);
  assert.deepEqual(px(s.getImageData(0, 0, 3, 2), 2, 1), [7, 7, 7, 255]);
  assert.deepEqual(px(s.getImageData(0, 0, 3, 2), 1, 1), [0, 0, 0, 0]);
  assert.equal(intersect({ x: 0, y: 0, w: 2, h: 2 }, { x: 2, y: 0, w: 1, h: 1 }), null);
  assert.deepEqual(union({ x: 0, y: 0, w: 1, h: 1 }, { x: 3, y: -1, w: 1, h: 1 }), { x: 0, y: -1, w: 4, h: 2 });
});

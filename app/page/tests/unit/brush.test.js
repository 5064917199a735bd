import test from 'node:test';
import assert from 'node:assert/strict';
import { falloff, dabsAlong, stamp, parseColor, dabRect } from '../../js/brush.js';
import { createRaster, fill } from '../../js/raster.js';

test('falloff is full inside the hard core and reaches zero at the rim', () => {
  const cases = [
    [0, 10, 0.5, 1], [5, 10, 0.5, 1], [10, 10, 0.5, 0], [12, 10, 0.5, 0], [9.99, 10, 1, 1], [5, 10, 0, 0.5],
  ];
  for (const [d, r, h, want] of cases) assert.ok(Math.abs(falloff(d, r, h) - want) < 1e-9, `${d},${r},${h}`);
  assert.ok(falloff(7, 10, 0.5) > falloff(8, 10, 0.5));
});

test('dabs along a path keep their spacing across segments', () => {
  const whole = dabsAlong([0, 0], [100, 0], 10).points.map((p) => p[0]);
  const a = dabsAlong([0, 0], [37, 0], 10);
  const b = dabsAlong([37, 0], [100, 0], 10, a.carry);
  assert.deepEqual([...a.points, ...b.points].map((p) => Math.round(p[0] * 1e6) / 1e6), whole);
  assert.deepEqual(whole, [10, 20, 30, 40, 50, 60, 70, 80, 90, 100]);
  assert.equal(dabsAlong([0, 0], [0, 0], 5).points.length, 0);
});

test('a dab paints its colour, erases alpha, and respects the selection', () => {
  const img = fill(createRaster(20, 20), [255, 255, 255, 255]);
  stamp(img, 0, 0, 10, 10, { size: 8, hardness: 1, color: parseColor('#ff0000'), opacity: 1 });
  const at = (x, y) => Array.from(img.data.subarray((y * 20 + x) * 4, (y * 20 + x) * 4 + 4));
  assert.deepEqual(at(10, 10), [255, 0, 0, 255]);
  assert.deepEqual(at(0, 0), [255, 255, 255, 255]);
  stamp(img, 0, 0, 10, 10, { size: 8, hardness: 1, color: [0, 0, 0], erase: true, opacity: 0.5 });
  assert.equal(at(10, 10)[3], 128);
  // clip: only the left half of the picture is selected; the layer sits 5 pixels right of the picture's origin
  const clip = new Uint8Array(40 * 20);
  for (let y = 0; y < 20; y++) for (let x = 0; x < 20; x++) clip[y * 40 + x] = 255;
  const img2 = fill(createRaster(30, 20), [0, 0, 0, 0]);
  stamp(img2, 0, 0, 15, 10, { size: 20, hardness: 1, color: [0, 0, 255], clip, clipW: 40, clipH: 20, clipDx: 5, clipDy: 0 });
  const a2 = (x, y) => img2.data[(y * 30 + x) * 4 + 3];
  assert.equal(a2(14, 10), 255); // picture x 19: selected
  assert.equal(a2(15, 10), 0);   // picture x 20: not selected
});

test('a dab that lies partly outside the picture paints only inside', () => {
  const img = fill(createRaster(10, 10), [0, 0, 0, 0]);
  stamp(img, 0, 0, -2, -2, { size: 10, hardness: 1, color: [1, 2, 3] });
  assert.equal(img.data[3], 255);
  assert.equal(img.data[(9 * 10 + 9) * 4 + 3], 0);
  const r = dabRect(5.5, 5.5, 4);
  assert.ok(r.x <= 3.5 && r.x + r.w >= 7.5);
  assert.deepEqual(parseColor('nonsense'), [0, 0, 0]);
});

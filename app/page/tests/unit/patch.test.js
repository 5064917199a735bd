import test from 'node:test';
import assert from 'node:assert/strict';
import { PixelPatch } from '../../js/patch.js';
import { RasterSurface, fill, createRaster } from '../../js/raster.js';

test('a patch restores exactly the tiles an edit touched, across tile borders and at the edge', () => {
  const s = new RasterSurface(300, 70);
  fill(s.raster, [1, 2, 3, 255]);
  const before = s.raster.data.slice();
  const p = new PixelPatch(s, 64);
  const rect = { x: 60, y: 60, w: 240, h: 20 }; // crosses tiles and runs past the bottom edge
  p.touch(rect);
  p.touch({ x: 62, y: 61, w: 3, h: 3 }); // again: nothing new to keep
  s.putImageData(fill(createRaster(240, 10), [9, 9, 9, 255]), 60, 60);
  p.finish();
  const after = s.raster.data.slice();
  assert.equal(p.before.size, 5 * 2);
  p.undo();
  assert.deepEqual(s.raster.data, before);
  p.redo();
  assert.deepEqual(s.raster.data, after);
  assert.equal(new PixelPatch(s).empty, true);
  const off = new PixelPatch(s, 64);
  off.touch({ x: -200, y: -200, w: 10, h: 10 });
  assert.equal(off.empty, true);
});

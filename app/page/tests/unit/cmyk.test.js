import test from 'node:test';
import assert from 'node:assert/strict';
import { cmykRequest, cmykSaveArgs } from '../../js/cmyk.js';

test('the CMYK request takes the format, the chosen profile and intent, and a resolution when known', () => {
  assert.deepEqual(cmykRequest('UE5H', 'tiff'), { png: 'UE5H', fmt: 'tiff', cmyk: 'generic-cmyk', intent: 'relative', bpc: true });
  assert.deepEqual(cmykRequest('UE5H', 'jpeg', { cmykProfile: '/usr/share/color/icc/x.icc', cmykIntent: 'perceptual' }, 300), {
    png: 'UE5H', fmt: 'jpeg', cmyk: '/usr/share/color/icc/x.icc', intent: 'perceptual', bpc: true, ppi: 300, quality: 0.92,
  });
  for (const [fmt, want] of [['JPEG', 'tiff'], [undefined, 'tiff'], ['jpeg', 'jpeg']]) assert.equal(cmykRequest('', fmt).fmt, want);
  for (const ppi of [0, -5, NaN, Infinity]) assert.equal('ppi' in cmykRequest('', 'tiff', {}, ppi), false);
  assert.equal(cmykRequest('', 'tiff', { cmykProfile: 7, cmykIntent: '' }).cmyk, 'generic-cmyk');
});

test('the save request names the file after the picture with the format extension', () => {
  assert.deepEqual(cmykSaveArgs({ ok: true, data: 'SUkq' }, 'tiff', 'coast', ''), { data: 'SUkq', type: 'image/tiff', name: 'coast CMYK.tif' });
  assert.deepEqual(cmykSaveArgs({ ok: true, data: '/9j/' }, 'jpeg', 'coast', '/home/u/Pictures'), {
    data: '/9j/', type: 'image/jpeg', name: 'coast CMYK.jpg', dir: '/home/u/Pictures',
  });
});

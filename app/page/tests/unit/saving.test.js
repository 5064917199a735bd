import test from 'node:test';
import assert from 'node:assert/strict';
import { croppedLayers, croppedMessage, flatKeepsAll, flatSaveRequest, layeredName, savedMessage, savedName } from '../../js/saving.js';

test('the save request names the picture after the document and its type', () => {
  const cases = [
    [{ data: 'QUJD', base: 'Sketch' }, { data: 'QUJD', type: 'image/png', name: 'Sketch.png' }],
    [{ data: 'QUJD', base: 'Sketch', jpeg: true }, { data: 'QUJD', type: 'image/jpeg', name: 'Sketch.jpg' }],
    [{ data: 'QUJD', base: 'Sketch', format: 'webp' }, { data: 'QUJD', type: 'image/webp', name: 'Sketch.webp' }],
    [{ data: 'QUJD', base: 'Sketch', format: 'tiff' }, { data: 'QUJD', type: 'image/tiff', name: 'Sketch.tif' }],
    [{ data: 'QUJD', base: 'Sketch', format: 'bmp' }, { data: 'QUJD', type: 'image/png', name: 'Sketch.png' }],
    [{ data: 'QUJD', base: '' }, { data: 'QUJD', type: 'image/png', name: 'Picture.png' }],
    // A remembered folder goes along; an empty one does not (the chooser opens).
    [{ data: 'QUJD', base: 'a', dir: '/home/u/Pictures' }, { data: 'QUJD', type: 'image/png', name: 'a.png', dir: '/home/u/Pictures' }],
    [{ data: 'QUJD', base: 'a', dir: '' }, { data: 'QUJD', type: 'image/png', name: 'a.png' }],
    // The agent's own name, path and the refusal to replace without asking.
    [{ data: 'QUJD', base: 'a', name: 'b/c.png', path: '/tmp/x.png', replace: false },
      { data: 'QUJD', type: 'image/png', name: 'b/c.png', path: '/tmp/x.png', replace: false }],
    // A path that is not absolute is not sent, so it cannot be taken for one.
    [{ data: 'QUJD', base: 'a', path: 'pictures/x.png' }, { data: 'QUJD', type: 'image/png', name: 'a.png' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(flatSaveRequest(input), want, JSON.stringify(input));
});

test('what a save reply tells the user and the document', () => {
  const full = { ok: true, path: 'a.png', full: '/home/u/a.png', where: 'u' };
  assert.equal(savedMessage(full), 'Saved as /home/u/a.png.');
  assert.equal(savedMessage({ ok: true, path: 'chosen.jpg' }), 'Saved as chosen.jpg.');
  assert.equal(savedMessage({ ok: true }), 'Saved.');
  for (const r of [{ ok: false }, { ok: false, cancelled: true }, { ok: false, msg: 'nothing to save' }, null]) {
    assert.equal(savedMessage(r), '');
    assert.equal(savedName(r, 'Old'), 'Old');
  }
  assert.equal(savedName(full, 'Old'), 'a.png');
  assert.equal(savedName({ ok: true, path: '' }, 'Old'), 'Old');
});

// A document of plain layer records as flatKeepsAll and croppedLayers read them.
function docOf(layers, width = 4, height = 4) {
  return { width, height, layers: layers.map((l, i) => ({
    name: `L${i}`, visible: true, opacity: 1, mask: null, group: false, blend: 'source-over', x: 0, y: 0,
    ...l, surface: { width: l.w ?? width, height: l.h ?? height },
  })) };
}

test('a flat save keeps the document only when one plain layer fills a lossless file', () => {
  const cases = [
    [[{}], 'a.png', true],
    [[{}], 'a.WEBP', true],
    [[{}], 'a.tif', true],
    [[{}], 'a.jpg', false], // lossy
    [[{}], 'a', false],
    [[{}, {}], 'a.png', false], // two layers become one
    [[{ opacity: 0.5 }], 'a.png', false],
    [[{ visible: false }], 'a.png', false],
    [[{ mask: {} }], 'a.png', false],
    [[{ blend: 'multiply' }], 'a.png', false],
    [[{ x: 1 }], 'a.png', false], // partly off the canvas
    [[{ w: 8 }], 'a.png', false],
  ];
  for (const [layers, file, want] of cases) assert.equal(flatKeepsAll(docOf(layers), file), want, `${JSON.stringify(layers)} ${file}`);
  assert.equal(flatKeepsAll(null, 'a.png'), false);
});

test('a layered save renames the document after the written file and tells what it cut', () => {
  assert.equal(layeredName({ ok: true, path: 'x.tif + x.pdf', full: '/home/u/x.tif' }, 'Old'), 'x.tif');
  assert.equal(layeredName({ ok: true, path: 'x.psd' }, 'Old'), 'Old');
  assert.equal(layeredName({ ok: false, full: '/home/u/x.psd' }, 'Old'), 'Old');

  const d = docOf([{}, { x: -2 }, { y: 3, h: 2 }, { w: 2, h: 2, x: 2, y: 2 }, { group: true, x: -9 }]);
  assert.deepEqual(croppedLayers(d), ['L1', 'L2']);
  // A layer whose pixels outside the canvas are all transparent loses nothing.
  assert.deepEqual(croppedLayers(d, (l) => l.name === 'L2'), ['L2']);
  assert.equal(croppedMessage([]), '');
  assert.equal(croppedMessage(['Sky']), ' The file holds the canvas only: the parts of “Sky” outside it were cut off (they stay in the document).');
  assert.match(croppedMessage(['a', 'b', 'c', 'd', 'e']), /“a”, “b”, “c” and 2 more outside/);
});

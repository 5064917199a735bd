import test from 'node:test';
import assert from 'node:assert/strict';
import { flatSaveRequest, savedMessage, savedName } from '../../js/saving.js';

test('the save request names the picture after the document and its type', () => {
  const cases = [
    [{ data: 'QUJD', base: 'Sketch' }, { data: 'QUJD', type: 'image/png', name: 'Sketch.png' }],
    [{ data: 'QUJD', base: 'Sketch', jpeg: true }, { data: 'QUJD', type: 'image/jpeg', name: 'Sketch.jpg' }],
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

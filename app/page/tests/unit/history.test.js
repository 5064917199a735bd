import test from 'node:test';
import assert from 'node:assert/strict';
import { History } from '../../js/history.js';

function counter(h) {
  const s = { v: 0 };
  const inc = (label) => { s.v++; h.push({ label, undo: () => s.v--, redo: () => s.v++ }); };
  return { s, inc };
}

test('undo and redo walk the steps back and forth in order', () => {
  const h = new History(10);
  const log = [];
  for (const n of ['a', 'b', 'c']) h.push({ label: n, undo: () => log.push(`-${n}`), redo: () => log.push(`+${n}`) });
  assert.equal(h.undo().label, 'c');
  assert.equal(h.undo().label, 'b');
  assert.equal(h.redo().label, 'b');
  assert.deepEqual(log, ['-c', '-b', '+b']);
  assert.equal(h.undoLabel, 'b');
  assert.equal(h.redoLabel, 'c');
});

test('a new step after undo drops the redo side', () => {
  const h = new History(10);
  const { s, inc } = counter(h);
  inc('1'); inc('2');
  h.undo();
  inc('3');
  assert.equal(h.canRedo, false);
  assert.equal(h.redo(), null);
  assert.equal(s.v, 2);
});

test('at least 50 steps can be undone; the oldest fall off past the limit', () => {
  const h = new History(100);
  const { s, inc } = counter(h);
  for (let i = 0; i < 130; i++) inc(String(i));
  let n = 0;
  while (h.undo()) n++;
  assert.equal(n, 100);
  assert.equal(s.v, 30);
  assert.equal(h.undo(), null);
});

test('steps run by undo or redo do not record themselves', () => {
  const h = new History(10);
  h.push({ label: 'x', undo: () => h.push({ label: 'inner', undo() {}, redo() {} }), redo() {} });
  h.undo();
  assert.equal(h.canUndo, false);
  assert.equal(h.canRedo, true);
});

test('the saved mark follows undo and redo, and is lost when its state is dropped', () => {
  const h = new History(3);
  const { inc } = counter(h);
  assert.equal(h.dirty, false);
  inc('a');
  assert.equal(h.dirty, true);
  h.markSaved();
  assert.equal(h.dirty, false);
  h.undo();
  assert.equal(h.dirty, true);
  h.redo();
  assert.equal(h.dirty, false);
  h.undo();
  inc('b'); // the saved state was on the redo side
  h.undo();
  h.undo();
  assert.equal(h.dirty, true);
  // saved state pushed out past the limit
  const g = new History(2);
  const c = counter(g);
  c.inc('1'); g.markSaved(); c.inc('2'); c.inc('3'); c.inc('4');
  while (g.undo());
  assert.equal(g.dirty, true);
  // a history no file holds any state of stays unsaved through undo and redo until it is saved
  const u = new History(3);
  const d = counter(u);
  u.markUnsaved();
  assert.equal(u.dirty, true);
  d.inc('x'); u.undo();
  assert.equal(u.dirty, true);
  u.redo(); u.markSaved();
  assert.equal(u.dirty, false);
});

test('malformed steps and limits are refused', () => {
  assert.throws(() => new History(0), RangeError);
  assert.throws(() => new History(2.5), RangeError);
  assert.throws(() => new History(5).push({ label: 'x' }), TypeError);
});

test('the pixels kept for undo stay within the byte budget, dropping the oldest steps first', () => {
  const h = new History(100, 1000);
  for (let i = 0; i < 10; i++) h.push({ label: String(i), bytes: 300, undo() {}, redo() {} });
  assert.equal(h.done.length, 3);
  assert.equal(h.done[0].label, '7');
  assert.ok(h.bytes <= 1000);
  // a single step larger than the budget is still kept, so the last edit can always be undone
  h.push({ label: 'huge', bytes: 5000, undo() {}, redo() {} });
  assert.deepEqual(h.done.map((s) => s.label), ['huge']);
});

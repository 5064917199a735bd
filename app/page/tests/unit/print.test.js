import test from 'node:test';
import assert from 'node:assert/strict';
import { paperOf, printPlan, printArgs, printMessage, duplicateArgs } from '../../js/print.js';

const a4 = { ok: true, printers: ['PDF'], printer: 'PDF', paper: 'A4', w: 595.28, h: 841.89, ib: { x: 18, y: 18, w: 559.28, h: 783.57 }, orient: 'portrait' };

test('the print settings reply is read only when whole', () => {
  assert.deepEqual(paperOf(a4), { printer: 'PDF', paper: 'A4', w: 595.28, h: 841.89, area: { x: 18, y: 18, w: 559.28, h: 783.57 }, landscape: false });
  assert.equal(paperOf({ ...a4, ok: false }), null);
  assert.equal(paperOf({ ...a4, ib: { x: 0, y: 0, w: '1', h: 2 } }), null);
  assert.equal(paperOf(null), null);
  assert.equal(paperOf({ ...a4, orient: 'landscape' }).landscape, true);
});

test('a picture prints at its own size when it fits, else fitted', () => {
  const paper = paperOf(a4);
  const cases = [
    ['fits at 72 ppi', 500, 300, 72, { fit: false, ppi: 72, scale: 100 }, { w: 500, h: 300 }],
    ['fits at 300 ppi', 1500, 900, 300, { fit: false, ppi: 300, scale: 100 }, { w: 360, h: 216 }],
    ['too wide at 300 ppi', 3000, 1500, 300, { fit: true }, { w: 559.28, h: 279.64 }],
    ['too wide', 4000, 1000, 72, { fit: true }, { w: 559.28, h: 139.82 }],
    ['no resolution counts as 72', 400, 400, 0, { fit: false, ppi: 72, scale: 100 }, { w: 400, h: 400 }],
  ];
  for (const [what, w, h, ppi, options, size] of cases) {
    const plan = printPlan(paper, w, h, ppi);
    assert.deepEqual(plan.options, options, what);
    assert.ok(Math.abs(plan.size.w - size.w) < 1e-9 && Math.abs(plan.size.h - size.h) < 1e-9, what);
  }
  assert.deepEqual(printPlan(null, 100, 100, 144).options, { fit: false, ppi: 144, scale: 100 });
});

test('print arguments carry only well-typed options', () => {
  assert.deepEqual(printArgs('AAAA', { name: 'Beach', fit: true, ppi: 300, scale: NaN, copies: 2, orient: 'sideways', center: 'no', left: 5 }),
    { png: 'AAAA', name: 'Beach', fit: true, ppi: 300, copies: 2, left: 5 });
  assert.deepEqual(printArgs('AAAA', { copies: 0.5, printer: 'PDF', orient: 'landscape' }), { png: 'AAAA', printer: 'PDF', orient: 'landscape' });
  assert.equal(printMessage({ ok: true, printed: true, printer: 'PDF' }), 'Sent to PDF.');
  assert.equal(printMessage({ ok: true, printed: false, printer: 'PDF' }), '');
  assert.equal(printMessage({ ok: false, msg: 'no picture' }), '');
});

test('a duplicate sends its layers as files named in the manifest and reads them back', () => {
  const payload = { w: 30, h: 20, merged: 'MERGED', title: 'Harbour',
    layers: [{ name: 'Background', png: 'P1', x: 0, y: 0, w: 30, h: 20, opacity: 1, visible: true },
             { name: 'Boat', png: 'P2', x: 4, y: 5, w: 10, h: 8, opacity: 0.5, visible: false }] };
  const args = duplicateArgs(payload, { srcDir: '/home/me' });
  assert.equal(args.merged, 'MERGED');
  assert.equal(args.name, 'Harbour copy');
  assert.equal(args.srcDir, '/home/me');
  assert.deepEqual(args.files, { 'layer-1.png': 'P1', 'layer-2.png': 'P2' });
  const manifest = JSON.parse(args.manifest);
  assert.equal(manifest.layers[1].file, 'layer-2.png');
  assert.equal(manifest.layers[1].png, undefined);

});

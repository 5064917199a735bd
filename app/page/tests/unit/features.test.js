// The logic of the page's service features: straightening a document quad, the character pages, the
// colour replies' samples, merging presets from several places, and reading a planned prompt.
import test from 'node:test';
import assert from 'node:assert/strict';
import { squareToQuad, warpQuad, straightSize, bestQuad, faceBoxes } from '../../js/vision.js';
import { codePointsOf, searchResult } from '../../js/glyphs.js';
import { rgbaOf, convertArgs } from '../../js/colour.js';
import { MAX_PRESETS, bounded, merge, parseList, passedLine, presetOf, syncLine, syncTrouble } from '../../js/presets.js';
import { planOf, planFailure } from '../../js/planning.js';
import { linesOf, placement } from '../../js/ocr.js';
import { bytesToBase64 } from '../../js/b64.js';

test('the quad map takes the unit square’s corners to the quad’s, also for a quad that is no parallelogram', () => {
  for (const pts of [[[0, 0], [10, 0], [10, 5], [0, 5]], [[100, 50], [500, 70], [480, 350], [120, 330]], [[3, 1], [9, 2], [12, 14], [1, 8]]]) {
    const map = squareToQuad(pts);
    [[0, 0], [1, 0], [1, 1], [0, 1]].forEach(([u, v], i) => {
      const [x, y] = map(u, v);
      assert.ok(Math.abs(x - pts[i][0]) < 1e-9 && Math.abs(y - pts[i][1]) < 1e-9, `${JSON.stringify(pts)} corner ${i}: ${x}, ${y}`);
    });
  }
  // a trapezoid's middle lies where the diagonals cross, not at the corners' mean
  const [mx, my] = squareToQuad([[0, 0], [4, 0], [3, 2], [1, 2]])(0.5, 0.5);
  assert.ok(Math.abs(mx - 2) < 1e-9 && Math.abs(my - 4 / 3) < 1e-9, `${mx}, ${my}`);
});

test('straightening an upright rectangle is a crop of its pixels', () => {
  const sw = 8, sh = 6, src = new Uint8ClampedArray(sw * sh * 4);
  for (let i = 0; i < sw * sh; i++) src.set([i, 255 - i, (i * 7) % 256, 255], i * 4);
  const pts = [[2, 1], [6, 1], [6, 4], [2, 4]];
  assert.deepEqual(straightSize(pts), { w: 4, h: 3 });
  const out = warpQuad(src, sw, sh, pts, 4, 3);
  for (let y = 0; y < 3; y++) for (let x = 0; x < 4; x++) {
    assert.deepEqual([...out.subarray((y * 4 + x) * 4, (y * 4 + x) * 4 + 4)], [...src.subarray(((y + 1) * sw + x + 2) * 4, ((y + 1) * sw + x + 2) * 4 + 4)], `${x}, ${y}`);
  }
});

test('the document quad comes before a larger rectangle; damaged quads and faces are passed over; faces are cut at the edges', () => {
  const doc = { pts: [[0, 0], [1, 0], [1, 1], [0, 1]], kind: 'document', area: 1 };
  assert.equal(bestQuad({ quads: [{ pts: [[0, 0], [9, 0], [9, 9], [0, 9]], kind: 'rectangle', area: 81 }, doc, { pts: [[0, 0]], kind: 'document', area: 99 }] }), doc);
  assert.equal(bestQuad({ quads: [] }), null);
  assert.deepEqual(faceBoxes({ faces: [{ box: [-5, 2, 10, 10] }, { box: [1, 2, 3] }, { box: [50, 50, 5, 5] }, {}] }, 20, 20), [{ x: 0, y: 2, w: 5, h: 10 }]);
});

test('character pages run across the ranges; a search puts the typed characters the font has first', () => {
  const ranges = [[65, 67], [97, 98], [0x263a, 0x263a]];
  const cases = [[0, 2, [65, 66]], [2, 3, [67, 97, 98]], [5, 10, [0x263a]], [6, 10, []], [0, 100, [65, 66, 67, 97, 98, 0x263a]]];
  for (const [from, n, want] of cases) assert.deepEqual(codePointsOf(ranges, from, n), want, `${from}+${n}`);
  assert.deepEqual(codePointsOf([[5, 3], 'x', [1, 1]], 0, 5), [1], 'damaged ranges are skipped');
  assert.deepEqual(searchResult('ba z', ranges, [66, 0x263a]), [98, 97, 66, 0x263a]);
});

test('converted samples become RGBA: grey and RGB keep the alpha sent, four samples carry their own', () => {
  const sent = Uint8ClampedArray.from([10, 20, 30, 40, 50, 60, 70, 80]);
  const reply = (ch, bytes) => ({ ch, pixels: bytesToBase64(Uint8Array.from(bytes)) });
  assert.deepEqual([...rgbaOf(reply(4, [1, 2, 3, 4, 5, 6, 7, 8]), sent)], [1, 2, 3, 4, 5, 6, 7, 8]);
  assert.deepEqual([...rgbaOf(reply(3, [1, 2, 3, 5, 6, 7]), sent)], [1, 2, 3, 40, 5, 6, 7, 80]);
  assert.deepEqual([...rgbaOf(reply(1, [9, 11]), sent)], [9, 9, 9, 40, 11, 11, 11, 80]);
  assert.throws(() => rgbaOf(reply(3, [1, 2, 3]), sent), /incomplete/);
  assert.throws(() => rgbaOf(reply(2, [1, 2, 3, 4]), sent), /incomplete/);
  // CMYK and grey targets come back into the picture's own profile; RGB ones do not
  const base = { w: 1, h: 1, rgba: new Uint8Array(4), from: 'p3', intent: 'relative', bpc: true };
  assert.equal(convertArgs({ ...base, to: 'generic-cmyk', space: 'CMYK' }).back, 'p3');
  assert.equal(convertArgs({ ...base, to: 'gray', space: 'GRAY' }).back, 'p3');
  assert.equal(convertArgs({ ...base, to: 'adobergb', space: 'RGB' }).back, undefined);
});

test('presets merge by name: the latest save or deletion wins, wherever it was made', () => {
  const p = (name, t, extra = {}) => ({ name, t, ...extra });
  const here = { presets: [p('A', 10, { prompt: 'here' }), p('B', 10)], deleted: [p('C', 30)] };
  const there = { presets: [p('A', 20, { prompt: 'there' }), p('C', 20), p('D', 5)], deleted: [p('B', 15), p('D', 1)] };
  const m = merge(here, there);
  assert.deepEqual(m.presets.map((x) => [x.name, x.prompt]), [['A', 'there'], ['D', undefined]]);
  assert.deepEqual(m.deleted.map((x) => x.name).sort(), ['B', 'C']);
  assert.deepEqual(merge(there, here), m, 'the order of the places does not matter');
  assert.deepEqual(merge({ presets: [p('Preset 10', 1), p('preset 9', 1)], deleted: [] }).presets.map((x) => x.name), ['preset 9', 'Preset 10']);
  // a library or snapshot that is not one gives nothing; a plain list is a list of presets
  assert.deepEqual(parseList('not json'), { presets: [], deleted: [] });
  assert.deepEqual(parseList(JSON.stringify([p('A', 1), { name: '', t: 1 }, { name: 'X' }])).presets.map((x) => x.name), ['A']);
  assert.deepEqual(presetOf('R', { prompt: 'p', seed: 'random', strength: 0.5 }, 7), { name: 'R', t: 7, prompt: 'p', strength: 0.5, seedMode: 'random' });
  assert.equal(syncLine({ ok: true, usb: 'ok', onedrive: 'OneDrive is slow to answer - it is tried again in 30 s' }), 'USB: in step; OneDrive: OneDrive is slow to answer - it is tried again in 30 s');
  // places that are not set up are not mentioned, nor counted as failures
  const none = { ok: false, usb: 'the OSSEL USB is not plugged in', onedrive: 'no folder', usbPending: true, changed: true, absent: ['usb', 'onedrive'] };
  assert.equal(syncLine(none), 'Saved on this computer.');
  assert.equal(syncTrouble(none), false);
  const { changed: _pushed, ...read } = none;
  assert.equal(syncLine(read), '', 'reading with no place set up says nothing');
  const half = { ok: true, usb: 'the OSSEL USB is not plugged in', onedrive: 'ok', usbPending: true, changed: true, absent: ['usb'] };
  assert.equal(syncLine(half), 'OneDrive: in step');
  assert.equal(syncTrouble(half), false);
  const failed = { ...half, ok: false, onedrive: 'The folder is read-only.' };
  assert.equal(syncLine(failed), 'OneDrive: The folder is read-only.');
  assert.equal(syncTrouble(failed), true);
  assert.equal(syncTrouble({ ...half, local: 'The disk is full.' }), true);
});

test('a snapshot gives at most its bounds: known fields of bounded length, a capped count, and the library keeps this computer’s presets first', () => {
  const p = (name, t, extra = {}) => ({ name, t, ...extra });
  const tally = {};
  const list = parseList(JSON.stringify({ presets: [
    p('Fine', 1, { prompt: 'x'.repeat(4000), steps: '30', strength: 0.5, extra: 'y'.repeat(1e5), seedMode: 'fixed' }),
    p('Long prompt', 1, { prompt: 'x'.repeat(4001) }),
    p('Long name'.repeat(30), 1),
    p('Object field', 1, { cfg: { a: 1 } }),
    p('List field', 1, { sampler: ['euler'] }),
    p('Long sampler', 1, { sampler: 's'.repeat(201) }),
  ], deleted: [p('Gone', 2), p('', 3), { name: 'No time' }] }), tally);
  assert.deepEqual(list.presets, [p('Fine', 1, { prompt: 'x'.repeat(4000), steps: '30', strength: 0.5, seedMode: 'fixed' })], 'unknown fields are dropped');
  assert.deepEqual(list.deleted, [p('Gone', 2)]);
  assert.equal(tally.passed, 7);

  // past the count only the first are looked at
  const many = (prefix, n, t0) => Array.from({ length: n }, (_, i) => p(`${prefix}${i}`, t0 + i));
  const big = {};
  assert.equal(parseList(JSON.stringify({ presets: many('S', 1000, 0) }), big).presets.length, MAX_PRESETS);
  assert.equal(big.passed, 1000 - MAX_PRESETS);

  // 250 here and 200 newer ones there: every one of here stays, then the latest 50 of there
  const here = { presets: many('H', 250, 0), deleted: [] };
  const there = { presets: many('T', 200, 1000), deleted: [] };
  const over = {};
  const kept = bounded(merge(here, there), new Set(here.presets.map((x) => x.name)), over);
  assert.equal(kept.presets.length, MAX_PRESETS);
  assert.ok(here.presets.every((x) => kept.presets.some((k) => k.name === x.name)));
  assert.deepEqual(kept.presets.filter((x) => x.name.startsWith('T')).map((x) => x.name).sort(), many('T', 200, 1000).slice(150).map((x) => x.name).sort());
  assert.equal(over.over, 150);
  assert.equal(passedLine({ ...tally, ...over }), '7 presets or deletions of the other computers left out (damaged or past the limits); 150 presets left out: a library keeps at most 300');
  assert.equal(passedLine({}), '');
  assert.equal(syncLine({ ok: true, usb: 'ok', onedrive: 'ok', refused: 'Big (OneDrive) is larger than 8 MB and was not read' }), 'USB: in step; OneDrive: in step; not read: Big (OneDrive) is larger than 8 MB and was not read');
});

test('the largest snapshot a pull hands over (8 MB of 100,000 presets) merges within bounded memory', () => {
  const presets = [];
  for (let i = 0, size = 0; size < 8 * 1024 * 1024 - 200; i++) { const x = { name: `P${i}`, t: i, prompt: 'a harbour at dusk', steps: '30' }; presets.push(x); size += JSON.stringify(x).length + 1; }
  let text = JSON.stringify({ app: 'Ossel Brume', v: 1, presets, deleted: [] });
  presets.length = 0;
  const before = process.resourceUsage().maxRSS / 1024;
  const tally = {};
  const merged = bounded(merge({ presets: [], deleted: [] }, parseList(text, tally)), new Set(), tally);
  text = null;
  const peak = process.resourceUsage().maxRSS / 1024;
  assert.equal(merged.presets.length, MAX_PRESETS);
  assert.ok(tally.passed > 90000, String(tally.passed));
  assert.ok(peak - before < 200, `peak ${peak.toFixed(0)} MB, ${before.toFixed(0)} MB before`);
});

test('a planned prompt is read from JSON, fenced JSON or JSON inside words; anything else is no plan', () => {
  const cases = [
    ['{"prompt": "a cat", "negative": "dogs"}', { prompt: 'a cat', negative: 'dogs' }],
    ['```json\n{"prompt": " a cat ", "negative": ["blur", "text"]}\n```', { prompt: 'a cat', negative: 'blur, text' }],
    ['Here it is: {"prompt": "a cat"} enjoy', { prompt: 'a cat', negative: '' }],
    ['{"prompt": ""}', null], ['no', null], ['', null], [undefined, null],
  ];
  for (const [t, want] of cases) assert.deepEqual(planOf(t), want, String(t));
  assert.equal(planFailure({ ok: false, http: 400, msg: 'Unsupported parameter' }, 'Gemini'), 'Gemini refused (400): Unsupported parameter.');
  assert.equal(planFailure({ ok: false, nokey: true, msg: 'No OpenAI key' }, 'OpenAI'), 'No OpenAI key.');
  assert.equal(planFailure({ ok: false, stopped: true }, 'OpenAI'), 'Planning stopped.');
});

test('recognised lines land in the picture’s pixels of the part read; the text layer starts on the first line', () => {
  const lines = linesOf({ items: [{ text: 'Hi', conf: 0.5, box: [0.5, 0.25, 0.25, 0.5] }, { text: ' ', box: [0, 0, 1, 1] }, { text: 'x', box: 'bad' }] }, { x: 10, y: 20, w: 200, h: 40 });
  assert.deepEqual(lines.map((l) => l.box), [{ x: 110, y: 30, w: 50, h: 20 }, { x: 10, y: 20, w: 0, h: 0 }]);
  // 'Hi' reaches the cap height and nothing below: the box is its cap height, its bottom the baseline
  assert.deepEqual(placement(lines), { origin: [110, 50], size: 28 });
  assert.equal(placement([]), null);
  // the ink a line's letters reach decides the size and the baseline (DejaVu Sans: cap height 0.73 em,
  // x-height 0.55 em, descent 0.24 em)
  const box = { x: 5, y: 100, w: 300, h: 40 };
  const cases = [
    ['HARBOUR MASTER', { origin: [5, 140], size: 56 }],
    ['happy days', { origin: [5, 131], size: 43 }],
    ['ocean wave', { origin: [5, 140], size: 77 }],
    ['sun, sea', { origin: [5, 128], size: 55 }],
  ];
  for (const [text, want] of cases) assert.deepEqual(placement([{ text, box }]), want, text);
});

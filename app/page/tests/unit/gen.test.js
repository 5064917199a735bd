import test from 'node:test';
import assert from 'node:assert/strict';
import {
  drawSettings, resolveSeed, snap64, buildDrawRequest, buildUpscaleRequest, inpaintPlan, GenProgress, GenError,
  enginesFrom, defaultsFrom, formatTime, SEED_MAX, needsTranslation, nativeSize, sizeNote,
} from '../../js/gen.js';

const base = { prompt: 'a red boat', negative: '', w: 512, h: 512, steps: 20, cfg: 7, seed: '42', sampler: 'euler_a', scheduler: 'karras', engine: 'draw' };

test('the panel settings become the engine members', () => {
  const s = drawSettings({ ...base, w: '700', h: 300, cfg: '4.5', strength: 0.5 });
  assert.deepEqual(s, { prompt: 'a red boat', negative: '', w: 704, h: 320, steps: 20, cfg: 4.5, seed: 42, sampler: 'euler_a', scheduler: 'karras', engine: 'draw', strength: 0.5 });
  const d = drawSettings({ ...base, sampler: 'made-up', scheduler: '', engine: 'cloud' });
  assert.equal(d.sampler, 'euler');
  assert.equal(d.scheduler, 'discrete');
  assert.equal(d.engine, 'draw');
});

test('settings out of range are refused with a sentence', () => {
  const bad = [
    [{ prompt: '  ' }, /prompt/], [{ w: 32 }, /width/], [{ h: 4096 }, /height/], [{ steps: 0 }, /Steps/], [{ steps: 2.5 }, /Steps/],
    [{ cfg: -1 }, /Guidance/], [{ cfg: '' }, /Guidance/], [{ seed: '12x' }, /seed/], [{ seed: String(SEED_MAX + 1) }, /seed/],
    [{ strength: 0 }, /Strength/], [{ strength: 1.5 }, /Strength/],
  ];
  for (const [over, re] of bad) assert.throws(() => drawSettings({ ...base, ...over }), (e) => e instanceof GenError && re.test(e.message), JSON.stringify(over));
});

test('random seeds come from the generator; given seeds stay', () => {
  assert.equal(resolveSeed('random', () => 0.5), Math.floor(0.5 * SEED_MAX));
  assert.equal(resolveSeed('', () => 0), 0);
  assert.equal(resolveSeed('-1', () => 0.25), Math.floor(0.25 * SEED_MAX));
  assert.equal(resolveSeed(' 123 '), 123);
  assert.deepEqual([snap64(10), snap64(95), snap64(97), snap64(5000)], [64, 64, 128, 2048]);
});

test('requests carry what each mode needs', () => {
  const s = drawSettings({ ...base, strength: 0.4 });
  const draw = buildDrawRequest(s, { mode: 'draw', image: 'AAA', id: 'j1' });
  assert.equal(draw.cmd, 'gen.run');
  assert.equal(draw.no_init, true);
  assert.equal('strength' in draw, false);
  assert.equal('mask' in draw, false);
  const img = buildDrawRequest({ ...s, strength: undefined }, { mode: 'image', image: 'AAA' });
  assert.equal(img.strength, 0.6);
  assert.equal('no_init' in img, false);
  const fill = buildDrawRequest({ ...s, strength: undefined }, { mode: 'inpaint', image: 'AAA', mask: 'BBB', id: 'j2' });
  assert.deepEqual([fill.mask, fill.strength, fill.id], ['BBB', 1, 'j2']);
  assert.throws(() => buildDrawRequest(s, { mode: 'inpaint', image: 'AAA' }), GenError);
  assert.throws(() => buildDrawRequest(s, { mode: 'draw', image: '' }), GenError);
  assert.throws(() => buildDrawRequest(s, { mode: 'sketch', image: 'A' }), GenError);
  assert.deepEqual(buildUpscaleRequest('PNG', 'u1'), { cmd: 'gen.run', op: 'upscale', id: 'u1', image: 'PNG' });
  assert.throws(() => buildUpscaleRequest(''), GenError);
  assert.notEqual(buildUpscaleRequest('x').id, buildUpscaleRequest('x').id);
});

test('the inpainting plan adds context, stays inside the picture and draws at the model size', () => {
  const cases = [
    { sel: { x: 1000, y: 800, w: 400, h: 200 }, W: 4000, H: 3000 },
    { sel: { x: 0, y: 0, w: 50, h: 50 }, W: 4000, H: 3000 },          // at the corner: padding clipped
    { sel: { x: 3990, y: 2990, w: 10, h: 10 }, W: 4000, H: 3000 },    // tiny, at the far corner
    { sel: { x: 0, y: 0, w: 640, h: 480 }, W: 640, H: 480 },          // the whole picture
  ];
  for (const { sel, W, H } of cases) {
    const p = inpaintPlan(sel, W, H, 1024);
    const c = p.crop;
    assert.ok(c.x >= 0 && c.y >= 0 && c.x + c.w <= W && c.y + c.h <= H, JSON.stringify(p));
    assert.ok(c.x <= sel.x && c.y <= sel.y && c.x + c.w >= sel.x + sel.w && c.y + c.h >= sel.y + sel.h);
    assert.equal(p.w % 64, 0); assert.equal(p.h % 64, 0);
    assert.equal(Math.max(p.w, p.h), 1024);
    assert.ok(Math.abs(p.w / p.h - c.w / c.h) < 0.25, 'aspect kept');
  }
  assert.throws(() => inpaintPlan(null, 10, 10), GenError);
});

test('progress follows this job only and tells steps, time and what is left', () => {
  let t = 0;
  const g = new GenProgress(() => t);
  assert.equal(g.feed({ ev: 'step', id: 'x', i: 1, n: 4 }), false); // no job yet
  g.reset('job1');
  assert.equal(g.feed({ ev: 'load', name: 'draw', p: 0.5 }), true);
  assert.match(g.label, /Loading the draw model… 50%/);
  g.feed({ ev: 'start', id: 'job1' });
  t = 1000; g.feed({ ev: 'step', id: 'job1', i: 1, n: 4 });
  assert.equal(g.fraction, 0.25);
  assert.equal(g.feed({ ev: 'step', id: 'other', i: 3, n: 3 }), false);
  assert.equal(g.fraction, 0.25);
  t = 3000; g.feed({ ev: 'step', id: 'job1', i: 2, n: 4 });
  t = 5000; g.feed({ ev: 'step', id: 'job1', i: 3, n: 4 });
  assert.equal(g.label, 'Step 3 of 4 · 0:05 · about 0:02 left');
  g.feed({ ev: 'work', id: 'job1', p: 2 });
  assert.equal(g.fraction, 1);
  assert.equal(g.feed({ ev: 'copy', p: 0.5, pack: 'draw' }), false);
  assert.equal(g.feed(null), false);
  assert.equal(formatTime(61500), '1:02');
});

test('engine lists come from the status reply', () => {
  assert.deepEqual(enginesFrom(null).map((e) => e.key), ['draw']);
  assert.deepEqual(enginesFrom({ ok: true, installed: true, sdxl: { installed: true }, zimage: { installed: false } }).map((e) => e.key), ['draw', 'sdxl']);
  assert.deepEqual(enginesFrom({ ok: true, installed: false, zimage: { installed: true } }).map((e) => e.key), ['zimage']);
  const d = defaultsFrom({ model: { defaults: { sampler: 'lcm', steps: 4, cfg: 1, scheduler: 'nope' }, samplers: ['lcm', 'bogus', 'euler'] } });
  assert.deepEqual([d.sampler, d.scheduler, d.steps, d.cfg], ['lcm', 'discrete', 4, 1]);
  assert.deepEqual(d.samplers, ['lcm', 'euler']);
  assert.equal(defaultsFrom(null).samplers.length, 21);
});

test('the model size comes from each engine’s pack status; one that is not two sizes is ignored', () => {
  const cases = [
    [{ native_size: [64, 64] }, 'draw', [64, 64]],
    [{ native_size: [768, 512], sdxl: { native_size: [1024, 1024] } }, 'sdxl', [1024, 1024]],
    [{ native_size: [64, 64] }, 'zimage', null],
    [{ native_size: [64, 64] }, 'no-such-engine', [64, 64]],
    [{}, 'draw', null], [null, 'draw', null], [{ native_size: 64 }, 'draw', null], [{ native_size: [64] }, 'draw', null],
    [{ native_size: [64, 64, 3] }, 'draw', null], [{ native_size: ['64', 64] }, 'draw', null], [{ native_size: [64.5, 64] }, 'draw', null],
    [{ native_size: [0, 64] }, 'draw', null], [{ native_size: [64, 1e9] }, 'draw', null],
  ];
  for (const [status, engine, want] of cases) assert.deepEqual(nativeSize(status, engine), want, JSON.stringify([status, engine]));
  // the panel starts at the model's size (whole multiples of 64), before the manifest's defaults
  assert.deepEqual(((d) => [d.w, d.h])(defaultsFrom({ native_size: [64, 64], model: { defaults: { w: 512, h: 512 } } })), [64, 64]);
  assert.deepEqual(((d) => [d.w, d.h])(defaultsFrom({ native_size: [100, 1000] })), [128, 1024]);
  assert.deepEqual(((d) => [d.w, d.h])(defaultsFrom({ model: { defaults: { w: 768, h: 512 } } })), [768, 512]);
  assert.deepEqual(((d) => [d.w, d.h])(defaultsFrom({ model: {} })), [512, 512]);
});

test('the size note warns only when a side is more than twice or under half the model’s', () => {
  const cases = [
    [null, 512, 512, ''], [[64, 64], 64, 64, 'The model was made for 64 × 64 pictures.'], [[64, 64], 128, 32, 'The model was made for 64 × 64 pictures.'],
    [[64, 64], 192, 64, 'The model was made for 64 × 64: at 192 × 64 it draws slowly and poorly.'],
    [[1024, 1024], 256, 1024, 'The model was made for 1024 × 1024: at 256 × 1024 it draws poorly.'],
    [[64, 64], NaN, 64, 'The model was made for 64 × 64 pictures.'],
  ];
  for (const [native, w, h, text] of cases) {
    const n = sizeNote(native, w, h);
    assert.deepEqual(n, { text, far: /draws/.test(text) }, `${native} ${w}×${h}`);
  }
});

test('Arabic prompts are sent for translation; others are not', () => {
  const cases = [['قارب أحمر صغير', true], ['a red boat', false], ['boat قارب', true], ['Ελληνικά', false], ['', false], [null, false], ['ﷲ', true]];
  for (const [t, want] of cases) assert.equal(needsTranslation(t), want, String(t));
});

// Drawing from words and upscaling: the "gen.run" requests the page sends and the progress it shows.

// The engine's sampler and scheduler names (a model pack's manifest may narrow them).
export const SAMPLERS = ['euler', 'euler_a', 'heun', 'dpm2', 'dpm++2s_a', 'dpm++2m', 'dpm++2mv2', 'ipndm', 'ipndm_v', 'lcm',
  'ddim_trailing', 'tcd', 'res_multistep', 'res_2s', 'er_sde', 'euler_cfg_pp', 'euler_a_cfg_pp', 'euler_ge', 'dpm++2m_sde',
  'dpm++2m_sde_bt', 'lms'];
export const SCHEDULERS = ['discrete', 'karras', 'exponential', 'ays', 'gits', 'sgm_uniform', 'simple', 'smoothstep',
  'kl_optimal', 'lcm', 'bong_tangent', 'ltx2', 'logit_normal', 'flux2', 'flux', 'beta', 'llada_image'];

export const ENGINES = [
  { key: 'draw', name: 'Drawing model', status: null },
  { key: 'sdxl', name: 'SDXL Inpainting', status: 'sdxl' },
  { key: 'zimage', name: 'Z-Image Turbo', status: 'zimage' },
];

export const SEED_MAX = 2147483647;

export class GenError extends Error {}

// The engines a status reply ("gen.status") says are installed; the drawing engine when the status says nothing.
export function enginesFrom(status) {
  if (!status || status.ok === false) return [ENGINES[0]];
  const list = ENGINES.filter((e) => (e.status ? status[e.status]?.installed === true : status.installed !== false));
  return list.length ? list : [ENGINES[0]];
}

// The picture size an engine's model was made for: "native_size" [w, h] in its pack's status; null when
// the status gives none or one that is not two whole numbers from 8 to 4096.
export function nativeSize(status, engine = 'draw') {
  const e = ENGINES.find((x) => x.key === engine) || ENGINES[0];
  const s = e.status ? status?.[e.status]?.native_size : status?.native_size;
  return Array.isArray(s) && s.length === 2 && s.every((v) => Number.isInteger(v) && v >= 8 && v <= 4096) ? [s[0], s[1]] : null;
}

// The line under the size fields: the model's own size, and a warning when w × h is far from it
// (a side more than twice or less than half the model's).
export function sizeNote(native, w, h) {
  if (!native) return { text: '', far: false };
  const [nw, nh] = native;
  const larger = w > 2 * nw || h > 2 * nh, smaller = w < nw / 2 || h < nh / 2;
  if (!larger && !smaller) return { text: `The model was made for ${nw} × ${nh} pictures.`, far: false };
  return { text: `The model was made for ${nw} × ${nh}: at ${w} × ${h} it draws ${larger ? 'slowly and ' : ''}poorly.`, far: true };
}

// Default settings and name lists from the drawing pack's manifest, when it gives them; the size is the
// model's own when its pack tells it.
export function defaultsFrom(status) {
  const d = status?.model?.defaults && typeof status.model.defaults === 'object' ? status.model.defaults : {};
  const pick = (list, key) => (Array.isArray(status?.model?.[key]) ? status.model[key].filter((s) => list.includes(s)) : []);
  const samplers = pick(SAMPLERS, 'samplers');
  const schedulers = pick(SCHEDULERS, 'schedulers');
  const native = nativeSize(status);
  return {
    samplers: samplers.length ? samplers : SAMPLERS,
    schedulers: schedulers.length ? schedulers : SCHEDULERS,
    sampler: SAMPLERS.includes(d.sampler) ? d.sampler : 'euler',
    scheduler: SCHEDULERS.includes(d.scheduler) ? d.scheduler : 'discrete',
    steps: Number.isInteger(d.steps) ? d.steps : 20,
    cfg: typeof d.cfg === 'number' ? d.cfg : 7,
    w: native ? snap64(native[0]) : Number.isInteger(d.w) ? d.w : 512,
    h: native ? snap64(native[1]) : Number.isInteger(d.h) ? d.h : 512,
  };
}

// Prompts are drawn in English; Arabic ones go through the application's translation first.
export function needsTranslation(text) {
  return /[\u0600-\u06FF\u0750-\u077F\u08A0-\u08FF\uFB50-\uFDFF\uFE70-\uFEFF]/.test(String(text ?? ''));
}

export function snap64(v, lo = 64, hi = 2048) {
  return Math.max(lo, Math.min(hi, Math.round(v / 64) * 64));
}

export function resolveSeed(seed, random = Math.random) {
  const s = String(seed ?? '').trim().toLowerCase();
  if (s === '' || s === 'random' || s === '-1') return Math.floor(random() * SEED_MAX);
  if (!/^\d+$/.test(s) || Number(s) > SEED_MAX) throw new GenError(`The seed is a whole number from 0 to ${SEED_MAX}, or “random”.`);
  return Number(s);
}

function number(v, name, lo, hi, whole = false) {
  const n = typeof v === 'number' ? v : Number(String(v ?? '').trim());
  if (String(v ?? '').trim() === '' || !Number.isFinite(n) || n < lo || n > hi || (whole && !Number.isInteger(n))) {
    throw new GenError(`${name} is ${whole ? 'a whole number' : 'a number'} from ${lo} to ${hi}.`);
  }
  return n;
}

// Checks the panel's settings and gives the drawing members of a request.
export function drawSettings(p, random = Math.random) {
  const prompt = String(p.prompt ?? '').trim();
  if (!prompt) throw new GenError('Write what to draw in the prompt first.');
  const out = {
    prompt,
    negative: String(p.negative ?? '').trim(),
    w: number(p.w, 'The width', 64, 2048, true),
    h: number(p.h, 'The height', 64, 2048, true),
    steps: number(p.steps, 'Steps', 1, 150, true),
    cfg: number(p.cfg, 'Guidance', 0, 30),
    seed: resolveSeed(p.seed, random),
    sampler: SAMPLERS.includes(p.sampler) ? p.sampler : 'euler',
    scheduler: SCHEDULERS.includes(p.scheduler) ? p.scheduler : 'discrete',
    engine: ENGINES.some((e) => e.key === p.engine) ? p.engine : 'draw',
  };
  out.w = snap64(out.w);
  out.h = snap64(out.h);
  if (p.strength != null && p.strength !== '') out.strength = number(p.strength, 'Strength', 0.01, 1);
  return out;
}

let jobCount = 0;
export function newJobId(now = Date.now()) { return `page-${now.toString(36)}-${(++jobCount).toString(36)}`; }

// mode: 'draw' (from words only), 'image' (image to image) or 'inpaint' (with a mask).
export function buildDrawRequest(settings, { mode, image, mask = null, id = newJobId() }) {
  if (!image) throw new GenError('There is no picture to hand to the drawing engine.');
  const req = { cmd: 'gen.run', id, image, ...settings };
  if (mode === 'draw') { req.no_init = true; delete req.strength; }
  else if (mode === 'image') { if (req.strength == null) req.strength = 0.6; }
  else if (mode === 'inpaint') {
    if (!mask) throw new GenError('Select the part of the picture to fill first.');
    req.mask = mask;
    if (req.strength == null) req.strength = 1;
  } else throw new GenError(`Unknown drawing mode ${mode}.`);
  return req;
}

export function buildUpscaleRequest(image, id = newJobId()) {
  if (!image) throw new GenError('There is no picture to upscale.');
  return { cmd: 'gen.run', op: 'upscale', id, image };
}

// Where to inpaint: the selection's bounds with some context around them, and the size to draw them at
// (the longest side at `side`, both sides multiples of 64).
export function inpaintPlan(sel, docW, docH, side = 1024) {
  if (!sel || sel.w < 1 || sel.h < 1) throw new GenError('Select the part of the picture to fill first.');
  const pad = Math.max(32, Math.round(Math.max(sel.w, sel.h) * 0.25));
  const x0 = Math.max(0, sel.x - pad), y0 = Math.max(0, sel.y - pad);
  const x1 = Math.min(docW, sel.x + sel.w + pad), y1 = Math.min(docH, sel.y + sel.h + pad);
  const crop = { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  const s = side / Math.max(crop.w, crop.h);
  return { crop, w: snap64(crop.w * s), h: snap64(crop.h * s) };
}

export function formatTime(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Follows the engine's events for one job.
export class GenProgress {
  constructor(now = () => Date.now()) { this.now = now; this.reset(null); }

  reset(id) {
    this.id = id;
    this.t0 = this.now();
    this.stepT0 = null;
    this.stepI0 = 0;
    this.fraction = 0;
    this.i = 0;
    this.n = 0;
    this.label = id ? 'Waiting for the drawing engine…' : '';
  }

  // Returns true when the event concerned this job.
  feed(ev) {
    if (!ev || typeof ev !== 'object' || !this.id) return false;
    if (ev.id != null && ev.id !== this.id) return false;
    const t = this.now();
    switch (ev.ev) {
      case 'load': {
        const p = Number(ev.p) || 0;
        this.label = `Loading the ${ev.name || 'drawing'} model… ${Math.round(p * 100)}%`;
        this.fraction = 0;
        return true;
      }
      case 'ready': this.label = 'The model is ready'; return true;
      case 'start': this.label = 'Drawing…'; return true;
      case 'step': {
        this.i = Number(ev.i) || 0;
        this.n = Number(ev.n) || 0;
        if (this.stepT0 == null) { this.stepT0 = t; this.stepI0 = this.i; }
        this.fraction = this.n > 0 ? Math.min(1, this.i / this.n) : 0;
        const done = this.i - this.stepI0;
        const per = done > 0 ? (t - this.stepT0) / done : 0;
        const left = per > 0 ? per * (this.n - this.i) : null;
        this.label = `Step ${this.i} of ${this.n} · ${formatTime(t - this.t0)}` + (left != null && done >= 1 ? ` · about ${formatTime(left)} left` : '');
        return true;
      }
      case 'work': {
        this.fraction = Math.max(0, Math.min(1, Number(ev.p) || 0));
        this.label = `Working… ${Math.round(this.fraction * 100)}% · ${formatTime(t - this.t0)}`;
        return true;
      }
      default: return false;
    }
  }
}

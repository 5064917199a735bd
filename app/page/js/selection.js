// Selections made of rectangles, ellipses, lasso outlines and grey masks, added or taken away, and the mask they make.

const ELLIPSE_SIDES = 96;

export function shapePolygon(shape) {
  if (shape.kind === 'rect') {
    const { x, y, w, h } = normRect(shape);
    return [[x, y], [x + w, y], [x + w, y + h], [x, y + h]];
  }
  if (shape.kind === 'ellipse') {
    const { x, y, w, h } = normRect(shape);
    const cx = x + w / 2, cy = y + h / 2, pts = [];
    for (let i = 0; i < ELLIPSE_SIDES; i++) {
      const t = (i / ELLIPSE_SIDES) * Math.PI * 2;
      pts.push([cx + (w / 2) * Math.cos(t), cy + (h / 2) * Math.sin(t)]);
    }
    return pts;
  }
  if (shape.kind === 'lasso') return shape.points.map((p) => [p[0], p[1]]);
  if (shape.kind === 'mask') {
    const x = shape.x || 0, y = shape.y || 0;
    return [[x, y], [x + shape.width, y], [x + shape.width, y + shape.height], [x, y + shape.height]];
  }
  throw new TypeError(`unknown selection shape ${shape.kind}`);
}

export function normRect(r) {
  const x = r.w < 0 ? r.x + r.w : r.x, y = r.h < 0 ? r.y + r.h : r.y;
  return { x, y, w: Math.abs(r.w), h: Math.abs(r.h) };
}

function shapeUsable(shape) {
  if (shape.kind === 'mask') {
    return Number.isInteger(shape.width) && Number.isInteger(shape.height) && shape.width >= 1 && shape.height >= 1
      && shape.data instanceof Uint8Array && shape.data.length === shape.width * shape.height;
  }
  if (shape.kind === 'lasso') return Array.isArray(shape.points) && shape.points.length >= 3;
  const r = normRect(shape);
  return r.w >= 1 && r.h >= 1;
}

// Fills a polygon into mask (one byte per pixel) with the even-odd rule, testing pixel centres.
function fillPolygon(mask, width, height, pts, value) {
  let ymin = Infinity, ymax = -Infinity;
  for (const p of pts) { ymin = Math.min(ymin, p[1]); ymax = Math.max(ymax, p[1]); }
  const y0 = Math.max(0, Math.floor(ymin)), y1 = Math.min(height - 1, Math.ceil(ymax));
  const xs = [];
  for (let y = y0; y <= y1; y++) {
    const sy = y + 0.5;
    xs.length = 0;
    for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
      const [xa, ya] = pts[i], [xb, yb] = pts[j];
      if ((ya <= sy && yb > sy) || (yb <= sy && ya > sy)) xs.push(xa + ((sy - ya) / (yb - ya)) * (xb - xa));
    }
    xs.sort((a, b) => a - b);
    for (let k = 0; k + 1 < xs.length; k += 2) {
      // pixel x is inside when its centre x + 0.5 lies in [xs[k], xs[k+1])
      const xa = Math.max(0, Math.ceil(xs[k] - 0.5)), xb = Math.min(width - 1, Math.ceil(xs[k + 1] - 0.5) - 1);
      if (xb >= xa) mask.fill(value, y * width + xa, y * width + xb + 1);
    }
  }
}

// Copies a mask shape (grey 0..255 at its offset) into a picture-sized mask, clipped to the picture.
function placeMask(out, width, height, s) {
  const ox = s.x || 0, oy = s.y || 0;
  const x0 = Math.max(0, ox), x1 = Math.min(width, ox + s.width);
  if (x1 <= x0) return;
  for (let y = Math.max(0, oy); y < Math.min(height, oy + s.height); y++) {
    const src = (y - oy) * s.width + (x0 - ox);
    out.set(s.data.subarray(src, src + (x1 - x0)), y * width + x0);
  }
}

// A mask shape of a width×height grey picture (RGBA, the red channel read) for a picture of docW×docH:
// a picture of another size is stretched to it, each picture pixel taking the nearest mask pixel.
export function maskShape(rgba, width, height, docW = width, docH = height) {
  if (!(rgba && rgba.length === width * height * 4)) throw new RangeError('the mask picture and its size differ');
  const data = new Uint8Array(docW * docH);
  for (let y = 0; y < docH; y++) {
    const sy = Math.min(height - 1, Math.floor(((y + 0.5) * height) / docH));
    for (let x = 0; x < docW; x++) {
      const sx = Math.min(width - 1, Math.floor(((x + 0.5) * width) / docW));
      data[y * docW + x] = rgba[(sy * width + sx) * 4];
    }
  }
  return { kind: 'mask', x: 0, y: 0, width: docW, height: docH, data };
}

// The edges between selected (at least half) and unselected pixels of a mask shape, as line segments
// [x0, y0, x1, y1] in picture pixels; runs along a row or a column are joined into one segment.
const edgeCache = new WeakMap();
export function maskEdges(s) {
  let e = edgeCache.get(s);
  if (!e) { e = findMaskEdges(s); edgeCache.set(s, e); }
  return e;
}

function findMaskEdges(s) {
  const W = s.width, H = s.height, ox = s.x || 0, oy = s.y || 0, D = s.data;
  const on = (x, y) => x >= 0 && y >= 0 && x < W && y < H && D[y * W + x] >= 128;
  const out = [];
  for (let y = 0; y <= H; y++) {
    let start = -1;
    for (let x = 0; x <= W; x++) {
      const edge = x < W && on(x, y) !== on(x, y - 1);
      if (edge && start < 0) start = x;
      if (!edge && start >= 0) { out.push([ox + start, oy + y, ox + x, oy + y]); start = -1; }
    }
  }
  for (let x = 0; x <= W; x++) {
    let start = -1;
    for (let y = 0; y <= H; y++) {
      const edge = y < H && on(x, y) !== on(x - 1, y);
      if (edge && start < 0) start = y;
      if (!edge && start >= 0) { out.push([ox + x, oy + start, ox + x, oy + y]); start = -1; }
    }
  }
  return out;
}

export class Selection {
  constructor(shapes = [], inverted = false) {
    this.shapes = shapes.filter(shapeUsable);
    this.inverted = inverted;
  }

  static none() { return new Selection(); }
  static all(width, height) { return new Selection([{ kind: 'rect', x: 0, y: 0, w: width, h: height, op: 'add' }]); }

  get empty() { return this.shapes.length === 0 && !this.inverted; }

  // mode: 'replace', 'add' or 'sub'
  with(shape, mode = 'replace') {
    const s = { ...shape, op: mode === 'sub' ? 'sub' : 'add' };
    if (!shapeUsable(s)) return mode === 'replace' ? Selection.none() : this;
    if (mode === 'replace') return new Selection([s]);
    if (this.inverted) return new Selection([...this.shapes, { ...s, op: s.op === 'add' ? 'sub' : 'add' }], true);
    return new Selection([...this.shapes, s]);
  }

  invert() { return new Selection(this.shapes, !this.inverted); }

  mask(width, height) {
    const m = new Uint8Array(width * height);
    const tmp = new Uint8Array(width * height);
    for (const s of this.shapes) {
      tmp.fill(0);
      if (s.kind === 'mask') placeMask(tmp, width, height, s);
      else fillPolygon(tmp, width, height, shapePolygon(s), 255);
      // adding keeps the stronger of the two, taking away leaves at most what the shape does not cover
      if (s.op === 'sub') { for (let i = 0; i < m.length; i++) if (tmp[i]) m[i] = Math.min(m[i], 255 - tmp[i]); }
      else { for (let i = 0; i < m.length; i++) if (tmp[i] > m[i]) m[i] = tmp[i]; }
    }
    if (this.inverted) for (let i = 0; i < m.length; i++) m[i] = 255 - m[i];
    return m;
  }

  // Bounds of the selected pixels inside the picture, or null when nothing is selected.
  bounds(width, height) {
    if (this.empty) return null;
    return maskBounds(this.mask(width, height), width, height);
  }

  // mask pixels stay out of the JSON form; it names the mask's place and size only
  toJSON() {
    const shapes = this.shapes.map((s) => (s.kind === 'mask' ? { kind: 'mask', op: s.op, x: s.x || 0, y: s.y || 0, width: s.width, height: s.height } : s));
    return { shapes, inverted: this.inverted };
  }
}

export function maskBounds(mask, width, height) {
  let x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (let y = 0; y < height; y++) {
    const row = y * width;
    for (let x = 0; x < width; x++) {
      if (mask[row + x]) { if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y; }
    }
  }
  return x1 < 0 ? null : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}

// Box-blurs a mask by radius r (two passes each way), so masked edits blend into their surroundings.
export function feather(mask, width, height, r) {
  r = Math.round(r);
  if (r <= 0) return mask.slice();
  let a = Float32Array.from(mask), b = new Float32Array(mask.length);
  const pass = (src, dst, horizontal) => {
    const n = horizontal ? width : height, lines = horizontal ? height : width;
    for (let l = 0; l < lines; l++) {
      const at = (i) => (horizontal ? l * width + i : i * width + l);
      let sum = 0;
      for (let i = -r; i <= r; i++) sum += src[at(Math.min(n - 1, Math.max(0, i)))];
      for (let i = 0; i < n; i++) {
        dst[at(i)] = sum / (2 * r + 1);
        sum += src[at(Math.min(n - 1, i + r + 1))] - src[at(Math.max(0, i - r))];
      }
    }
  };
  for (let k = 0; k < 2; k++) { pass(a, b, true); pass(b, a, false); }
  const out = new Uint8Array(mask.length);
  for (let i = 0; i < out.length; i++) out[i] = Math.round(a[i]);
  return out;
}

// The mask as the picture the drawing engine reads: white where it may draw, black where it must keep.
export function maskPicture(mask, width, height, rect = { x: 0, y: 0, w: width, h: height }) {
  const out = { width: rect.w, height: rect.h, data: new Uint8ClampedArray(rect.w * rect.h * 4) };
  for (let y = 0; y < rect.h; y++) {
    for (let x = 0; x < rect.w; x++) {
      const sx = x + rect.x, sy = y + rect.y;
      const v = sx >= 0 && sy >= 0 && sx < width && sy < height ? mask[sy * width + sx] : 0;
      const o = (y * rect.w + x) * 4;
      out.data[o] = out.data[o + 1] = out.data[o + 2] = v;
      out.data[o + 3] = 255;
    }
  }
  return out;
}

// Plain RGBA pictures (straight alpha, like ImageData) and the compositing the editor does on them.

export function createRaster(width, height) {
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1) {
    throw new RangeError(`a picture needs a positive whole size, not ${width}×${height}`);
  }
  if (width * height > 16384 * 16384) throw new RangeError(`a picture of ${width}×${height} is too large`);
  return { width, height, data: new Uint8ClampedArray(width * height * 4) };
}

export function fill(r, rgba) {
  const [cr, cg, cb, ca] = rgba;
  const d = r.data;
  for (let i = 0; i < d.length; i += 4) { d[i] = cr; d[i + 1] = cg; d[i + 2] = cb; d[i + 3] = ca; }
  return r;
}

// Rectangle intersection; null when empty. Rectangles are {x, y, w, h}.
export function intersect(a, b) {
  const x0 = Math.max(a.x, b.x), y0 = Math.max(a.y, b.y);
  const x1 = Math.min(a.x + a.w, b.x + b.w), y1 = Math.min(a.y + a.h, b.y + b.h);
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

export function union(a, b) {
  if (!a) return b; if (!b) return a;
  const x0 = Math.min(a.x, b.x), y0 = Math.min(a.y, b.y);
  return { x: x0, y: y0, w: Math.max(a.x + a.w, b.x + b.w) - x0, h: Math.max(a.y + a.h, b.y + b.h) - y0 };
}

// Source-over of src onto dst, src's top-left at (dx, dy) in dst, src alpha scaled by opacity.
export function over(dst, src, { dx = 0, dy = 0, opacity = 1 } = {}) {
  const box = intersect({ x: 0, y: 0, w: dst.width, h: dst.height }, { x: dx, y: dy, w: src.width, h: src.height });
  if (!box || opacity <= 0) return dst;
  const op = Math.min(1, opacity);
  const D = dst.data, S = src.data;
  for (let y = box.y; y < box.y + box.h; y++) {
    let di = (y * dst.width + box.x) * 4;
    let si = ((y - dy) * src.width + (box.x - dx)) * 4;
    for (let x = 0; x < box.w; x++, di += 4, si += 4) {
      const sa = (S[si + 3] / 255) * op;
      if (sa <= 0) continue;
      const da = D[di + 3] / 255;
      const oa = sa + da * (1 - sa);
      const kd = da * (1 - sa);
      D[di] = (S[si] * sa + D[di] * kd) / oa;
      D[di + 1] = (S[si + 1] * sa + D[di + 1] * kd) / oa;
      D[di + 2] = (S[si + 2] * sa + D[di + 2] * kd) / oa;
      D[di + 3] = oa * 255;
    }
  }
  return dst;
}

// Layers bottom first: {raster, x, y, opacity, visible}. The background colour, when given, is painted first.
export function flatten(layers, width, height, background = null) {
  const out = createRaster(width, height);
  if (background) fill(out, background);
  for (const l of layers) {
    if (l.visible === false) continue;
    over(out, l.raster, { dx: Math.round(l.x || 0), dy: Math.round(l.y || 0), opacity: l.opacity ?? 1 });
  }
  return out;
}

export function crop(src, rect) {
  const out = createRaster(rect.w, rect.h);
  const box = intersect({ x: 0, y: 0, w: src.width, h: src.height }, rect);
  if (!box) return out;
  for (let y = box.y; y < box.y + box.h; y++) {
    const si = (y * src.width + box.x) * 4;
    out.data.set(src.data.subarray(si, si + box.w * 4), ((y - rect.y) * rect.w + (box.x - rect.x)) * 4);
  }
  return out;
}

// Multiplies the alpha of r by a one-channel mask (0..255) of the same size, in place.
export function applyMask(r, mask) {
  if (mask.length !== r.width * r.height) throw new RangeError('the mask and the picture differ in size');
  const d = r.data;
  for (let i = 0, p = 3; i < mask.length; i++, p += 4) d[p] = (d[p] * mask[i]) / 255;
  return r;
}

// The bounds of the pixels whose alpha is above zero, or null for a fully transparent picture.
export function opaqueBounds(r) {
  let x0 = r.width, y0 = r.height, x1 = -1, y1 = -1;
  const d = r.data;
  for (let y = 0; y < r.height; y++) {
    for (let x = 0; x < r.width; x++) {
      if (d[(y * r.width + x) * 4 + 3]) {
        if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y;
      }
    }
  }
  return x1 < 0 ? null : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}

// A surface over a raster with the two calls of a 2D canvas context the editor needs; used where no canvas exists.
export class RasterSurface {
  constructor(width, height) { this.raster = createRaster(width, height); }
  get width() { return this.raster.width; }
  get height() { return this.raster.height; }
  getImageData(x, y, w, h) { return crop(this.raster, { x, y, w, h }); }
  putImageData(img, x, y) {
    const box = intersect({ x: 0, y: 0, w: this.width, h: this.height }, { x, y, w: img.width, h: img.height });
    if (!box) return;
    for (let yy = box.y; yy < box.y + box.h; yy++) {
      const si = ((yy - y) * img.width + (box.x - x)) * 4;
      this.raster.data.set(img.data.subarray(si, si + box.w * 4), (yy * this.width + box.x) * 4);
    }
  }
}

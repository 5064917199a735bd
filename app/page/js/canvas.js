// Canvas helpers of the browser side: surfaces, loading and encoding pictures.

import { bytesToBase64, base64ToBytes } from './b64.js';
import { effective } from './layers.js';

export class CanvasSurface {
  constructor(width, height) {
    this.canvas = document.createElement('canvas');
    this.canvas.width = width;
    this.canvas.height = height;
    this.ctx = this.canvas.getContext('2d');
  }
  get width() { return this.canvas.width; }
  get height() { return this.canvas.height; }
  getImageData(x, y, w, h) { return this.ctx.getImageData(x, y, w, h); }
  putImageData(img, x, y) {
    this.ctx.putImageData(img instanceof ImageData ? img : new ImageData(img.data, img.width, img.height), x, y);
  }

  static from(source, width = source.width, height = source.height) {
    const s = new CanvasSurface(width, height);
    s.ctx.imageSmoothingQuality = 'high';
    s.ctx.drawImage(source, 0, 0, width, height);
    return s;
  }
}

export const makeSurface = (w, h) => new CanvasSurface(w, h);

export class PictureError extends Error {}

export async function bitmapFromBlob(blob, name = 'The picture') {
  try {
    return await createImageBitmap(blob);
  } catch {
    throw new PictureError(`${name} is not a picture TALVORA can open.`);
  }
}

export async function bitmapFromUrl(url, name = 'The picture') {
  let res;
  try {
    res = await fetch(url);
  } catch (e) {
    // a web view that does not let fetch reach the application's scheme can still load it as an image
    try { return await bitmapFromImage(url); } catch { /* report the fetch failure */ }
    throw new PictureError(`${name} could not be loaded (${e.message}).`);
  }
  if (!res.ok) throw new PictureError(`${name} could not be loaded (the application answered ${res.status}).`);
  return bitmapFromBlob(await res.blob(), name);
}

async function bitmapFromImage(url) {
  const img = new Image();
  img.src = url;
  await img.decode();
  return createImageBitmap(img);
}

export async function bitmapFromBase64(b64, name = 'The picture') {
  let bytes;
  try { bytes = base64ToBytes(b64); } catch { throw new PictureError(`${name} arrived damaged (not Base64).`); }
  return bitmapFromBlob(new Blob([bytes], { type: 'image/png' }), name);
}

export function canvasOf(w, h) {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  return c;
}

export async function encode(canvas, type = 'image/png', quality = 0.92) {
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, quality));
  if (!blob) throw new PictureError('The picture could not be encoded.');
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

// Draws src (canvas, bitmap) scaled into a new w×h canvas; rect picks a part of src.
export function scaled(src, w, h, rect = null) {
  const c = canvasOf(w, h);
  const ctx = c.getContext('2d');
  ctx.imageSmoothingQuality = 'high';
  if (rect) ctx.drawImage(src, rect.x, rect.y, rect.w, rect.h, 0, 0, w, h);
  else ctx.drawImage(src, 0, 0, w, h);
  return c;
}

export function imageDataCanvas(img) {
  const c = canvasOf(img.width, img.height);
  c.getContext('2d').putImageData(img instanceof ImageData ? img : new ImageData(img.data, img.width, img.height), 0, 0);
  return c;
}

// Draws the document's layers into ctx in picture coordinates: each with its blend mode, with the
// visibility and opacity its groups leave it, through its mask when that is on. place(target, layer) may
// draw a layer itself (a layer being transformed) and answers whether it did.
export function drawLayers(ctx, doc, place = null) {
  const byId = new Map(doc.layers.map((l) => [l.id, l]));
  for (const l of doc.layers) {
    if (l.group) continue;
    const { visible, opacity } = effective(l, byId);
    if (!visible || opacity <= 0) continue;
    const drawInto = (target) => { if (!(place && place(target, l))) target.drawImage(l.surface.canvas, l.x, l.y); };
    ctx.save();
    ctx.globalAlpha = opacity;
    ctx.globalCompositeOperation = l.blend && l.blend !== 'pass' ? l.blend : 'source-over';
    if (l.mask && l.maskOn) {
      const c = canvasOf(doc.width, doc.height), x = c.getContext('2d');
      drawInto(x);
      x.globalCompositeOperation = 'destination-in';
      x.drawImage(l.mask.canvas, 0, 0);
      ctx.drawImage(c, 0, 0);
    } else drawInto(ctx);
    ctx.restore();
  }
}

// A mask surface of w × h from a grey picture: its grey becomes the alpha that shows the layer.
export function maskSurface(source, w, h) {
  const s = CanvasSurface.from(source, w, h);
  const img = s.getImageData(0, 0, w, h), d = img.data;
  for (let i = 0; i < d.length; i += 4) {
    const grey = Math.round((d[i] * 0.299 + d[i + 1] * 0.587 + d[i + 2] * 0.114) * d[i + 3] / 255);
    d[i] = d[i + 1] = d[i + 2] = 0; d[i + 3] = grey;
  }
  s.putImageData(img, 0, 0);
  return s;
}

// The mask as an opaque grey picture (white shows, black hides), as the layered files keep masks.
export function maskPictureOf(mask) {
  const img = mask.getImageData(0, 0, mask.width, mask.height), d = img.data;
  for (let i = 0; i < d.length; i += 4) { d[i] = d[i + 1] = d[i + 2] = d[i + 3]; d[i + 3] = 255; }
  return imageDataCanvas(img);
}

// The visible layers flattened once, with a pyramid of halved copies, so that a frame draws one
// picture instead of every layer, and far-out zooms read a small copy. Stale parts are redrawn lazily.
export class CompositeCache {
  constructor() { this.w = 0; this.h = 0; this.levels = []; this.full = true; this.rect = null; }

  invalidate(rect = null) {
    if (!rect) { this.full = true; return; }
    if (!this.rect) { this.rect = { ...rect }; return; }
    const x0 = Math.min(this.rect.x, rect.x), y0 = Math.min(this.rect.y, rect.y);
    const x1 = Math.max(this.rect.x + this.rect.w, rect.x + rect.w), y1 = Math.max(this.rect.y + this.rect.h, rect.y + rect.h);
    this.rect = { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  update(doc) {
    if (doc.width !== this.w || doc.height !== this.h) {
      this.w = doc.width; this.h = doc.height; this.levels = []; this.full = true;
      for (let k = 0, w = this.w, h = this.h; k === 0 || Math.max(w, h) >= 128; k++, w = Math.ceil(w / 2), h = Math.ceil(h / 2)) {
        const c = canvasOf(w, h);
        this.levels.push({ canvas: c, ctx: c.getContext('2d') });
      }
    }
    let box = this.full ? { x: 0, y: 0, w: this.w, h: this.h } : this.rect;
    this.full = false; this.rect = null;
    if (!box) return;
    const x0 = Math.max(0, Math.floor(box.x)), y0 = Math.max(0, Math.floor(box.y));
    const x1 = Math.min(this.w, Math.ceil(box.x + box.w)), y1 = Math.min(this.h, Math.ceil(box.y + box.h));
    if (x1 <= x0 || y1 <= y0) return;
    box = { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
    const c0 = this.levels[0].ctx;
    c0.save();
    c0.beginPath(); c0.rect(box.x, box.y, box.w, box.h); c0.clip();
    c0.clearRect(box.x, box.y, box.w, box.h);
    drawLayers(c0, doc);
    c0.restore();
    for (let k = 1; k < this.levels.length; k++) {
      const src = this.levels[k - 1].canvas, dst = this.levels[k];
      const s = 2 ** k;
      const bx = Math.floor(box.x / s), by = Math.floor(box.y / s);
      const bw = Math.min(dst.canvas.width, Math.ceil((box.x + box.w) / s)) - bx, bh = Math.min(dst.canvas.height, Math.ceil((box.y + box.h) / s)) - by;
      const sw = Math.min(src.width - bx * 2, bw * 2), sh = Math.min(src.height - by * 2, bh * 2);
      dst.ctx.clearRect(bx, by, bw, bh);
      dst.ctx.imageSmoothingQuality = 'medium';
      dst.ctx.drawImage(src, bx * 2, by * 2, sw, sh, bx, by, sw / 2, sh / 2);
    }
  }
}

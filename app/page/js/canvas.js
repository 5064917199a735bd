// Canvas helpers of the browser side: surfaces, loading and encoding pictures.

import { bytesToBase64, base64ToBytes } from './b64.js';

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
    throw new PictureError(`${name} could not be loaded (${e.message}).`);
  }
  if (!res.ok) throw new PictureError(`${name} could not be loaded (the application answered ${res.status}).`);
  return bitmapFromBlob(await res.blob(), name);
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

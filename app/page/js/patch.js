// Pixel undo for one edit of a surface: the tiles it touched, before and after.
// A surface is anything with width, height, getImageData(x, y, w, h) and putImageData(img, x, y).

export const TILE = 256;

export class PixelPatch {
  constructor(surface, tile = TILE) {
    this.surface = surface;
    this.tile = tile;
    this.before = new Map(); // "tx,ty" -> picture
    this.after = null;
  }

  // Call before changing pixels inside rect (layer pixels).
  touch(rect) {
    const t = this.tile, s = this.surface;
    const tx0 = Math.max(0, Math.floor(rect.x / t)), ty0 = Math.max(0, Math.floor(rect.y / t));
    const tx1 = Math.min(Math.ceil(s.width / t) - 1, Math.floor((rect.x + rect.w - 1) / t));
    const ty1 = Math.min(Math.ceil(s.height / t) - 1, Math.floor((rect.y + rect.h - 1) / t));
    for (let ty = ty0; ty <= ty1; ty++) {
      for (let tx = tx0; tx <= tx1; tx++) {
        const key = `${tx},${ty}`;
        if (!this.before.has(key)) this.before.set(key, this.grab(tx, ty));
      }
    }
  }

  grab(tx, ty) {
    const t = this.tile, s = this.surface;
    const x = tx * t, y = ty * t;
    return s.getImageData(x, y, Math.min(t, s.width - x), Math.min(t, s.height - y));
  }

  get empty() { return this.before.size === 0; }

  // Call when the edit is over; keeps the touched tiles as they are now.
  finish() {
    this.after = new Map();
    for (const key of this.before.keys()) {
      const [tx, ty] = key.split(',').map(Number);
      this.after.set(key, this.grab(tx, ty));
    }
    return this;
  }

  put(tiles) {
    for (const [key, img] of tiles) {
      const [tx, ty] = key.split(',').map(Number);
      this.surface.putImageData(img, tx * this.tile, ty * this.tile);
    }
  }

  undo() { this.put(this.before); }
  redo() { this.put(this.after); }
}

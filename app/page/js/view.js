// Zoom and pan of the canvas: screen = picture × zoom + pan.

export const MIN_ZOOM = 0.02;
export const MAX_ZOOM = 32;

export class View {
  constructor() { this.zoom = 1; this.panX = 0; this.panY = 0; }

  toDoc(sx, sy) { return [(sx - this.panX) / this.zoom, (sy - this.panY) / this.zoom]; }
  toScreen(dx, dy) { return [dx * this.zoom + this.panX, dy * this.zoom + this.panY]; }

  // Zooms by factor keeping the picture point under (sx, sy) in place.
  zoomAt(sx, sy, factor) {
    const z = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, this.zoom * factor));
    const [dx, dy] = this.toDoc(sx, sy);
    this.zoom = z;
    this.panX = sx - dx * z;
    this.panY = sy - dy * z;
  }

  setZoom(z, sx, sy) { this.zoomAt(sx, sy, z / this.zoom); }

  panBy(dx, dy) { this.panX += dx; this.panY += dy; }

  // Shows the whole picture centred in the viewport, never above 100% unless asked.
  fit(docW, docH, viewW, viewH, margin = 24, maxZoom = 1) {
    const z = Math.min(maxZoom, (viewW - 2 * margin) / docW, (viewH - 2 * margin) / docH);
    this.zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));
    this.panX = (viewW - docW * this.zoom) / 2;
    this.panY = (viewH - docH * this.zoom) / 2;
  }
}

// The level of a 2× picture pyramid to draw from at a given screen scale: the smallest level that is
// still at least as large as the screen needs (level k holds the picture at 1 / 2^k).
export function mipLevel(scale, levels) {
  let k = 0;
  while (k + 1 < levels && 2 ** -(k + 1) >= scale) k++;
  return k;
}

// The part of a docW×docH picture a viewW×viewH viewport shows, widened to whole pixels; null when none.
export function visibleRect(view, viewW, viewH, docW, docH) {
  const [x0, y0] = view.toDoc(0, 0), [x1, y1] = view.toDoc(viewW, viewH);
  const x = Math.max(0, Math.floor(x0)), y = Math.max(0, Math.floor(y0));
  const r = Math.min(docW, Math.ceil(x1)), b = Math.min(docH, Math.ceil(y1));
  return r > x && b > y ? { x, y, w: r - x, h: b - y } : null;
}

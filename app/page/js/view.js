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

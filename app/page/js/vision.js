// Picture analysis beyond the masks: the document rectangle ("vision.quad") selected, or cut out and
// straightened; the faces ("faces") selected.
import { failureText } from './bridge.js';

// The quad to use: a document before a plain rectangle, then the largest.
export function bestQuad(reply) {
  const quads = (Array.isArray(reply?.quads) ? reply.quads : []).filter((q) => Array.isArray(q?.pts) && q.pts.length === 4
    && q.pts.every((p) => Array.isArray(p) && p.length === 2 && p.every(Number.isFinite)));
  quads.sort((a, b) => (b.kind === 'document') - (a.kind === 'document') || (Number(b.area) || 0) - (Number(a.area) || 0));
  return quads[0] || null;
}

const dist = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1]);

// The straightened size of a quad (corners clockwise from the top left): its opposite sides averaged.
export function straightSize(pts) {
  const [tl, tr, br, bl] = pts;
  return { w: Math.max(1, Math.round((dist(tl, tr) + dist(bl, br)) / 2)), h: Math.max(1, Math.round((dist(tl, bl) + dist(tr, br)) / 2)) };
}

// The projective map taking the unit square's corners (0,0) (1,0) (1,1) (0,1) to the quad's four points.
export function squareToQuad([[x0, y0], [x1, y1], [x2, y2], [x3, y3]]) {
  const dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  const sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
  let g = 0, h = 0;
  if (Math.abs(sx) > 1e-12 || Math.abs(sy) > 1e-12) {
    const den = dx1 * dy2 - dx2 * dy1;
    g = (sx * dy2 - dx2 * sy) / den;
    h = (dx1 * sy - sx * dy1) / den;
  }
  const a = x1 - x0 + g * x1, b = x3 - x0 + h * x3, d = y1 - y0 + g * y1, e = y3 - y0 + h * y3;
  return (u, v) => {
    const z = g * u + h * v + 1;
    return [(a * u + b * v + x0) / z, (d * u + e * v + y0) / z];
  };
}

// The quad of `src` (RGBA, sw × sh) straightened into a w × h picture, sampled bilinearly.
export function warpQuad(src, sw, sh, pts, w, h) {
  const map = squareToQuad(pts);
  const out = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const [fx, fy] = map((x + 0.5) / w, (y + 0.5) / h);
      const px = fx - 0.5, py = fy - 0.5;
      const x0 = Math.floor(px), y0 = Math.floor(py), ax = px - x0, ay = py - y0;
      const o = (y * w + x) * 4;
      for (let k = 0; k < 4; k++) {
        const at = (xx, yy) => src[(Math.min(sh - 1, Math.max(0, yy)) * sw + Math.min(sw - 1, Math.max(0, xx))) * 4 + k];
        out[o + k] = (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) + (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
      }
    }
  }
  return out;
}

// The faces' boxes, clipped to the picture.
export function faceBoxes(reply, w, h) {
  return (Array.isArray(reply?.faces) ? reply.faces : []).map((f) => f?.box).filter((b) => Array.isArray(b) && b.length === 4 && b.every(Number.isFinite))
    .map(([x, y, bw, bh]) => {
      const x0 = Math.max(0, x), y0 = Math.max(0, y), x1 = Math.min(w, x + bw), y1 = Math.min(h, y + bh);
      return { x: Math.round(x0), y: Math.round(y0), w: Math.round(x1 - x0), h: Math.round(y1 - y0) };
    }).filter((b) => b.w >= 1 && b.h >= 1);
}

// ctx: {bridge, needDoc, flatCanvas, encode, makeSurface, busy, idle, status, toast, EditError}
export function visionCommands(ctx) {
  async function ask(cmd, what) {
    const d = ctx.needDoc();
    const flat = ctx.flatCanvas();
    ctx.busy(what);
    try { return { d, flat, r: await ctx.bridge.send(cmd, { png: await ctx.encode(flat) }) }; } finally { ctx.idle(); }
  }
  async function quad() {
    const { d, flat, r } = await ask('vision.quad', 'Looking for the document…');
    if (!r.ok) throw new ctx.EditError(failureText(r, 'No document could be looked for.'));
    const q = bestQuad(r);
    if (!q) { ctx.toast('No document or rectangle was found in this picture.'); return null; }
    return { d, flat, q };
  }
  return {
    'select.document': async () => {
      const f = await quad();
      if (!f) return;
      f.d.setSelection(f.d.selection.with({ kind: 'lasso', points: f.q.pts.map((p) => [p[0], p[1]]) }, 'replace'), 'Select document');
      ctx.status(`The ${f.q.kind === 'document' ? 'document' : 'rectangle'} is selected.`);
    },
    'image.document': async () => {
      const f = await quad();
      if (!f) return;
      const { w, h } = straightSize(f.q.pts);
      const src = f.flat.getContext('2d').getImageData(0, 0, f.flat.width, f.flat.height);
      const s = ctx.makeSurface(w, h);
      s.putImageData(new ImageData(warpQuad(src.data, src.width, src.height, f.q.pts, w, h), w, h), 0, 0);
      f.d.replaceAll({ width: w, height: h, layers: [{ name: 'Document', surface: s }] }, 'Crop to document');
      ctx.status(`Cropped and straightened to the ${f.q.kind === 'document' ? 'document' : 'rectangle'}: ${w} × ${h} pixels.`);
    },
    'select.faces': async () => {
      const { d, r } = await ask('faces', 'Looking for faces…');
      if (!r.ok) throw new ctx.EditError(failureText(r, 'Faces could not be looked for.'));
      const boxes = faceBoxes(r, d.width, d.height);
      if (!boxes.length) { ctx.toast('No faces were found in this picture.'); return; }
      let sel = d.selection.with({ kind: 'ellipse', ...boxes[0] }, 'replace');
      for (const b of boxes.slice(1)) sel = sel.with({ kind: 'ellipse', ...b }, 'add');
      d.setSelection(sel, 'Select faces');
      ctx.status(`${boxes.length} ${boxes.length === 1 ? 'face is' : 'faces are'} selected.`);
    },
  };
}

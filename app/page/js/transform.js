// Free transform of a layer: scale about and rotate around its centre, and move it.
// A transform is {cx, cy, sx, sy, rot, w, h}: the layer's w×h pixels, centred at (cx, cy) in the picture.

export function fromLayer(x, y, w, h) { return { cx: x + w / 2, cy: y + h / 2, sx: 1, sy: 1, rot: 0, w, h }; }

// The 2D matrix [a, b, c, d, e, f] taking layer pixels to picture pixels (as canvas setTransform takes it).
export function matrix(t) {
  const cos = Math.cos(t.rot), sin = Math.sin(t.rot);
  const a = cos * t.sx, b = sin * t.sx, c = -sin * t.sy, d = cos * t.sy;
  const e = t.cx - (a * t.w) / 2 - (c * t.h) / 2;
  const f = t.cy - (b * t.w) / 2 - (d * t.h) / 2;
  return [a, b, c, d, e, f];
}

export function apply(m, x, y) { return [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]]; }

export function corners(t) {
  const m = matrix(t);
  return [[0, 0], [t.w, 0], [t.w, t.h], [0, t.h]].map(([x, y]) => apply(m, x, y));
}

// Whole-pixel bounds of the transformed layer.
export function bounds(t) {
  const c = corners(t);
  const xs = c.map((p) => p[0]), ys = c.map((p) => p[1]);
  const x = Math.floor(Math.min(...xs) + 1e-6), y = Math.floor(Math.min(...ys) + 1e-6);
  return { x, y, w: Math.max(1, Math.ceil(Math.max(...xs) - 1e-6) - x), h: Math.max(1, Math.ceil(Math.max(...ys) - 1e-6) - y) };
}

export function isIdentity(t, x, y) {
  return t.sx === 1 && t.sy === 1 && t.rot === 0 && t.cx - t.w / 2 === x && t.cy - t.h / 2 === y;
}

// Dragging a corner from p0 to p: uniform scale about the centre by the change of distance.
export function scaleBy(t0, p0, p) {
  const d0 = Math.hypot(p0[0] - t0.cx, p0[1] - t0.cy), d = Math.hypot(p[0] - t0.cx, p[1] - t0.cy);
  if (d0 < 1e-6) return { ...t0 };
  const k = Math.max(0.01, d / d0);
  return { ...t0, sx: t0.sx * k, sy: t0.sy * k };
}

export function rotateBy(t0, p0, p) {
  const a0 = Math.atan2(p0[1] - t0.cy, p0[0] - t0.cx), a = Math.atan2(p[1] - t0.cy, p[0] - t0.cx);
  return { ...t0, rot: t0.rot + a - a0 };
}

export function moveBy(t0, dx, dy) { return { ...t0, cx: t0.cx + dx, cy: t0.cy + dy }; }

// Which part of the transform box a picture point hits: a corner index 0..3, 'inside' or 'outside'.
export function hit(t, p, tolerance) {
  const c = corners(t);
  for (let i = 0; i < 4; i++) if (Math.hypot(c[i][0] - p[0], c[i][1] - p[1]) <= tolerance) return i;
  let inside = false;
  for (let i = 0, j = 3; i < 4; j = i++) {
    const [xi, yi] = c[i], [xj, yj] = c[j];
    if ((yi > p[1]) !== (yj > p[1]) && p[0] < ((xj - xi) * (p[1] - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside ? 'inside' : 'outside';
}

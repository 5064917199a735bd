// Brush and eraser dabs: soft round stamps placed along the pointer's path.

// Coverage of a dab at distance d from its centre: full inside hardness × radius, then a smooth fall to 0 at radius.
export function falloff(d, radius, hardness) {
  if (d >= radius) return 0;
  const h = Math.min(1, Math.max(0, hardness));
  const inner = radius * h;
  if (d <= inner) return 1;
  const t = (d - inner) / (radius - inner);
  return 1 - t * t * (3 - 2 * t);
}

// Dab centres from a to b every `spacing` pixels; `carry` is the distance already covered since the last dab.
export function dabsAlong(a, b, spacing, carry = 0) {
  spacing = Math.max(0.5, spacing);
  const dx = b[0] - a[0], dy = b[1] - a[1];
  const len = Math.hypot(dx, dy);
  const points = [];
  let t = spacing - carry;
  while (t <= len) {
    points.push([a[0] + (dx * t) / len, a[1] + (dy * t) / len]);
    t += spacing;
  }
  return { points, carry: len - (t - spacing) };
}

export function dabRect(cx, cy, size) {
  const r = size / 2;
  const x = Math.floor(cx - r), y = Math.floor(cy - r);
  return { x, y, w: Math.ceil(cx + r) - x + 1, h: Math.ceil(cy + r) - y + 1 };
}

// Stamps one dab into img (an ImageData-like picture whose top-left sits at (ox, oy) in layer pixels).
// opts: size, hardness, color [r,g,b], opacity (0..1), erase, and clip: one byte per picture pixel (clipW × clipH)
// or null, with (clipDx, clipDy) taking layer pixels to picture pixels.
export function stamp(img, ox, oy, cx, cy, opts) {
  const { size, hardness, color, opacity = 1, erase = false, clip = null, clipW = 0, clipH = 0, clipDx = 0, clipDy = 0 } = opts;
  const r = size / 2;
  const box = dabRect(cx, cy, size);
  const x0 = Math.max(box.x, ox), y0 = Math.max(box.y, oy);
  const x1 = Math.min(box.x + box.w, ox + img.width), y1 = Math.min(box.y + box.h, oy + img.height);
  const d = img.data;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      let a = falloff(Math.hypot(x + 0.5 - cx, y + 0.5 - cy), r, hardness) * opacity;
      if (a <= 0) continue;
      if (clip) {
        const qx = x + clipDx, qy = y + clipDy;
        if (qx < 0 || qy < 0 || qx >= clipW || qy >= clipH) continue;
        a *= clip[qy * clipW + qx] / 255;
        if (a <= 0) continue;
      }
      const i = ((y - oy) * img.width + (x - ox)) * 4;
      const da = d[i + 3] / 255;
      if (erase) { d[i + 3] = da * (1 - a) * 255; continue; }
      const oa = a + da * (1 - a);
      const kd = da * (1 - a);
      d[i] = (color[0] * a + d[i] * kd) / oa;
      d[i + 1] = (color[1] * a + d[i + 1] * kd) / oa;
      d[i + 2] = (color[2] * a + d[i + 2] * kd) / oa;
      d[i + 3] = oa * 255;
    }
  }
}

export function parseColor(hex) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(hex || '').trim());
  if (!m) return [0, 0, 0];
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// Layered documents on the page: the sixteen blend modes, the settings a layer name carries, the layers
// manifest of an opened Photoshop document, groups, and the layer list the layered saves send back.
// No DOM here: the canvas work is in app.js.

// The page's blend names (canvas composite operations) in the layered formats' order, with their labels.
export const BLENDS = [
  ['source-over', 'Normal'], ['multiply', 'Multiply'], ['screen', 'Screen'], ['overlay', 'Overlay'],
  ['soft-light', 'Soft light'], ['hard-light', 'Hard light'], ['darken', 'Darken'], ['lighten', 'Lighten'],
  ['color-dodge', 'Colour dodge'], ['color-burn', 'Colour burn'], ['difference', 'Difference'], ['exclusion', 'Exclusion'],
  ['hue', 'Hue'], ['saturation', 'Saturation'], ['color', 'Colour'], ['luminosity', 'Luminosity'],
];
// A group's own mode: its layers blend with what lies below the group.
export const PASS = 'pass';
const NAMES = new Set(BLENDS.map(([b]) => b));

export function isBlend(b, group = false) { return NAMES.has(b) || (group && b === PASS); }
export function blendLabel(b) { return b === PASS ? 'Pass through' : (BLENDS.find(([k]) => k === b)?.[1] ?? 'Normal'); }

const TAG = '\u0001TV';

// The settings a layer name carries ({} when none) and the name shown.
export function parseName(name) {
  const s = String(name ?? '');
  if (!s.startsWith(TAG)) return { meta: {}, display: s };
  const end = s.indexOf('\u0001', TAG.length);
  if (end < 0) return { meta: {}, display: s };
  const display = s.slice(end + 1);
  try {
    const meta = JSON.parse(s.slice(TAG.length, end));
    return meta && typeof meta === 'object' && !Array.isArray(meta) ? { meta, display } : { meta: {}, display };
  } catch { return { meta: {}, display }; }
}

// The name with its settings in front (keys sorted, compact); the bare name when there are none.
export function tagName(meta, display) {
  const keys = Object.keys(meta || {}).sort();
  if (!keys.length) return display;
  const sorted = {};
  for (const k of keys) sorted[k] = meta[k];
  return `${TAG}${JSON.stringify(sorted)}\u0001${display}`;
}

const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const bool = (v, d) => (typeof v === 'boolean' ? v : d);
const safeFile = (f) => typeof f === 'string' && /^[A-Za-z0-9._-]+$/.test(f) && !f.startsWith('.');

// The layers of a layers manifest ({"v", "w", "h", "layers"}), bottom first, as plain records:
// {key, file, mask, maskOn, name, meta, visible, opacity, blend, group, closed, parent (a key or null)}.
// Entries without a usable picture file are left out; a parent that is not a group is dropped.
export function layersFromManifest(manifest) {
  const entries = Array.isArray(manifest?.layers) ? manifest.layers : [];
  const out = [];
  entries.forEach((e, n) => {
    if (!e || typeof e !== 'object' || !safeFile(e.file)) return;
    const { meta, display } = parseName(e.name);
    const group = meta.g === 1;
    const key = Number.isInteger(meta.i) ? meta.i : Number(/^layer(\d+)\.png$/.exec(e.file)?.[1] ?? n);
    let blend = typeof e.blend === 'string' && isBlend(e.blend) ? e.blend : 'source-over';
    if (group) blend = typeof meta.b === 'string' && isBlend(meta.b, true) ? meta.b : PASS;
    out.push({
      key, file: e.file, mask: safeFile(e.mask) ? e.mask : null, maskOn: bool(e.maskOn, true),
      name: display || (group ? 'Group' : 'Layer'), meta, visible: bool(e.visible, true),
      opacity: Math.max(0, Math.min(1, num(e.opacity, 1))), blend, group, closed: group && meta.x === 1,
      parent: Number.isInteger(meta.p) ? meta.p : null,
    });
  });
  const groups = new Set(out.filter((l) => l.group).map((l) => l.key));
  for (const l of out) if (l.parent != null && (!groups.has(l.parent) || l.parent === l.key)) l.parent = null;
  return out;
}

// How deep a layer sits in groups (0 at the top level); `byId` maps ids to layers with `parent` ids.
export function depth(layer, byId) {
  let n = 0;
  const seen = new Set();
  for (let p = layer.parent; p != null && byId.has(p) && !seen.has(p); p = byId.get(p).parent) { seen.add(p); n++; }
  return n;
}

// Whether a layer shows, and its opacity, once the groups around it are counted (a hidden group hides
// its layers; a group's opacity scales theirs).
export function effective(layer, byId) {
  let visible = layer.visible, opacity = layer.opacity;
  const seen = new Set();
  for (let p = layer.parent; p != null && byId.has(p) && !seen.has(p); p = byId.get(p).parent) {
    seen.add(p);
    const g = byId.get(p);
    visible = visible && g.visible;
    opacity *= g.opacity;
  }
  return { visible, opacity };
}

// The settings a layer sends back in its name: what it came with, with a group's mode and its place in
// the list brought up to date. `index` is the layer's position, `indexOf(id)` any layer's.
export function metaFor(layer, index, indexOf) {
  const meta = { ...(layer.meta || {}) };
  const tagged = layer.group || layer.parent != null || Object.keys(meta).length > 0;
  if (!tagged) return {};
  meta.i = index;
  if (layer.group) { meta.g = 1; meta.b = layer.blend; if (layer.closed) meta.x = 1; else delete meta.x; } else { delete meta.g; delete meta.b; delete meta.x; }
  const p = layer.parent != null ? indexOf(layer.parent) : -1;
  if (p >= 0) meta.p = p; else delete meta.p;
  return meta;
}

// One entry of the layered saves' layer list.
export function payloadEntry(layer, index, indexOf, { png, mask }) {
  const e = {
    name: tagName(metaFor(layer, index, indexOf), layer.name),
    png, visible: layer.visible, opacity: layer.opacity,
    blend: layer.group ? 'source-over' : layer.blend,
  };
  if (mask) { e.mask = mask; e.maskOn = layer.maskOn !== false; }
  return e;
}

// A layer's entry in a project's manifest: the settings the layered saves send, with the names of its
// picture (and mask) files in the project folder instead of the pictures.
export function projectEntry(layer, index, indexOf, hasMask) {
  const { png: _png, mask: _mask, ...e } = payloadEntry(layer, index, indexOf, { png: null, mask: hasMask });
  e.file = `layer${index}.png`;
  if (hasMask) e.mask = `mask${index}.png`;
  return e;
}

// The manifest a project keeps: the canvas size and the layer entries, bottom first.
export function projectManifest(entries, w, h) {
  return { v: 1, w, h, layers: entries };
}

// Text set from glyph outlines: the "type.outline" request, SVG path text read into polygons, the lines
// laid out one under the other, and the outlines filled into a layer's RGBA pixels (nonzero winding,
// anti-aliased), so the same pixels come out in every web view.

import { createRaster } from './raster.js';
import { parseColor } from './brush.js';

export const LINE_HEIGHT = 1.2; // lines are this many sizes apart
const SUBROWS = 5;              // sample rows per pixel row; columns are covered exactly
const MAX_SIDE = 8192;

export class TextError extends Error {}

// The "type.outline" items of a text: one item per line, each with the font description of the style.
export function outlineItems(text, { family, style = null, size }) {
  const lines = String(text ?? '').replace(/\r\n?/g, '\n').split('\n');
  const font = { font: String(family || '') };
  if (style) {
    if (style.ps) font.ps = style.ps;
    if (Number.isFinite(style.weight)) font.weight = style.weight;
    font.italic = !!style.italic;
    if (style.stretch) font.stretch = style.stretch;
  }
  return lines.map((s) => ({ s, size, liga: true, ...font }));
}

// Reads SVG path text of absolute M, L, Q, C and Z commands into closed polygons (arrays of [x, y]),
// curves flattened into short lines. Anything else in the text is an error.
export function pathPolygons(d, tolerance = 0.2) {
  const tokens = String(d).match(/[A-Za-z]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) || [];
  const polys = [];
  let cur = null, i = 0, cmd = '';
  let px = 0, py = 0;
  const num = () => {
    const t = tokens[i++];
    const v = Number(t);
    if (t === undefined || !Number.isFinite(v)) throw new TextError(`A glyph outline is damaged near “${t ?? 'its end'}”.`);
    return v;
  };
  const close = () => { if (cur && cur.length >= 3) polys.push(cur); cur = null; };
  while (i < tokens.length) {
    if (/[A-Za-z]/.test(tokens[i])) cmd = tokens[i++];
    switch (cmd) {
      case 'M': close(); px = num(); py = num(); cur = [[px, py]]; cmd = 'L'; break;
      case 'L': { const x = num(), y = num(); (cur ||= [[px, py]]).push([x, y]); px = x; py = y; break; }
      case 'Q': {
        const x1 = num(), y1 = num(), x = num(), y = num();
        cur ||= [[px, py]];
        const n = steps(Math.hypot(x1 - px, y1 - py) + Math.hypot(x - x1, y - y1), tolerance);
        for (let k = 1; k <= n; k++) {
          const t = k / n, u = 1 - t;
          cur.push([u * u * px + 2 * u * t * x1 + t * t * x, u * u * py + 2 * u * t * y1 + t * t * y]);
        }
        px = x; py = y;
        break;
      }
      case 'C': {
        const x1 = num(), y1 = num(), x2 = num(), y2 = num(), x = num(), y = num();
        cur ||= [[px, py]];
        const n = steps(Math.hypot(x1 - px, y1 - py) + Math.hypot(x2 - x1, y2 - y1) + Math.hypot(x - x2, y - y2), tolerance);
        for (let k = 1; k <= n; k++) {
          const t = k / n, u = 1 - t;
          cur.push([u * u * u * px + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x,
            u * u * u * py + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y]);
        }
        px = x; py = y;
        break;
      }
      case 'Z': case 'z':
        if (cur) { px = cur[0][0]; py = cur[0][1]; }
        close();
        cmd = ''; // numbers right after a close have no command
        break;
      default: throw new TextError(`A glyph outline holds the unknown command “${cmd || tokens[i]}”.`);
    }
  }
  close();
  return polys;
}

function steps(length, tolerance) { return Math.max(2, Math.min(64, Math.ceil(Math.sqrt(length / tolerance)))); }

// The lines of a "type.outline" reply placed under each other: line i's baseline lies i × LINE_HEIGHT × size
// below the first. Returns the polygons, their bounds and the path text of the whole text (origin: the
// first line's baseline start), or null when no glyph has an outline.
export function layoutOutlines(reply, size) {
  if (!reply || !Array.isArray(reply.paths)) throw new TextError('The font service sent no outlines.');
  const polys = [], parts = [];
  reply.paths.forEach((line, li) => {
    const dy = li * LINE_HEIGHT * size;
    for (const d of Array.isArray(line) ? line : []) {
      if (typeof d !== 'string' || !d) continue;
      for (const poly of pathPolygons(d)) polys.push(dy ? poly.map(([x, y]) => [x, y + dy]) : poly);
      parts.push(dy ? shiftPath(d, 0, dy) : d);
    }
  });
  if (!polys.length) return null;
  return { polys, bounds: polygonBounds(polys), d: parts.join('') };
}

// Moves absolute SVG path text by (dx, dy), keeping three decimals.
export function shiftPath(d, dx, dy) {
  const tokens = String(d).match(/[A-Za-z]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) || [];
  let out = '', k = 0;
  for (const t of tokens) {
    if (/[A-Za-z]/.test(t)) { out += t; k = 0; continue; }
    const v = Number(t) + (k % 2 === 0 ? dx : dy);
    out += `${k ? ' ' : ''}${v.toFixed(3)}`;
    k++;
  }
  return out;
}

export function polygonBounds(polys) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const p of polys) for (const [x, y] of p) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

// Fills polygons (nonzero winding) into a width×height RGBA raster in colour [r, g, b] (alpha = coverage),
// the polygons moved by (dx, dy). Coverage: SUBROWS sample rows a pixel, exact along each row.
export function fillPolygons(polys, width, height, { dx = 0, dy = 0, color = [0, 0, 0] } = {}) {
  const out = createRaster(width, height);
  const edges = [];
  for (const p of polys) {
    for (let i = 0, j = p.length - 1; i < p.length; j = i++) {
      const ax = p[j][0] + dx, ay = p[j][1] + dy, bx = p[i][0] + dx, by = p[i][1] + dy;
      if (ay === by) continue;
      edges.push(ay < by ? { y0: ay, y1: by, x0: ax, k: (bx - ax) / (by - ay), w: 1 } : { y0: by, y1: ay, x0: bx, k: (ax - bx) / (ay - by), w: -1 });
    }
  }
  edges.sort((a, b) => a.y0 - b.y0);
  const acc = new Float32Array(width + 1);
  const xs = [];
  let first = 0;
  for (let y = 0; y < height; y++) {
    acc.fill(0);
    let any = false;
    while (first < edges.length && edges[first].y1 <= y) first++;
    for (let s = 0; s < SUBROWS; s++) {
      const sy = y + (s + 0.5) / SUBROWS;
      xs.length = 0;
      for (let e = first; e < edges.length && edges[e].y0 <= sy; e++) {
        const g = edges[e];
        if (g.y0 <= sy && g.y1 > sy) xs.push([g.x0 + (sy - g.y0) * g.k, g.w]);
      }
      if (xs.length < 2) continue;
      xs.sort((a, b) => a[0] - b[0]);
      let wind = 0;
      for (let k = 0; k + 1 < xs.length; k++) {
        wind += xs[k][1];
        if (wind !== 0) { span(acc, width, xs[k][0], xs[k + 1][0], 1 / SUBROWS); any = true; }
      }
    }
    if (!any) continue;
    const D = out.data;
    for (let x = 0; x < width; x++) {
      const a = Math.min(1, acc[x]);
      if (a <= 0) continue;
      const o = (y * width + x) * 4;
      D[o] = color[0]; D[o + 1] = color[1]; D[o + 2] = color[2]; D[o + 3] = Math.round(a * 255);
    }
  }
  return out;
}

// Adds weight × the covered part of each pixel of the span [xa, xb) to acc.
function span(acc, width, xa, xb, weight) {
  xa = Math.max(0, xa); xb = Math.min(width, xb);
  if (xb <= xa) return;
  const ia = Math.floor(xa), ib = Math.floor(xb);
  if (ia === ib) { acc[ia] += (xb - xa) * weight; return; }
  acc[ia] += (ia + 1 - xa) * weight;
  for (let x = ia + 1; x < ib; x++) acc[x] += weight;
  if (ib < width) acc[ib] += (xb - ib) * weight;
}

// The pixels of a text layer: the laid-out outlines filled in colour, with a pixel of room around them.
// origin: the first line's baseline start in picture pixels. Returns {raster, x, y, d} (x, y: the layer's
// place; d: the outline path text in layer pixels), or null when nothing has an outline.
export function renderText(reply, { size, origin, color }) {
  const lay = layoutOutlines(reply, size);
  if (!lay) return null;
  const b = lay.bounds;
  const x = Math.floor(origin[0] + b.x) - 1, y = Math.floor(origin[1] + b.y) - 1;
  const w = Math.ceil(origin[0] + b.x + b.w) + 1 - x, h = Math.ceil(origin[1] + b.y + b.h) + 1 - y;
  if (w > MAX_SIDE || h > MAX_SIDE) throw new TextError(`Text of ${w}×${h} pixels is too large for a layer; choose a smaller size.`);
  const dx = origin[0] - x, dy = origin[1] - y;
  const raster = fillPolygons(lay.polys, w, h, { dx, dy, color });
  return { raster, x, y, d: shiftPath(lay.d, dx, dy) };
}

// An SVG document of shapes (path text in layer pixels) for the clipboard.
export function shapesSvg(d, width, height, color) {
  const hex = `#${color.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}"><path fill="${hex}" d="${d}"/></svg>`;
}

// Text of the style menu for a "type.styles" entry, and the entry nearest to regular when none is picked.
export function regularStyle(styles) {
  if (!Array.isArray(styles) || !styles.length) return null;
  let best = null, score = Infinity;
  for (const s of styles) {
    const v = Math.abs((Number(s.weight) || 400) - 400) + (s.italic ? 1000 : 0) + (s.stretch && s.stretch !== 'normal' ? 500 : 0);
    if (v < score) { score = v; best = s; }
  }
  return best;
}

// ---------- the text tool (browser side) ----------

const MAX_SIZE = 2000;
const layerLabel = (s) => { const t = s.replace(/\s+/g, ' ').trim(); return t.length > 40 ? `${t.slice(0, 39)}…` : t; };

// ctx: {bridge, state, needDoc, needLayer, makeSurface, toScreen(p), stage, toast, status, EditError, failureText}
// The page calls click(p) for a press of the text tool on the picture and leave() when another tool is chosen.
export function textTool(ctx) {
  const $ = (id) => document.getElementById(id);
  const fontSel = $('t-font'), styleSel = $('t-style'), sizeIn = $('t-size'), colorIn = $('t-color');
  const box = document.createElement('textarea');
  box.id = 'text-edit';
  box.hidden = true;
  box.spellcheck = false;
  box.rows = 1;
  box.setAttribute('aria-label', 'Text');
  ctx.stage.append(box);
  let fontsAsked = null, styles = [], editing = null;

  const option = (value, label) => { const o = document.createElement('option'); o.value = value; o.textContent = label; return o; };

  function loadFonts() {
    fontsAsked ||= (async () => {
      const r = await ctx.bridge.send('fonts', {});
      const names = r.ok && Array.isArray(r.fonts) ? [...new Set(r.fonts.filter((f) => typeof f === 'string' && f))] : [];
      if (!r.ok) { fontsAsked = null; ctx.toast(ctx.failureText(r, 'The list of fonts could not be read.'), { error: true }); }
      fontSel.replaceChildren(...names.map((n) => option(n, n)));
      if (!names.length) fontSel.append(option('Helvetica Neue', 'Helvetica Neue'));
      const preferred = ['Helvetica Neue', 'Noto Sans', 'DejaVu Sans'].find((n) => names.includes(n));
      if (preferred) fontSel.value = preferred;
      await loadStyles();
    })().catch((e) => { fontsAsked = null; throw e; }); // asked again next time
    return fontsAsked;
  }

  async function loadStyles(keepPs = null) {
    const family = fontSel.value;
    const r = await ctx.bridge.send('type.styles', { font: family });
    if (fontSel.value !== family) return;
    styles = r.ok && Array.isArray(r.styles) ? r.styles.filter((s) => s && typeof s.name === 'string') : [];
    styleSel.replaceChildren(...(styles.length ? styles.map((s, i) => option(String(i), s.name)) : [option('', 'Regular')]));
    const keep = keepPs ? styles.findIndex((s) => s.ps === keepPs) : -1;
    const pick = keep >= 0 ? keep : styles.indexOf(regularStyle(styles));
    if (pick >= 0) styleSel.value = String(pick);
    styleBox();
  }
  fontSel.addEventListener('change', () => { loadStyles().catch((e) => ctx.toast(e.message, { error: true })); });
  styleSel.addEventListener('change', styleBox);
  sizeIn.addEventListener('input', styleBox);
  colorIn.addEventListener('input', styleBox);

  function settings() {
    const size = Math.min(MAX_SIZE, Math.max(1, Number(sizeIn.value) || 48));
    return { family: fontSel.value, style: styles[Number(styleSel.value)] ?? null, size, hex: colorIn.value };
  }

  // the box shows the text roughly where and how it will be set; the outlines set it exactly
  function styleBox() {
    if (!editing) return;
    const s = settings(), z = ctx.state.view.zoom, [sx, sy] = ctx.toScreen(editing.origin);
    box.style.fontFamily = `"${s.family}", sans-serif`;
    box.style.fontWeight = String(s.style?.weight ?? 400);
    box.style.fontStyle = s.style?.italic ? 'italic' : 'normal';
    box.style.fontSize = `${s.size * z}px`;
    box.style.lineHeight = String(LINE_HEIGHT);
    box.style.color = s.hex;
    box.style.left = `${sx}px`;
    box.style.top = `${sy - s.size * z * 0.95}px`;
    fit();
  }

  function editable(l, p) {
    const t = l && l.text;
    return !!t && l.surface.width === t.w && l.surface.height === t.h
      && p[0] >= l.x && p[1] >= l.y && p[0] < l.x + t.w && p[1] < l.y + t.h;
  }

  async function click(p) {
    if (editing) { await commit(); return; }
    const d = ctx.needDoc();
    await loadFonts();
    const l = d.active;
    if (editable(l, p)) {
      const t = l.text;
      editing = { layerId: l.id, origin: [l.x + t.ox, l.y + t.oy] };
      if (![...fontSel.options].some((o) => o.value === t.family)) fontSel.append(option(t.family, t.family));
      if (fontSel.value !== t.family) { fontSel.value = t.family; await loadStyles(t.style?.ps); }
      else { const i = styles.findIndex((s) => s.ps === t.style?.ps); if (i >= 0) styleSel.value = String(i); }
      sizeIn.value = String(t.size);
      colorIn.value = t.hex;
      box.value = t.s;
    } else {
      editing = { layerId: null, origin: [p[0], p[1]] };
      box.value = '';
    }
    box.hidden = false;
    styleBox();
    setTimeout(() => box.focus(), 0); // after the press has moved the focus
  }

  function cancel() { editing = null; box.hidden = true; box.value = ''; }

  async function commit() {
    const ed = editing;
    if (!ed) return;
    const text = box.value;
    cancel();
    if (!text.trim()) return;
    const d = ctx.needDoc(), s = settings();
    const r = await ctx.bridge.send('type.outline', { items: outlineItems(text, s) });
    if (!r.ok) throw new ctx.EditError(ctx.failureText(r, 'The text could not be set.'));
    const out = renderText(r, { size: s.size, origin: ed.origin, color: parseColor(s.hex) });
    if (!out) { ctx.toast('The font has no outlines for that text.'); return; }
    const surface = ctx.makeSurface(out.raster.width, out.raster.height);
    surface.putImageData(out.raster, 0, 0);
    const meta = { s: text, family: s.family, style: s.style, size: s.size, hex: s.hex, ox: ed.origin[0] - out.x, oy: ed.origin[1] - out.y, w: out.raster.width, h: out.raster.height, d: out.d };
    const l = ed.layerId ? d.layer(ed.layerId) : null;
    if (l) {
      const was = { surface: l.surface, x: l.x, y: l.y, text: l.text, name: l.name };
      const now = { surface, x: out.x, y: out.y, text: meta, name: layerLabel(text) };
      d.step('Edit text', () => Object.assign(l, now), () => Object.assign(l, was), 'pixels', 4 * (was.surface.width * was.surface.height + meta.w * meta.h));
    } else {
      const added = d.addLayer({ name: layerLabel(text), surface, x: out.x, y: out.y, label: 'Add text', index: d.index(d.activeId) + 1 });
      added.text = meta;
      d.changed('layers');
    }
  }

  box.addEventListener('keydown', (e) => {
    e.stopPropagation(); // the editor's shortcuts stay out of the text
    if (e.key === 'Escape') { e.preventDefault(); cancel(); }
    else if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) { e.preventDefault(); commit().catch((err) => ctx.fail(err.message)); }
  });
  // the box grows with its text
  function fit() {
    box.style.width = '0px'; box.style.height = '0px';
    box.style.width = `${box.scrollWidth + 8}px`; box.style.height = `${box.scrollHeight + 2}px`;
  }
  box.addEventListener('input', fit);

  const outlined = (l) => {
    const o = l.shape || l.text;
    if (!o) return null;
    if (l.surface.width !== o.w || l.surface.height !== o.h) throw new ctx.EditError('The layer was transformed, so its outline no longer matches it.');
    return o;
  };

  // Sets `text` as a new text layer whose first baseline starts at picture point `origin`, in the tool's
  // font and colour at `size` pixels.
  async function place(text, origin, size) {
    await loadFonts();
    if (editing) await commit();
    if (Number.isFinite(size) && size >= 1) sizeIn.value = String(Math.round(Math.min(MAX_SIZE, size)));
    editing = { layerId: null, origin: [origin[0], origin[1]] };
    box.value = text;
    await commit();
  }

  // Types characters into the open text box at its caret; false when no text is being typed.
  function insert(chars) {
    if (!editing) return false;
    const at = box.selectionStart ?? box.value.length, end = box.selectionEnd ?? at;
    box.value = box.value.slice(0, at) + chars + box.value.slice(end);
    box.selectionStart = box.selectionEnd = at + chars.length;
    fit();
    box.focus();
    return true;
  }

  return {
    click,
    place,
    insert,
    settings,
    prepare: loadFonts,
    leave: commit,
    cancel,
    get editing() { return !!editing; },
    reposition: styleBox,
    commands: {
      'text.shapes': () => {
        const d = ctx.needDoc(), l = ctx.needLayer();
        if (!l.text) throw new ctx.EditError('Choose a text layer to turn into shapes.');
        const t = outlined(l), shape = { d: t.d, hex: t.hex, w: t.w, h: t.h };
        d.step('Convert to shapes', () => { delete l.text; l.shape = shape; }, () => { l.text = t; delete l.shape; });
        ctx.status('The text is shapes now: the outline stays with the layer.');
      },
      'text.svg': async () => {
        const l = ctx.needLayer();
        const o = outlined(l);
        if (!o) throw new ctx.EditError('Choose a text or shape layer to copy its outline.');
        const r = await ctx.bridge.send('clipboard.text', { text: shapesSvg(o.d, o.w, o.h, parseColor(o.hex)), svg: true });
        if (!r.ok) throw new ctx.EditError(ctx.failureText(r, 'The outline could not be copied.'));
        ctx.status('The outline is on the clipboard as SVG.');
      },
    },
  };
}

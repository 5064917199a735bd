// The editor page: wires the document model, the canvas, the tools, the panels and the bridge together,
// and publishes the Yusk object that the application calls.

import { Bridge, failureText } from './bridge.js';
import { Doc, EditError } from './document.js';
import { History } from './history.js';
import { Selection, shapePolygon, feather, maskPicture, maskBounds, maskEdges } from './selection.js';
import { PixelPatch } from './patch.js';
import { stamp, dabsAlong, dabRect, parseColor } from './brush.js';
import { intersect, union, applyMask } from './raster.js';
import { View, mipLevel, visibleRect } from './view.js';
import * as T from './transform.js';
import { menuTree, commandFor, shortcutList, TOOLS } from './commands.js';
import { createRegistry } from './mcp.js';
import { loadWords } from './words.js';
import { cmykRequest, cmykSaveArgs } from './cmyk.js';
import { heldByNative } from './blobs.js';
import { croppedLayers, croppedMessage, flatKeepsAll, flatSaveRequest, layeredName, savedMessage, savedName } from './saving.js';
import { paperOf, printPlan, printArgs, printMessage, duplicateArgs } from './print.js';
import { textTool } from './type.js';
import { analysisCommands } from './select.js';
import { micButton } from './mic.js';
import { recognitionCommands } from './ocr.js';
import { glyphCommands } from './glyphs.js';
import { colourCommands } from './colour.js';
import { visionCommands } from './vision.js';
import { fileCommands } from './folder.js';
import { presetsPanel } from './presets.js';
import { planningButton } from './planning.js';
import { assistantCommands } from './assistant.js';
import { openDialog, el as elem } from './dialogs.js';
import {
  GenProgress, GenError, drawSettings, needsTranslation, buildDrawRequest, buildUpscaleRequest, inpaintPlan, enginesFrom, defaultsFrom, snap64,
  nativeSize, sizeNote,
} from './gen.js';
import {
  CanvasSurface, CompositeCache, makeSurface, bitmapFromBlob, bitmapFromUrl, bitmapFromBase64, encode, scaled, canvasOf, imageDataCanvas, PictureError,
  drawLayers, maskSurface, maskPictureOf,
} from './canvas.js';
import { BLENDS, PASS, blendLabel, layersFromManifest, depth, payloadEntry, projectEntry, projectManifest } from './layers.js';
import { mountCloud } from './cloud_panel.js';
import { CloudError, isCloudEngine } from './cloud.js';

const $ = (id) => document.getElementById(id);
const HISTORY_LIMIT = 100;

const state = {
  doc: null,
  job: null,              // the job reply the picture came with
  history: new History(HISTORY_LIMIT),
  view: new View(),
  tool: 'brush',
  brush: { size: 24, hardness: 0.7, opacity: 1, color: '#d0402b' },
  drawing: null,          // {id, progress} while a drawing or upscale runs
  recent: [],
  prefs: { keep: true, checker: true, draw: null },
  keyboard: null,
  maskCache: null,        // {sel, mask}
  damaged: null,          // {name, text} while the document came from a damaged file of that name
  picked: new Set(),      // the layers chosen together in the panel (Ctrl- or Shift-click), for Group Layers
  transform: null,        // {id, t, start} while the transform tool holds a layer
  transformRest: false,   // after Apply: no box until the tool is chosen again or pressed on the picture
  lastKeyCmd: { id: '', at: 0 },
  engineStatus: null,
  lastSaved: '',          // the full path of the file saved or exported last
};

const bridge = new Bridge();
const progress = new GenProgress();

// ---------- messages ----------

function toast(text, { error = false, ms = error ? 9000 : 3500 } = {}) {
  if (!text) return;
  const el = document.createElement('div');
  el.className = 'toast' + (error ? ' error' : '');
  el.textContent = text;
  const close = document.createElement('button');
  close.textContent = '×';
  close.title = 'Dismiss';
  close.onclick = () => el.remove();
  el.append(close);
  $('toasts').append(el);
  setTimeout(() => el.remove(), ms);
  status(text, error);
}

function status(text, error = false) {
  const m = $('st-msg');
  m.textContent = text;
  m.className = 'grow' + (error ? ' error' : '');
}

// The next action's own words replace an earlier action's; without any, the line is empty.
function clearStatus() { status(''); }

function fail(text) { toast(text, { error: true }); bridge.send('log', { msg: text }); }

// Shows a failed reply's sentence; true when the reply was a success.
function replied(reply, fallback) {
  if (reply.ok) return true;
  const text = failureText(reply, fallback);
  if (text) fail(text);
  return false;
}

function guard(fn) {
  return async (...args) => {
    try {
      return await fn(...args);
    } catch (e) {
      if (e instanceof EditError || e instanceof GenError || e instanceof PictureError || e instanceof CloudError) fail(e.message);
      else { console.error(e); fail(`Something went wrong in the editor: ${e?.message || e}.`); }
      return undefined;
    }
  };
}

// ---------- document ----------

function setDoc(doc) {
  state.doc = doc;
  state.damaged = null;
  state.picked.clear();
  state.history.clear();
  state.transform = null;
  state.transformRest = false;
  state.maskCache = null;
  pixelsChanged();
  if (doc) {
    doc.onChange(onDocChange);
    fitView();
  }
  document.body.classList.toggle('has-doc', !!doc);
  refreshAll();
  sendDocState();
}

function onDocChange(what) {
  if (what !== 'selection' && what !== 'active') pixelsChanged();
  if (what === 'size') fitView();
  if (what === 'selection' || what === 'size') state.maskCache = null;
  if (state.transform && !state.doc.layer(state.transform.id)) state.transform = null;
  // an untouched transform box follows the active layer and its changes (undo, upscale)
  const tf = state.transform;
  if (state.tool === 'transform' && !state.transformRest && (!tf || tf.id !== state.doc.activeId || tf.t === tf.start)) beginTransform();
  refreshAll();
}

let lastDocState = '';
function sendDocState() {
  const d = state.doc;
  const s = { dirty: !!d && state.history.dirty, open: !!d, name: d ? d.name : '' };
  const key = JSON.stringify(s);
  if (key === lastDocState) return;
  lastDocState = key;
  bridge.send('doc.state', s);
}

// A document of one picture; `unsaved` when no file holds it (a drawing, a pasted or an agent's picture).
function newDocFrom(source, name, { unsaved = false } = {}) {
  const w = source.width, h = source.height;
  const doc = new Doc({ width: w, height: h, makeSurface, history: state.history, name: name || 'Untitled' });
  setDoc(doc);
  state.history.busy = true; // the first layer is the picture itself, not a step
  try {
    const l = doc.newLayer({ name: 'Background', surface: CanvasSurface.from(source) });
    doc.layers.push(l);
    doc.activeId = l.id;
  } finally { state.history.busy = false; }
  if (unsaved) state.history.markUnsaved();
  pixelsChanged();
  refreshAll();
  return doc;
}

function addPictureLayer(source, name, { unsaved = false } = {}) {
  const d = state.doc;
  if (!d) return newDocFrom(source, name, { unsaved });
  const x = Math.round((d.width - source.width) / 2), y = Math.round((d.height - source.height) / 2);
  d.addLayer({ name: name || 'Picture', surface: CanvasSurface.from(source), x, y, label: `Add ${name || 'picture'}` });
  return d;
}

function selectionMask() {
  const d = state.doc;
  if (!d || d.selection.empty) return null;
  if (!state.maskCache || state.maskCache.sel !== d.selection || state.maskCache.w !== d.width) {
    state.maskCache = { sel: d.selection, w: d.width, mask: d.selection.mask(d.width, d.height) };
  }
  return state.maskCache.mask;
}

// All visible layers drawn into one canvas of the picture's size.
function flatCanvas(background = null) {
  const d = state.doc;
  const c = canvasOf(d.width, d.height);
  const ctx = c.getContext('2d');
  if (background) { ctx.fillStyle = background; ctx.fillRect(0, 0, d.width, d.height); }
  drawLayers(ctx, d);
  return c;
}

function baseName() {
  const n = state.doc?.name || 'Picture';
  return n.replace(/\.[A-Za-z0-9]{1,5}$/, '') || 'Picture';
}

// ---------- view and rendering ----------

const viewCanvas = $('view');
const vctx = viewCanvas.getContext('2d');
let dirty = true;
let checker = null;
let ants = 0;
let pointerDoc = null;
let preview = null; // selection shape being dragged
const composite = new CompositeCache();

function requestDraw() { dirty = true; }
// The layers' pixels changed (all of them, or inside a rectangle of picture pixels).
function pixelsChanged(rect = null) { composite.invalidate(rect); dirty = true; }

function stageSize() { const r = $('stage').getBoundingClientRect(); return [r.width, r.height]; }

function fitView() {
  if (!state.doc) return;
  const [w, h] = stageSize();
  state.view.fit(state.doc.width, state.doc.height, w, h);
  requestDraw();
  refreshZoom();
}

function checkerPattern() {
  if (checker) return checker;
  const c = canvasOf(16, 16), x = c.getContext('2d');
  x.fillStyle = '#bcbcbc'; x.fillRect(0, 0, 16, 16);
  x.fillStyle = '#8e8e8e'; x.fillRect(0, 0, 8, 8); x.fillRect(8, 8, 8, 8);
  checker = vctx.createPattern(c, 'repeat');
  return checker;
}

function render() {
  const dpr = window.devicePixelRatio || 1;
  const [w, h] = stageSize();
  const pw = Math.max(1, Math.round(w * dpr)), ph = Math.max(1, Math.round(h * dpr));
  if (viewCanvas.width !== pw || viewCanvas.height !== ph) { viewCanvas.width = pw; viewCanvas.height = ph; dirty = true; }
  if (!dirty) return;
  dirty = false;
  if (textEdit.editing) textEdit.reposition();
  const ctx = vctx, v = state.view, d = state.doc;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, pw, ph);
  if (!d) return;
  const k = dpr * v.zoom;
  ctx.setTransform(k, 0, 0, k, dpr * v.panX, dpr * v.panY);
  ctx.shadowColor = 'rgba(0,0,0,.5)'; ctx.shadowBlur = 12;
  ctx.fillStyle = state.prefs.checker ? '#999' : '#fff';
  ctx.fillRect(0, 0, d.width, d.height);
  ctx.shadowBlur = 0;
  if (state.prefs.checker) {
    ctx.save();
    ctx.setTransform(dpr, 0, 0, dpr, dpr * v.panX, dpr * v.panY);
    ctx.fillStyle = checkerPattern();
    ctx.fillRect(0, 0, d.width * v.zoom, d.height * v.zoom);
    ctx.restore();
  }
  ctx.save();
  ctx.beginPath(); ctx.rect(0, 0, d.width, d.height); ctx.clip();
  ctx.imageSmoothingEnabled = v.zoom < 2;
  ctx.imageSmoothingQuality = 'medium';
  if (state.transform || drag?.kind === 'move') {
    // a layer is on the move: draw every layer as it stands
    drawLayers(ctx, d, (target, l) => {
      if (!state.transform || state.transform.id !== l.id) return false;
      target.save();
      target.transform(...T.matrix(state.transform.t));
      target.drawImage(l.surface.canvas, 0, 0);
      target.restore();
      return true;
    });
    composite.invalidate();
  } else {
    composite.update(d);
    const vis = visibleRect(v, w, h, d.width, d.height);
    if (vis) {
      const k = mipLevel(v.zoom * dpr, composite.levels.length), s = 2 ** k;
      const src = composite.levels[k].canvas;
      const sw = Math.min(src.width * s, vis.x + vis.w) - vis.x, sh = Math.min(src.height * s, vis.y + vis.h) - vis.y;
      ctx.drawImage(src, vis.x / s, vis.y / s, sw / s, sh / s, vis.x, vis.y, sw, sh);
    }
  }
  ctx.restore();
  ctx.globalAlpha = 1;
  // overlays in screen pixels
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  const toS = (p) => v.toScreen(p[0], p[1]);
  const outline = (pts, closed = true) => { // pts null: stroke the path built already
    if (pts) {
      ctx.beginPath();
      pts.forEach((p, i) => { const [x, y] = toS(p); i ? ctx.lineTo(x, y) : ctx.moveTo(x, y); });
      if (closed) ctx.closePath();
    }
    ctx.lineWidth = 1;
    ctx.setLineDash([5, 4]);
    ctx.strokeStyle = '#000'; ctx.lineDashOffset = -ants; ctx.stroke();
    ctx.strokeStyle = '#fff'; ctx.lineDashOffset = -ants + 4.5; ctx.stroke();
    ctx.setLineDash([]);
  };
  if (!d.selection.empty) {
    for (const s of d.selection.shapes) {
      if (s.kind !== 'mask') { outline(shapePolygon(s)); continue; }
      const segs = maskEdges(s);
      ctx.beginPath();
      for (const [x0, y0, x1, y1] of segs) { const a = toS([x0, y0]), b = toS([x1, y1]); ctx.moveTo(a[0], a[1]); ctx.lineTo(b[0], b[1]); }
      outline(null);
    }
    if (d.selection.inverted) outline([[0, 0], [d.width, 0], [d.width, d.height], [0, d.height]]);
  }
  if (preview) outline(preview.kind === 'lasso' ? preview.points : shapePolygon(preview), preview.kind !== 'lasso');
  if (state.transform) {
    const c = T.corners(state.transform.t).map(toS);
    ctx.strokeStyle = '#4c8dff'; ctx.lineWidth = 1.5;
    ctx.beginPath(); c.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y))); ctx.closePath(); ctx.stroke();
    ctx.fillStyle = '#fff';
    for (const [x, y] of c) { ctx.fillRect(x - 5, y - 5, 10, 10); ctx.strokeRect(x - 5, y - 5, 10, 10); }
  } else if (state.tool === 'move' && d.active) {
    const l = d.active;
    const [x0, y0] = toS([l.x, l.y]), [x1, y1] = toS([l.x + l.surface.width, l.y + l.surface.height]);
    ctx.strokeStyle = 'rgba(76,141,255,.8)'; ctx.lineWidth = 1; ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
  }
  if ((state.tool === 'brush' || state.tool === 'eraser') && pointerDoc) {
    const [x, y] = toS(pointerDoc);
    const r = Math.max(1, (state.brush.size / 2) * v.zoom);
    ctx.beginPath(); ctx.arc(x, y, r, 0, Math.PI * 2);
    ctx.strokeStyle = 'rgba(0,0,0,.8)'; ctx.lineWidth = 3; ctx.stroke();
    ctx.strokeStyle = 'rgba(255,255,255,.95)'; ctx.lineWidth = 1; ctx.stroke();
  }
}

function frame() { render(); requestAnimationFrame(frame); }

setInterval(() => {
  if (state.doc && (!state.doc.selection.empty || preview)) { ants = (ants + 1) % 9; requestDraw(); }
}, 120);

function refreshZoom() { $('zoom-label').textContent = state.doc ? `${Math.round(state.view.zoom * 100)}%` : '—'; }

function zoomBy(f, at = null) {
  const [w, h] = stageSize();
  const [sx, sy] = at || [w / 2, h / 2];
  state.view.zoomAt(sx, sy, f);
  requestDraw(); refreshZoom();
}

// ---------- panels ----------

function refreshAll() {
  requestDraw();
  refreshLayers();
  refreshButtons();
  refreshZoom();
  refreshMode();
  const d = state.doc;
  $('doc-name').textContent = d ? `${d.name}${state.history.dirty ? ' •' : ''}` : '';
  $('st-size').textContent = d ? `${d.width} × ${d.height} px` : '';
  scheduleMenu();
}

let thumbTimer = 0;
const EYE_OPEN = '<svg viewBox="0 0 24 24"><path d="M12 5C6.5 5 2.7 9.3 1.5 12c1.2 2.7 5 7 10.5 7s9.3-4.3 10.5-7C21.3 9.3 17.5 5 12 5zm0 11.5a4.5 4.5 0 1 1 0-9 4.5 4.5 0 0 1 0 9zm0-2.2a2.3 2.3 0 1 0 0-4.6 2.3 2.3 0 0 0 0 4.6z"/></svg>';
const EYE_SHUT = '<svg viewBox="0 0 24 24"><path d="M2.3 3.7l1.4-1.4 18 18-1.4 1.4-3.2-3.2A11 11 0 0 1 12 19C6.5 19 2.7 14.7 1.5 12a13 13 0 0 1 4.2-5zM12 5c5.5 0 9.3 4.3 10.5 7a13 13 0 0 1-3.1 4.2L16 12.8A4.5 4.5 0 0 0 11.2 8L8.9 5.6A11 11 0 0 1 12 5z"/></svg>';
function refreshLayers() {
  const list = $('layer-list');
  const d = state.doc;
  const scrolled = list.scrollTop;
  list.textContent = '';
  if (!d) { $('layer-opacity').disabled = true; $('layer-blend').disabled = true; return; }
  const byId = new Map(d.layers.map((l) => [l.id, l]));
  for (let i = d.layers.length - 1; i >= 0; i--) {
    const l = d.layers[i];
    const li = document.createElement('li');
    li.dataset.id = l.id;
    li.className = (l.id === d.activeId ? 'active ' : '') + (l.visible ? '' : 'hidden') + (l.group ? ' group' : '') + (state.picked.has(l.id) ? ' picked' : '');
    li.style.paddingLeft = `${6 + 16 * depth(l, byId)}px`;
    li.draggable = true;
    const eye = document.createElement('button');
    eye.className = 'eye'; eye.title = l.visible ? 'Hide the layer' : 'Show the layer';
    eye.innerHTML = l.visible ? EYE_OPEN : EYE_SHUT;
    eye.setAttribute('aria-pressed', String(l.visible));
    eye.onclick = guard((e) => { e.stopPropagation(); d.setVisible(l.id, !l.visible); });
    const th = document.createElement('canvas'); th.width = 40; th.height = 30;
    const name = document.createElement('span'); name.className = 'name'; name.textContent = l.name;
    const op = document.createElement('span'); op.className = 'op'; op.textContent = `${Math.round(l.opacity * 100)}%`;
    const blend = document.createElement('span'); blend.className = 'blend';
    blend.textContent = l.blend === 'source-over' ? '' : blendLabel(l.blend);
    li.append(eye, th);
    if (l.mask) {
      const m = document.createElement('canvas'); m.width = 40; m.height = 30; m.className = 'mask' + (l.maskOn ? '' : ' off');
      m.title = l.maskOn ? 'Layer mask (click to disable it)' : 'Layer mask, disabled (click to enable it)';
      m.onclick = guard((e) => { e.stopPropagation(); d.setMaskOn(l.id, !l.maskOn); });
      li.append(m);
    }
    if (l.group) { const g = document.createElement('span'); g.className = 'kind'; g.textContent = l.closed ? '▸' : '▾'; g.title = 'Group'; li.append(g); }
    li.append(name, blend, op);
    li.onclick = (e) => {
      // Ctrl- or Shift-click adds the layer to those chosen together (with the active one); a plain click chooses one.
      if (e.ctrlKey || e.metaKey || e.shiftKey) {
        if (!state.picked.size && d.activeId) state.picked.add(d.activeId);
        if (state.picked.has(l.id) && state.picked.size > 1) state.picked.delete(l.id); else state.picked.add(l.id);
      } else {
        state.picked.clear();
      }
      if (d.activeId !== l.id) { commitTransform(); d.setActive(l.id); } else refreshLayers();
    };
    li.ondblclick = () => renameLayer(l.id);
    li.ondragstart = (e) => { e.dataTransfer.setData('text/x-layer', l.id); };
    li.ondragover = (e) => { if ([...e.dataTransfer.types].includes('text/x-layer')) { e.preventDefault(); li.classList.add('dragover'); } };
    li.ondragleave = () => li.classList.remove('dragover');
    li.ondrop = guard((e) => {
      const id = e.dataTransfer.getData('text/x-layer');
      li.classList.remove('dragover');
      if (!id) return;
      e.preventDefault(); e.stopPropagation();
      d.moveLayer(id, d.index(l.id));
    });
    list.append(li);
  }
  // the active layer stays in view as the list scrolls inside its panel
  list.scrollTop = scrolled;
  const shown = list.querySelector('li.active');
  if (shown) {
    const top = shown.offsetTop, bottom = top + shown.offsetHeight;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (bottom > list.scrollTop + list.clientHeight) list.scrollTop = bottom - list.clientHeight;
  }
  const a = d.active;
  $('layer-opacity').disabled = !a;
  if (a) { $('layer-opacity').value = Math.round(a.opacity * 100); $('layer-opacity-out').textContent = `${Math.round(a.opacity * 100)}%`; }
  const sel = $('layer-blend');
  sel.disabled = !a;
  sel.textContent = '';
  for (const [b, label] of a?.group ? [[PASS, blendLabel(PASS)], ...BLENDS] : BLENDS) {
    const o = document.createElement('option'); o.value = b; o.textContent = label; sel.append(o);
  }
  if (a) sel.value = a.blend;
  clearTimeout(thumbTimer);
  thumbTimer = setTimeout(drawThumbs, 120);
}

function drawThumbs() {
  const d = state.doc;
  if (!d) return;
  for (const li of $('layer-list').children) {
    const l = d.layer(li.dataset.id);
    const th = li.querySelector('canvas');
    if (!l || !th) continue;
    const x = th.getContext('2d');
    const k = Math.min(40 / d.width, 30 / d.height);
    x.clearRect(0, 0, 40, 30);
    x.drawImage(l.surface.canvas, (40 - d.width * k) / 2 + l.x * k, (30 - d.height * k) / 2 + l.y * k, l.surface.width * k, l.surface.height * k);
    const m = li.querySelector('canvas.mask');
    if (m && l.mask) {
      const mx = m.getContext('2d');
      mx.fillStyle = '#000'; mx.fillRect(0, 0, 40, 30);
      mx.drawImage(maskPictureOf(l.mask), (40 - d.width * k) / 2, (30 - d.height * k) / 2, d.width * k, d.height * k);
    }
  }
}

function refreshApply() {
  const can = !!state.doc && ['ppt', 'word', 'scrivo'].includes(state.job?.mode);
  $('apply-btn').hidden = !can;
  if (can) $('apply-btn').textContent = state.job.mode === 'ppt' ? 'Put back in PowerPoint' : state.job.mode === 'word' ? 'Put back in Word' : 'Put back in Scrivo';
  return can;
}

function refreshButtons() {
  refreshApply();
  const open = !!state.doc;
  for (const b of document.querySelectorAll('[data-need=open]')) b.disabled = !open;
  $('undo-btn').disabled = !state.history.canUndo;
  $('redo-btn').disabled = !state.history.canRedo;
  $('undo-btn').title = state.history.canUndo ? `Undo ${state.history.undoLabel}` : 'Nothing to undo';
  $('redo-btn').title = state.history.canRedo ? `Redo ${state.history.redoLabel}` : 'Nothing to redo';
  const busy = !!state.drawing;
  $('g-draw').disabled = busy;
  $('g-cancel').disabled = !busy;
  for (const b of document.querySelectorAll('[data-cmd^="gen.upscale"]')) b.disabled = !open || busy;
  for (const b of document.querySelectorAll('#tools button')) b.classList.toggle('on', b.dataset.tool === state.tool);
  document.body.dataset.tool = state.tool;
}

function refreshMode() {
  const d = state.doc;
  const usePic = $('g-use-picture').checked;
  let text;
  if (d && !d.selection.empty) text = '“Draw” fills the selection and keeps the rest.';
  else if (d && usePic) text = 'Draws a new version of the picture as a layer.';
  else if (d) text = 'Draws from words into a new layer.';
  else text = 'Draws from words into a new picture.';
  $('g-mode').textContent = text;
  $('g-strength').disabled = !(d && (usePic || !d.selection.empty));
}

function renameLayer(id) {
  const d = state.doc;
  const l = d?.layer(id || d?.activeId);
  if (!l) return;
  const dlg = $('rename-dialog');
  $('rename-input').value = l.name;
  // renamed on submit (the Rename button, Enter), before the dialog closes: its close event comes a task later
  dlg.querySelector('form').onsubmit = guard(() => d.renameLayer(l.id, $('rename-input').value));
  dlg.querySelector('button[value=cancel]').onclick = () => dlg.close('cancel');
  dlg.returnValue = '';
  dlg.showModal();
  $('rename-input').select();
}

// ---------- menus ----------

let menuTimer = 0;
let lastMenu = '';
function scheduleMenu() { clearTimeout(menuTimer); menuTimer = setTimeout(() => pushMenu(false), 60); }

function pushMenu(force) {
  const d = state.doc;
  const menus = menuTree({
    open: !!d, canUndo: state.history.canUndo, canRedo: state.history.canRedo, layers: d ? d.layers.length : 0,
    canMerge: !!d && d.index(d.activeId) > 0, inGroup: !!d && !!d.active && (d.active.group || d.active.parent != null), hasSelection: !!d && !d.selection.empty, tool: state.tool,
    drawing: !!state.drawing, recent: state.recent, canApply: refreshApply(),
    canReveal: !!(state.lastSaved || state.job?.srcPath), canPlan: !$('g-plan').hidden,
    textLayer: !!d?.active?.text, shapeLayer: !!(d?.active?.text || d?.active?.shape),
  });
  const text = JSON.stringify(menus);
  if (!force && text === lastMenu) return;
  lastMenu = text;
  bridge.send('menu.set', { menus });
}

// ---------- commands ----------

const inTextField = () => {
  const a = document.activeElement;
  return !!a && (a.tagName === 'TEXTAREA' || (a.tagName === 'INPUT' && !['range', 'checkbox', 'color', 'button'].includes(a.type)) || a.isContentEditable);
};

function needDoc() {
  if (!state.doc) throw new EditError('Open a picture first.');
  return state.doc;
}

function needLayer() {
  const l = needDoc().active;
  if (!l) throw new EditError('Choose a layer first.');
  return l;
}

const commands = {
  open: async () => {
    const r = await bridge.send('open', {}); // a bare failure is a cancelled panel
    const failed = Array.isArray(r.failed) ? r.failed.filter((m) => typeof m === 'string' && m) : [];
    if (!replied(r, '') && failed.length && !r.msg) fail(failed.join(' '));
    else if (r.ok && failed.length) fail(failed.join(' '));
  },
  'open.layer': async () => {
    needDoc();
    const r = await bridge.send('open', { layer: true });
    if (!replied(r, '')) return;
    const files = Array.isArray(r.files) ? r.files : r.url ? [{ url: r.url, name: r.name }] : [];
    for (const f of files) await addFromUrl(f.url, f.name);
  },
  paste: async () => {
    const r = await bridge.send('paste', {});
    if (!r.ok) { fail(failureText(r, 'There is no picture on the clipboard to paste.')); return; }
    await addFromUrl(r.url, r.name || 'Pasted picture', { unsaved: true });
    for (const m of Array.isArray(r.more) ? r.more : []) await addFromUrl(m.url, m.name, { unsaved: true });
  },
  copy: async () => {
    const d = needDoc();
    const flat = flatCanvas();
    const b = d.selection.bounds(d.width, d.height);
    const src = b ? scaled(flat, b.w, b.h, b) : flat;
    if (replied(await bridge.send('copy', { png: await encode(src) }), 'The picture could not be copied.')) toast(b ? 'The selected part is on the clipboard.' : 'The picture is on the clipboard.');
  },
  'save.png': () => save('png'),
  'save.jpeg': () => save('jpeg'),
  'save.webp': () => save('webp'),
  'save.cmyk.tiff': () => saveCMYK('tiff'),
  'save.cmyk.jpeg': () => saveCMYK('jpeg'),
  'save.psd': () => saveLayered('save.psd', 'psd'),
  'save.layers': () => saveLayered('save.layers', 'tif'),
  'project.save': () => saveProject(),
  'file.print': () => printPicture(),
  'file.pageSetup': async () => { replied(await bridge.send('file.pageSetup', {}), 'The page could not be set up.'); },
  'file.duplicate': () => duplicateDoc(),
  apply: () => putBack(),
  'recent.clear': async () => {
    const r = await bridge.send('recent.clear', {});
    if (replied(r, 'The recent pictures could not be cleared.')) setRecent(r.files || []);
  },
  close: () => closeImage(),
  'window.close': async () => { replied(await bridge.send('window.close', {}), 'The window could not be closed.'); },
  undo: () => { cancelTransform(); const s = state.history.undo(); if (s) status(`Undid ${s.label}`); },
  redo: () => { cancelTransform(); const s = state.history.redo(); if (s) status(`Redid ${s.label}`); },
  'select.all': () => { const d = needDoc(); d.setSelection(Selection.all(d.width, d.height), 'Select all'); },
  'select.none': () => { needDoc().setSelection(Selection.none()); },
  'select.invert': () => { const d = needDoc(); d.setSelection(d.selection.empty ? Selection.all(d.width, d.height) : d.selection.invert(), 'Invert selection'); },
  'selection.clear': () => eraseSelection(),
  'layer.new': () => { commitTransform(); needDoc().addLayer({ label: 'New layer', index: needDoc().index(needDoc().activeId) + 1 }); },
  'layer.delete': () => { commitTransform(); const l = needLayer(); state.doc.removeLayer(l.id); },
  'layer.merge': () => { commitTransform(); const l = needLayer(); state.doc.mergeDown(l.id); },
  'layer.up': () => { commitTransform(); const l = needLayer(); state.doc.moveLayer(l.id, state.doc.index(l.id) + 1); },
  'layer.down': () => { commitTransform(); const l = needLayer(); state.doc.moveLayer(l.id, state.doc.index(l.id) - 1); },
  'layer.rename': () => renameLayer(),
  'layer.group': () => {
    commitTransform();
    const d = needDoc();
    const ids = [...state.picked].filter((id) => d.layer(id));
    d.groupLayers(ids.length ? ids : [needLayer().id]);
    state.picked.clear();
  },
  'layer.newGroup': () => { commitTransform(); needDoc().newGroup(); state.picked.clear(); },
  'layer.ungroup': () => {
    commitTransform();
    const l = needLayer();
    const d = state.doc;
    const g = l.group ? l : l.parent != null ? d.layer(l.parent) : null;
    if (!g) throw new EditError('Choose a group, or a layer in one, to ungroup.');
    d.ungroup(g.id);
    state.picked.clear();
  },
  'transform.apply': () => commitTransform({ applied: true }),
  'transform.cancel': () => cancelTransform(),
  'gen.draw': () => draw(),
  'gen.cancel': () => cancelDrawing(),
  'gen.upscale': () => upscale(false),
  'gen.upscale.layer': () => upscale(true),
  'view.in': () => zoomBy(1.25),
  'view.out': () => zoomBy(0.8),
  'view.fit': () => fitView(),
  'view.100': () => { const [w, h] = stageSize(); state.view.setZoom(1, w / 2, h / 2); requestDraw(); refreshZoom(); },
  'help.shortcuts': () => shortcutsDialog(),
  about: () => bridge.send('about', {}),
  'brush.smaller': () => setBrushSize(Math.max(1, Math.round(state.brush.size / 1.2))),
  'brush.larger': () => setBrushSize(Math.min(500, Math.round(state.brush.size * 1.2) + 1)),
  escape: () => { if (state.transform) cancelTransform(); else if (state.doc && !state.doc.selection.empty) state.doc.setSelection(Selection.none()); },
};

const run = guard(async (id) => {
  clearStatus();
  if (id.startsWith('tool:')) { setTool(id.slice(5)); return; }
  if (id.startsWith('recent:')) { await openRecent(state.recent[Number(id.slice(7))]); return; }
  const fn = commands[id];
  if (!fn) throw new EditError(`The editor has no command “${id}”.`);
  await fn();
});

function setTool(tool) {
  if (!TOOLS.some((t) => t.id === tool)) return;
  if (state.tool === 'transform' && tool !== 'transform') commitTransform();
  if (state.tool === 'text' && tool !== 'text') guard(textEdit.leave)();
  else if (tool === 'text') guard(textEdit.prepare)();
  state.tool = tool;
  if (tool === 'transform' && !state.transform) beginTransform();
  refreshButtons();
  requestDraw();
  scheduleMenu();
}

function setBrushSize(v) {
  state.brush.size = v;
  $('brush-size').value = v;
  $('brush-size-out').textContent = v;
  requestDraw();
}

// ---------- opening ----------

async function addFromUrl(url, name, { unsaved = false } = {}) {
  if (typeof url !== 'string' || !url) throw new PictureError('The application sent no picture address.');
  try {
    const bmp = await bitmapFromUrl(url, name ? `“${name}”` : 'The picture');
    addPictureLayer(bmp, name, { unsaved });
  } finally {
    if (heldByNative(url)) bridge.send('file.release', { url });
  }
}

async function openFiles(files) {
  let opened = 0;
  for (const f of files) {
    if (!f.type.startsWith('image/') && !/\.(png|jpe?g|gif|webp|bmp|avif|svg)$/i.test(f.name)) {
      fail(`“${f.name}” is not a picture TALVORA can open.`);
      continue;
    }
    const bmp = await bitmapFromBlob(f, `“${f.name}”`);
    addPictureLayer(bmp, f.name);
    opened++;
  }
  return opened;
}

// A document of the layers a Photoshop file, layered TIFF or project opened with ({manifest, base}); null when
// none of them loads (the flat picture is shown instead). Layers that do not load are left out.
async function layeredDoc(psd, name) {
  const m = psd.manifest;
  const specs = layersFromManifest(m);
  const w = Math.round(Number(m.w)), h = Math.round(Number(m.h));
  if (!specs.length || !(w >= 1 && h >= 1)) return null;
  const base = typeof psd.base === 'string' ? psd.base : 'drelm://app/psd/';  // a project's is its own
  const loaded = await Promise.all(specs.map(async (s) => {
    try {
      const pic = await bitmapFromUrl(base + s.file, `“${s.name}”`);
      const mask = s.mask ? await bitmapFromUrl(base + s.mask, `The mask of “${s.name}”`).catch(() => null) : null;
      return { s, pic, mask };
    } catch { return null; }
  }));
  const ok = loaded.filter(Boolean);
  if (!ok.length) return null;
  const doc = new Doc({ width: w, height: h, makeSurface, history: state.history, name });
  setDoc(doc);
  state.history.busy = true; // the layers as opened are not steps
  try {
    const ids = new Map();
    for (const { s, pic, mask } of ok) {
      const l = doc.newLayer({
        name: s.name, surface: CanvasSurface.from(pic, w, h), opacity: s.opacity, visible: s.visible, blend: s.blend,
        mask: mask ? maskSurface(mask, w, h) : null, maskOn: s.maskOn, group: s.group, closed: s.closed, meta: s.meta,
      });
      l.parent = s.parent;
      ids.set(s.key, l.id);
      doc.layers.push(l);
    }
    for (const l of doc.layers) l.parent = l.parent != null && ids.has(l.parent) ? ids.get(l.parent) : null;
    const top = [...doc.layers].reverse().find((l) => !l.group) || doc.layers.at(-1);
    doc.activeId = top.id;
  } finally { state.history.busy = false; }
  if (ok.length < specs.length) toast(`${specs.length - ok.length} of the ${specs.length} layers could not be loaded.`, { error: true });
  pixelsChanged();
  refreshAll();
  return doc;
}

async function fetchJob() {
  const r = await bridge.send('job', {});
  hideBusy();
  if (typeof r.restarted === 'string') fail(r.restarted);
  if (!r.ok) { fail(failureText(r, 'The editor could not learn which picture to show.')); return; }
  if (r.error) fail(r.error);
  else if (r.note) toast(r.note);
  if (r.mode === 'none' || !r.image) {
    state.job = null;
    refreshApply();
    if (state.doc && !state.history.dirty && r.mode === 'none') setDoc(null);
    return;
  }
  const bmp = await bitmapFromUrl(r.image, r.name ? `“${r.name}”` : 'The picture');
  state.job = r;
  // the layers of a Photoshop file, else those of a saved project (its manifest lists them the same way)
  const source = r.psd?.manifest ? r.psd : r.project?.manifest && Array.isArray(r.project.manifest.layers) ? r.project : null;
  const layered = source ? await layeredDoc(source, r.name || 'Picture') : null;
  if (!layered) newDocFrom(bmp, r.name || 'Picture');
  if (typeof r.damaged === 'string' && r.damaged) showDamaged(r.name || 'Picture', r.damaged);
  if (r.where) status(r.where);
  if (r.tool) Yusk.startWith(r.tool);
}

// A document read from a damaged file: the dialog says what is missing; no file holds what is shown, and
// saving under the damaged file's name asks first.
function showDamaged(name, text) {
  state.damaged = { name, text };
  state.history.markUnsaved();
  openDialog({ id: 'damaged-dialog', title: 'The file is damaged', body: [elem('p', { id: 'damaged-text', textContent: text })],
    buttons: [{ label: 'OK', value: 'ok', primary: true }] });
}

// Whether a save under `name` may go on: asked when it is the damaged file's name.
async function mayWriteOver(name) {
  const dmg = state.damaged;
  if (!dmg || String(name || '').toLowerCase() !== dmg.name.toLowerCase()) return true;
  const { closed } = openDialog({
    id: 'damaged-save-dialog', title: 'Write over the damaged file?',
    body: [elem('p', { id: 'damaged-save-text', textContent: `“${dmg.name}” is damaged. Saving under its name replaces the file with what could be read of it; what is missing is then lost for good. Save under another name to keep the damaged file.` })],
    buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Write Over It', value: 'replace', primary: true }],
  });
  return (await closed) === 'replace';
}

// After a save: a document saved under another name, or over the damaged file, no longer stands for it.
function savedOverDamaged() { state.damaged = null; }

function showBusy(text, fraction = null) {
  $('busy').hidden = false;
  $('busy-text').textContent = text;
  $('busy-bar').style.width = fraction == null ? '100%' : `${Math.round(fraction * 100)}%`;
}
function hideBusy() { $('busy').hidden = true; }

async function openRecent(item) {
  if (!item) return;
  const r = await bridge.send('recent.open', { path: item.path });
  if (Array.isArray(r.files)) setRecent(r.files);
  if (!r.ok) {
    const msgs = Array.isArray(r.failed) ? r.failed.filter((s) => typeof s === 'string' && s) : [];
    fail(msgs.length ? msgs.join(' ') : failureText(r, `“${item.name}” could not be opened.`));
  }
}

function setRecent(files) {
  state.recent = Array.isArray(files) ? files.filter((f) => f && typeof f.path === 'string') : [];
  for (const target of [$('recent-list'), $('recent-empty')]) {
    target.textContent = '';
    const ul = target.tagName === 'UL' ? target : document.createElement('ul');
    if (target !== ul) {
      if (state.recent.length) { const h = document.createElement('p'); h.textContent = 'Recent pictures'; target.append(h, ul); }
    }
    for (const f of state.recent) {
      const li = document.createElement('li');
      const name = document.createElement('span'); name.className = 'name'; name.textContent = f.name || f.path;
      li.title = f.path;
      li.append(name);
      if (f.dir) { const s = document.createElement('span'); s.className = 'dir'; s.textContent = f.dir; li.append(' ', s); }
      li.onclick = guard(() => openRecent(f));
      ul.append(li);
    }
    if (!state.recent.length && target.tagName === 'UL') {
      const li = document.createElement('li'); li.className = 'hint'; li.textContent = 'No recent pictures'; ul.append(li);
    }
  }
  scheduleMenu();
}

async function loadRecent() {
  const r = await bridge.send('recent.list', {});
  if (r.ok) setRecent(r.files || []);
  else setRecent([]);
}

// ---------- saving and closing ----------

// A flat save (PNG, JPEG, WebP or TIFF, as the chosen name says). It counts as saving the document only
// when the picture keeps all of it (see flatKeepsAll); otherwise it is an export: the document keeps its
// name and stays unsaved.
async function save(format) {
  const d = needDoc();
  commitTransform();
  const jpeg = format === 'jpeg';
  const data = await encode(flatCanvas(jpeg ? '#ffffff' : null), jpeg ? 'image/jpeg' : 'image/png');
  const req = flatSaveRequest({ data, format, base: baseName(), dir: state.prefs.dir });
  if (!(await mayWriteOver(req.name))) return false;
  const r = await bridge.send('save', req);
  if (!replied(r, '')) return false; // a bare failure is a dismissed save chooser, "cancelled" a kept file
  noteSaved(r.full);
  if (flatKeepsAll(d, r.path)) {
    savedOverDamaged();
    state.history.markSaved();
    d.name = savedName(r, d.name);
    toast(savedMessage(r));
  } else {
    const where = typeof r.full === 'string' && r.full ? r.full : r.path;
    toast(where ? `Exported as ${where}. The picture’s layers are not in that file: it stays unsaved.` : 'Exported.');
  }
  refreshAll();
  sendDocState();
  loadRecent();
  return true;
}

// A CMYK export: the application converts the picture flattened on white to the CMYK profile and writes the
// file's bytes; the page saves them like a flat picture. An export leaves the saved mark alone.
async function saveCMYK(fmt) {
  needDoc();
  commitTransform();
  const png = await encode(flatCanvas('#ffffff'), 'image/png');
  // the CMYK profile chosen in Colour Profile for this picture, else the settings' one
  const target = state.doc.cmyk ? { cmykProfile: state.doc.cmyk.id, cmykIntent: state.doc.cmyk.intent } : {};
  const req = cmykRequest(png, fmt, { ...state.prefs, ...target });
  if (state.doc.profile) req.from = state.doc.profile; // the picture's own profile, once converted or assigned
  const c = await bridge.send('color.encodeCMYK', req);
  if (!replied(c, 'The CMYK picture could not be made.')) return false;
  const r = await bridge.send('save', cmykSaveArgs(c, fmt, baseName(), state.prefs.dir));
  if (!replied(r, '')) return false;
  noteSaved(r.full);
  const profile = c.profile ? ` (${c.profile})` : '';
  toast(typeof r.path === 'string' && r.path ? `Exported as ${r.full || r.path}${profile}.` : `Exported${profile}.`);
  loadRecent();
  return true;
}

// The file "Show in Files" shows: the one written last.
function noteSaved(full) {
  if (typeof full === 'string' && full.startsWith('/')) { state.lastSaved = full; scheduleMenu(); }
}

// A layer as a whole picture-sized PNG in Base64, as the layered formats and projects keep them.
async function layerPicture(d, l) {
  const full = canvasOf(d.width, d.height);
  full.getContext('2d').drawImage(l.surface.canvas, l.x, l.y);
  return encode(full);
}

// The layers as the layered saves take them: PNG in Base64 with place, opacity and visibility, bottom first.
async function layerPayload() {
  const d = needDoc();
  commitTransform();
  const layers = [];
  const indexOf = (id) => d.index(id);
  for (const [i, l] of d.layers.entries()) {
    const e = payloadEntry(l, i, indexOf, { png: await layerPicture(d, l), mask: l.mask ? await encode(maskPictureOf(l.mask)) : null });
    layers.push({ ...e, x: 0, y: 0, w: d.width, h: d.height });
  }
  return { layers, w: d.width, h: d.height, merged: await encode(flatCanvas()), title: baseName() };
}

// A layered save into the chosen save folder (asking before a file is replaced), else through the chooser.
async function saveLayered(cmd, ext) {
  const d = needDoc();
  const args = await layerPayload();
  const cut = croppedLayers(d, showsOutside);
  if (ext) args.name = `${baseName()}.${ext}`;
  if (state.prefs.dir) args.dir = state.prefs.dir;
  if (state.job?.ppi > 1) args.ppi = state.job.ppi;
  // The layered TIFF carries the whole project, so that it reopens with every layer setting.
  if (cmd === 'save.layers') args.project = await projectPayload(needDoc());
  if (!(await mayWriteOver(args.name || `${baseName()}.psd`))) return false;
  const r = await bridge.send(cmd, args);
  if (!replied(r, '')) return false;
  noteSaved(typeof r.full === 'string' ? r.full.split(' + ')[0] : '');
  if (state.doc === d) {
    savedOverDamaged();
    state.history.markSaved();
    d.name = layeredName(r, d.name);
  }
  toast(savedMessage(r) + croppedMessage(cut));
  refreshAll();
  sendDocState();
  loadRecent();
  return true;
}

// Whether a layer shows any pixel outside the canvas.
function showsOutside(l) {
  const d = state.doc;
  const px = l.surface.getImageData(0, 0, l.surface.width, l.surface.height).data;
  for (let y = 0; y < l.surface.height; ++y) {
    const cy = l.y + y;
    for (let x = 0; x < l.surface.width; ++x) {
      const cx = l.x + x;
      if (cx >= 0 && cy >= 0 && cx < d.width && cy < d.height) continue;
      if (px[(y * l.surface.width + x) * 4 + 3] !== 0) return true;
    }
  }
  return false;
}

// The document as a project: the manifest text and every layer and mask picture by file name.
async function projectPayload(d) {
  const indexOf = (id) => d.index(id);
  const files = {}, entries = [];
  for (const [i, l] of d.layers.entries()) {
    const e = projectEntry(l, i, indexOf, !!l.mask);
    files[e.file] = await layerPicture(d, l);
    if (l.mask) files[e.mask] = await encode(maskPictureOf(l.mask));
    entries.push(e);
  }
  return { manifest: JSON.stringify(projectManifest(entries, d.width, d.height)), files };
}

// Keeps the layers with the picture they belong to: the manifest and every layer and mask picture go to
// the job's project folder, with the original picture the first time.
async function saveProject() {
  const d = needDoc();
  commitTransform();
  const { manifest, files } = await projectPayload(d);
  const project = state.job?.project;
  if (state.job?.image && !project?.hasOriginal) {
    const bmp = await bitmapFromUrl(state.job.image, 'The original picture');
    const c = canvasOf(bmp.width, bmp.height);
    c.getContext('2d').drawImage(bmp, 0, 0);
    files['original.png'] = await encode(c);
  }
  const r = await bridge.send('project.save', { manifest, files });
  if (!replied(r, 'The layers could not be kept.')) return false;
  if (project && files['original.png']) project.hasOriginal = true;
  state.history.markSaved();
  toast('The layers are kept with the picture.');
  sendDocState();
  return true;
}

// Prints the flattened picture: at its own resolution when it fits the paper, else fitted.
async function printPicture() {
  const d = needDoc();
  commitTransform();
  const paper = paperOf(await bridge.send('file.printInfo', {}));
  const plan = printPlan(paper, d.width, d.height, state.job?.ppi || 72);
  const r = await bridge.send('file.print', printArgs(await encode(flatCanvas()), { name: baseName(), ...plan.options }));
  if (!replied(r, 'The picture could not be printed.')) return;
  const m = printMessage(r);
  if (m) toast(m);
}

// Opens a copy of the document, its layers included, in another tab.
async function duplicateDoc() {
  const r = await bridge.send('file.duplicate', duplicateArgs(await layerPayload()));
  replied(r, 'The picture could not be duplicated.');
}

// Hands the edited picture back to the program it came from.
async function putBack() {
  const d = needDoc();
  commitTransform();
  const mode = state.job?.mode;
  const png = await encode(flatCanvas());
  const r = mode === 'word' || mode === 'scrivo'
    ? await bridge.send('apply.word', { data: png, type: 'image/png' })
    : await bridge.send('apply', { png, mode: 'replace', w: d.width, h: d.height, opaque: false });
  if (!replied(r, 'The picture could not be put back.')) return;
  state.history.markSaved();
  toast(typeof r.msg === 'string' && r.msg ? r.msg : 'The picture is back in place.');
}

async function askToKeep(why) {
  if (!state.doc || !state.history.dirty) return true;
  const dlg = $('confirm-dialog');
  $('confirm-text').textContent = `Save the changes to “${state.doc.name}” before ${why === 'close' || !why ? 'closing it' : 'going on'}?`;
  dlg.returnValue = '';
  dlg.showModal();
  const answer = await new Promise((resolve) => { dlg.onclose = () => resolve(dlg.returnValue); });
  if (answer === 'discard') return true;
  if (answer === 'save') {
    // A picture that a flat file keeps whole is saved as PNG, anything else with its layers.
    return (flatKeepsAll(state.doc, `${baseName()}.png`) ? await save('png') : await saveLayered('save.psd', 'psd')) === true;
  }
  return false;
}

async function closeImage() {
  if (!(await askToKeep('close'))) return;
  const r = await bridge.send('close', {});
  if (!replied(r, 'The picture could not be closed.')) return;
  clearDoc();
}

function clearDoc() {
  state.job = null;
  setDoc(null);
  state.history.clear();
  lastDocState = '';
  sendDocState();
}

function eraseSelection() {
  const d = needDoc(), l = needLayer();
  const mask = selectionMask();
  if (!mask) return;
  const b = maskBounds(mask, d.width, d.height);
  const box = intersect({ x: b.x - l.x, y: b.y - l.y, w: b.w, h: b.h }, { x: 0, y: 0, w: l.surface.width, h: l.surface.height });
  if (!box) return;
  const patch = new PixelPatch(l.surface);
  patch.touch(box);
  const img = l.surface.getImageData(box.x, box.y, box.w, box.h);
  for (let y = 0; y < box.h; y++) {
    for (let x = 0; x < box.w; x++) {
      const m = mask[(y + box.y + l.y) * d.width + x + box.x + l.x];
      if (m) { const i = (y * box.w + x) * 4 + 3; img.data[i] = img.data[i] * (1 - m / 255); }
    }
  }
  l.surface.putImageData(img, box.x, box.y);
  d.recordPaint(l.id, patch.finish(), 'Erase selection');
}

// ---------- drawing from words ----------

function readPanel() {
  return {
    prompt: $('g-prompt').value, negative: $('g-negative').value, engine: $('g-engine').value,
    sampler: $('g-sampler').value, scheduler: $('g-scheduler').value, w: $('g-w').value, h: $('g-h').value,
    steps: $('g-steps').value, cfg: $('g-cfg').value, seed: $('g-random').checked ? 'random' : $('g-seed').value,
    strength: Number($('g-strength').value) / 100, usePicture: $('g-use-picture').checked,
  };
}

function writePanel(p) {
  if (!p || typeof p !== 'object') return;
  const set = (id, v) => { if (v != null && $(id)) $(id).value = v; };
  set('g-prompt', p.prompt); set('g-negative', p.negative); set('g-w', p.w); set('g-h', p.h); set('g-steps', p.steps);
  set('g-cfg', p.cfg); set('g-sampler', p.sampler); set('g-scheduler', p.scheduler); set('g-engine', p.engine);
  if (typeof p.random === 'boolean') $('g-random').checked = p.random;
  if (p.seed != null && p.seed !== 'random') $('g-seed').value = p.seed;
  syncSeed();
  refreshSizeNote();
}

// The size the chosen engine's model was made for, under the size fields; none for a cloud engine, whose
// service picks its own sizes.
function refreshSizeNote() {
  const engine = $('g-engine').value || 'draw';
  const native = isCloudEngine(engine) ? null : nativeSize(state.engineStatus, engine);
  const note = sizeNote(native, Number($('g-w').value), Number($('g-h').value));
  $('g-size').hidden = !note.text;
  $('g-size').textContent = note.text;
  $('g-size').classList.toggle('far', note.far);
}

function syncSeed() {
  const rnd = $('g-random').checked;
  $('g-seed').disabled = rnd;
  if (rnd) $('g-seed').value = 'random';
  else if ($('g-seed').value === 'random') $('g-seed').value = String(Math.floor(Math.random() * 1e9));
}

function setProgress(label, fraction) {
  $('g-progress').hidden = false;
  $('g-label').textContent = label;
  $('g-bar').style.width = `${Math.round(Math.max(0, Math.min(1, fraction)) * 100)}%`;
}

async function runJob(req, what) {
  if (state.drawing) throw new GenError('A drawing is already running; wait for it or cancel it.');
  state.drawing = { id: req.id };
  progress.reset(req.id);
  setProgress(progress.label, 0);
  refreshButtons(); scheduleMenu();
  try {
    const { cmd, ...args } = req;
    const r = await bridge.send(cmd, args);
    if (!r.ok) {
      if (r.stopped) { setProgress(`${what} stopped.`, 0); toast(`${what} stopped.`); }
      else { const t = failureText(r, `${what} failed.`); setProgress(t, 0); fail(t); }
      return null;
    }
    if (typeof r.png !== 'string' || !r.png) throw new GenError('The drawing engine gave no picture.');
    const done = `${what} done${r.ms ? ` in ${(r.ms / 1000).toFixed(1)} s` : ''}.`;
    setProgress(done, 1);
    status(done); // replaces an earlier failure's sentence
    return { bitmap: await bitmapFromBase64(r.png, 'The drawing engine’s picture'), reply: r };
  } finally {
    state.drawing = null;
    refreshButtons(); scheduleMenu();
  }
}

// Draws from the panel's settings (or the given ones); resolves to the new layer, or null.
async function draw(over = null) {
  const p = { ...readPanel(), ...(over || {}) };
  if (cloud.isCloud(p.engine)) return drawInCloud(p);
  const d = state.doc;
  commitTransform();
  const sel = d && !d.selection.empty ? d.selection.bounds(d.width, d.height) : null;
  if (d && !d.selection.empty && !sel) throw new GenError('The selection lies outside the picture; select a part of it first.');
  const inpaint = !!sel && (p.mode == null || p.mode === 'inpaint');
  const image = !inpaint && !!d && (p.mode === 'image' || (p.mode == null && p.usePicture));
  if (!inpaint && !image) delete p.strength;
  // a fill redraws the selected part wholly unless the panel asks to start from the picture
  if (inpaint && !p.usePicture && over?.strength == null) p.strength = 1;
  const settings = drawSettings(p);
  for (const k of ['prompt', 'negative']) {
    if (!needsTranslation(settings[k])) continue;
    setProgress('Translating the prompt…', 0);
    const t = await bridge.send('gen.translate', { text: settings[k] });
    if (!t.ok || typeof t.text !== 'string' || !t.text.trim()) {
      const msg = failureText(t, 'The prompt could not be translated to English.');
      setProgress(msg, 0);
      throw new GenError(msg);
    }
    settings[k] = t.text.trim();
  }
  let req, plan = null;
  if (inpaint) {
    plan = inpaintPlan(sel, d.width, d.height, Math.max(settings.w, settings.h));
    const src = scaled(flatCanvas(), plan.w, plan.h, plan.crop);
    const maskC = scaled(imageDataCanvas(maskPicture(selectionMask(), d.width, d.height, plan.crop)), plan.w, plan.h);
    req = buildDrawRequest({ ...settings, w: plan.w, h: plan.h }, { mode: 'inpaint', image: await encode(src), mask: await encode(maskC) });
  } else if (image) {
    req = buildDrawRequest(settings, { mode: 'image', image: await encode(scaled(flatCanvas(), settings.w, settings.h)) });
  } else {
    const blank = canvasOf(settings.w, settings.h);
    const bx = blank.getContext('2d'); bx.fillStyle = '#ffffff'; bx.fillRect(0, 0, settings.w, settings.h);
    req = buildDrawRequest(settings, { mode: 'draw', image: await encode(blank) });
  }
  if (!$('g-random').checked) $('g-seed').value = String(req.seed);
  if (state.prefs.keep) savePrefs();
  const out = await runJob(req, 'Drawing');
  if (!out) return null;
  const label = settings.prompt.length > 40 ? `${settings.prompt.slice(0, 40)}…` : settings.prompt;
  if (!state.doc) { newDocFrom(out.bitmap, `${label}.png`, { unsaved: true }); return state.doc.active; }
  const doc = state.doc;
  if (inpaint) {
    const c = scaled(out.bitmap, plan.crop.w, plan.crop.h);
    const img = c.getContext('2d').getImageData(0, 0, plan.crop.w, plan.crop.h);
    const m = cropMask(selectionMask(), doc.width, plan.crop);
    applyMask(img, feather(m, plan.crop.w, plan.crop.h, Math.max(1, Math.round(Math.min(plan.crop.w, plan.crop.h) / 128))));
    const s = new CanvasSurface(plan.crop.w, plan.crop.h);
    s.putImageData(img, 0, 0);
    return doc.addLayer({ name: `Fill: ${label}`, surface: s, x: plan.crop.x, y: plan.crop.y, label: 'Generative fill' });
  }
  const s = CanvasSurface.from(out.bitmap, doc.width, doc.height);
  return doc.addLayer({ name: `Drawing: ${label}`, surface: s, label: 'Draw from words' });
}

function cropMask(mask, width, rect) {
  const out = new Uint8Array(rect.w * rect.h);
  for (let y = 0; y < rect.h; y++) out.set(mask.subarray((y + rect.y) * width + rect.x, (y + rect.y) * width + rect.x + rect.w), y * rect.w);
  return out;
}

async function cancelDrawing() {
  if (!state.drawing) return;
  if (cloud.running) { await cloud.cancel(); return; }
  setProgress('Stopping…', 0);
  replied(await bridge.send('gen.cancel', {}), 'The drawing could not be cancelled.');
}

// The largest picture side the layered files hold.
const MAX_SIDE = 30000;

// A surface's pixels drawn smoothly at another size.
const scaledSurface = (source, w, h) => CanvasSurface.from(source.canvas, w, h);

async function upscale(layerOnly, id = null) {
  const d = needDoc();
  commitTransform();
  const l = layerOnly ? (id ? d.need(id) : needLayer()) : null;
  const src = l ? l.surface.canvas : flatCanvas();
  const req = buildUpscaleRequest(await encode(src));
  const out = await runJob(req, 'Upscaling');
  if (!out) return null;
  const { bitmap } = out;
  if (l) {
    if (!state.doc || !d.layer(l.id)) return null;
    // The canvas grows with the layer: the picture is enlarged by the upscaler's factor, the other layers
    // and the masks smoothly, so that the layer keeps its place in the picture and nothing leaves the canvas.
    const fx = bitmap.width / l.surface.width, fy = bitmap.height / l.surface.height;
    const w = Math.max(1, Math.round(d.width * fx)), h = Math.max(1, Math.round(d.height * fy));
    if (w > MAX_SIDE || h > MAX_SIDE) {
      fail(`Upscaling ${l.name} would make the picture ${w} × ${h} pixels, more than the ${MAX_SIDE.toLocaleString('en')} pixels a side it can have.`);
      return null;
    }
    const parts = new Map();
    for (const o of d.layers) {
      const x = Math.round(o.x * fx), y = Math.round(o.y * fy);
      const surface = o.id === l.id ? CanvasSurface.from(bitmap)
        : scaledSurface(o.surface, Math.max(1, Math.round(o.surface.width * fx)), Math.max(1, Math.round(o.surface.height * fy)));
      parts.set(o.id, { surface, x, y, mask: o.mask ? scaledSurface(o.mask, w, h) : null });
    }
    d.resize({ width: w, height: h, parts }, `Upscale ${l.name}`);
    toast(`${l.name} is now ${bitmap.width} × ${bitmap.height} pixels; the picture grew with it to ${w} × ${h}.`);
  } else {
    d.replaceAll({ width: bitmap.width, height: bitmap.height, layers: [{ name: 'Upscaled picture', surface: CanvasSurface.from(bitmap) }] }, 'Upscale picture');
    toast(`The picture is now ${bitmap.width} × ${bitmap.height} pixels.`);
  }
  return { width: bitmap.width, height: bitmap.height };
}

async function loadEngines() {
  const r = await bridge.send('gen.status', {});
  state.engineStatus = r.ok ? r : null;
  const engines = enginesFrom(state.engineStatus);
  const defs = defaultsFrom(state.engineStatus);
  const fillSel = (id, list, value) => {
    const sel = $(id);
    const keep = sel.value;
    sel.textContent = '';
    for (const it of list) {
      const o = document.createElement('option');
      o.value = typeof it === 'string' ? it : it.key;
      o.textContent = typeof it === 'string' ? it : it.name;
      sel.append(o);
    }
    sel.value = list.some((it) => (typeof it === 'string' ? it : it.key) === keep) ? keep : value;
  };
  fillSel('g-engine', engines, engines[0].key);
  cloud.addEngines();
  if (cloud.isCloud(state.prefs.draw?.engine)) $('g-engine').value = state.prefs.draw.engine;
  guard(cloud.refresh)();
  fillSel('g-sampler', defs.samplers, defs.sampler);
  fillSel('g-scheduler', defs.schedulers, defs.scheduler);
  if (!state.prefs.draw) { $('g-steps').value = defs.steps; $('g-cfg').value = defs.cfg; $('g-w').value = defs.w; $('g-h').value = defs.h; }
  refreshSizeNote();
  if (r.ok && r.engine === false) status('The drawing engine is not installed in this copy of TALVORA.', true);
  else if (r.ok && r.installed === false) status('The drawing model is not installed yet.', true);
}

// ---------- drawing in the cloud ----------

const cloud = mountCloud({
  bridge, toast, fail, setProgress,
  begin(id) {
    if (state.drawing) throw new GenError('A drawing is already running; wait for it or cancel it.');
    state.drawing = { id };
    refreshButtons(); scheduleMenu();
  },
  end() { state.drawing = null; refreshButtons(); scheduleMenu(); },
  async startPicture() { return state.doc ? encode(flatCanvas()) : null; },
  pictureName() { return state.doc ? `${baseName()}.png` : 'picture.png'; },
  async addPicture(b64, prompt) {
    const bitmap = await bitmapFromBase64(b64, 'The cloud service’s picture');
    const label = prompt.length > 40 ? `${prompt.slice(0, 40)}…` : prompt;
    if (!state.doc) { newDocFrom(bitmap, `${label}.png`, { unsaved: true }); return state.doc.active; }
    const s = CanvasSurface.from(bitmap, state.doc.width, state.doc.height);
    return state.doc.addLayer({ name: `Drawing: ${label}`, surface: s, label: 'Draw from words' });
  },
});

async function drawInCloud(p) {
  if (state.drawing) throw new GenError('A drawing is already running; wait for it or cancel it.');
  commitTransform();
  if (state.prefs.keep) savePrefs();
  return cloud.draw(p);
}

// ---------- tools on the canvas ----------

const stage = $('stage');
let drag = null;
let spaceDown = false;

function docPoint(e) {
  const r = viewCanvas.getBoundingClientRect();
  return state.view.toDoc(e.clientX - r.left, e.clientY - r.top);
}

function beginTransform() {
  const d = state.doc, l = d?.active;
  if (!l) return;
  const t = T.fromLayer(l.x, l.y, l.surface.width, l.surface.height);
  state.transformRest = false;
  state.transform = { id: l.id, t, start: t };
  requestDraw();
}

// applied: the user's Apply, after which the box goes away (a commit on the way to another action
// brings a fresh box back while the tool stays).
function commitTransform({ applied = false } = {}) {
  const tf = state.transform;
  state.transform = null;
  if (applied) state.transformRest = true;
  const d = state.doc;
  if (!tf || !d) return;
  try {
    const l = d.layer(tf.id);
    if (!l || T.isIdentity(tf.t, l.x, l.y)) return;
    if (tf.t.sx === 1 && tf.t.sy === 1 && tf.t.rot === 0) {
      // a plain move keeps the pixels as they are, at whole-pixel places
      d.offsetLayer(l.id, Math.round(tf.t.cx - tf.t.w / 2) - l.x, Math.round(tf.t.cy - tf.t.h / 2) - l.y, 'Transform layer');
      return;
    }
    const m = T.matrix(tf.t);
    const b = T.bounds(tf.t);
    if (b.w * b.h > 16384 * 16384 / 4) throw new EditError('The transformed layer would be too large.');
    const s = new CanvasSurface(b.w, b.h);
    s.ctx.imageSmoothingQuality = 'high';
    s.ctx.setTransform(m[0], m[1], m[2], m[3], m[4] - b.x, m[5] - b.y);
    s.ctx.drawImage(l.surface.canvas, 0, 0);
    d.replaceSurface(l.id, s, b.x, b.y, 'Transform layer');
  } finally {
    if (state.tool === 'transform' && !state.transformRest) beginTransform();
    requestDraw();
  }
}

function cancelTransform() {
  if (!state.transform) return;
  state.transform = null;
  if (state.tool === 'transform' && !state.transformRest) beginTransform();
  requestDraw();
}

function selMode(e) { return e.shiftKey ? 'add' : e.altKey ? 'sub' : 'replace'; }

function brushStroke(e, p) {
  const d = needDoc(), l = needLayer();
  if (l.group) throw new EditError('A group has no pixels of its own; choose one of its layers.');
  if (!l.visible) throw new EditError('The layer is hidden; show it before painting on it.');
  const b = state.brush;
  drag = {
    kind: 'paint', layer: l, patch: new PixelPatch(l.surface), last: [p[0] - l.x, p[1] - l.y], carry: 0,
    opts: {
      size: b.size, hardness: b.hardness, opacity: b.opacity * 0.5 + 0.5 * b.opacity * b.opacity, color: parseColor(b.color),
      erase: state.tool === 'eraser', clip: selectionMask(), clipW: d.width, clipH: d.height, clipDx: l.x, clipDy: l.y,
    },
  };
  paintDabs([drag.last]);
}

function paintDabs(points) {
  if (!points.length) return;
  const l = drag.layer, o = drag.opts;
  let box = null;
  for (const [x, y] of points) box = union(box, dabRect(x, y, o.size));
  box = intersect(box, { x: 0, y: 0, w: l.surface.width, h: l.surface.height });
  if (!box) return;
  drag.patch.touch(box);
  const img = l.surface.getImageData(box.x, box.y, box.w, box.h);
  for (const [x, y] of points) stamp(img, box.x, box.y, x, y, o);
  l.surface.putImageData(img, box.x, box.y);
  pixelsChanged({ x: box.x + l.x, y: box.y + l.y, w: box.w, h: box.h });
}

stage.addEventListener('pointerdown', guard(async (e) => {
  if (!state.doc) return;
  clearStatus();
  if (state.tool === 'text' && e.button === 0 && !spaceDown) { if (e.target === viewCanvas) await textEdit.click(docPoint(e)); return; }
  stage.focus();
  viewCanvas.setPointerCapture(e.pointerId);
  const p = docPoint(e);
  if (e.button === 1 || spaceDown || state.tool === 'hand') {
    drag = { kind: 'pan', x: e.clientX, y: e.clientY };
    viewCanvas.classList.add('panning');
    return;
  }
  if (e.button !== 0) return;
  switch (state.tool) {
    case 'brush': case 'eraser': brushStroke(e, p); break;
    case 'rect': case 'ellipse': drag = { kind: 'select', mode: selMode(e), p0: p }; preview = { kind: state.tool, x: p[0], y: p[1], w: 0, h: 0 }; break;
    case 'lasso': drag = { kind: 'lasso', mode: selMode(e) }; preview = { kind: 'lasso', points: [p] }; break;
    case 'move': { const l = needLayer(); drag = { kind: 'move', layer: l, p0: p, x0: l.x, y0: l.y }; break; }
    case 'transform': {
      if (!state.transform) beginTransform();
      const tf = state.transform;
      if (!tf) return;
      const part = T.hit(tf.t, p, 8 / state.view.zoom);
      drag = { kind: 'transform', part, p0: p, t0: { ...tf.t } };
      break;
    }
    default: break;
  }
}));

stage.addEventListener('pointermove', guard((e) => {
  if (!state.doc) return;
  const p = docPoint(e);
  pointerDoc = p;
  $('st-pos').textContent = `${Math.floor(p[0])}, ${Math.floor(p[1])}`;
  if (state.tool === 'brush' || state.tool === 'eraser') requestDraw();
  if (!drag) return;
  switch (drag.kind) {
    case 'pan': state.view.panBy(e.clientX - drag.x, e.clientY - drag.y); drag.x = e.clientX; drag.y = e.clientY; requestDraw(); break;
    case 'paint': {
      const l = drag.layer;
      const q = [p[0] - l.x, p[1] - l.y];
      const { points, carry } = dabsAlong(drag.last, q, Math.max(1, drag.opts.size * 0.15), drag.carry);
      drag.carry = carry; drag.last = q;
      paintDabs(points);
      break;
    }
    case 'select': {
      let w = p[0] - drag.p0[0], h = p[1] - drag.p0[1];
      if (e.shiftKey && drag.mode !== 'add') { const s = Math.max(Math.abs(w), Math.abs(h)); w = Math.sign(w) * s; h = Math.sign(h) * s; }
      preview = { kind: preview.kind, x: drag.p0[0], y: drag.p0[1], w, h };
      requestDraw();
      break;
    }
    case 'lasso': preview.points.push(p); requestDraw(); break;
    case 'move': drag.layer.x = drag.x0 + Math.round(p[0] - drag.p0[0]); drag.layer.y = drag.y0 + Math.round(p[1] - drag.p0[1]); requestDraw(); break;
    case 'transform': {
      const t0 = drag.t0;
      state.transform.t = drag.part === 'inside' ? T.moveBy(t0, p[0] - drag.p0[0], p[1] - drag.p0[1])
        : drag.part === 'outside' ? T.rotateBy(t0, drag.p0, p) : T.scaleBy(t0, drag.p0, p);
      requestDraw();
      break;
    }
    default: break;
  }
}));

function endDrag(e) {
  const g = drag;
  drag = null;
  viewCanvas.classList.remove('panning');
  if (!g || !state.doc) return;
  const d = state.doc;
  switch (g.kind) {
    case 'paint': d.recordPaint(g.layer.id, g.patch.finish(), state.tool === 'eraser' ? 'Erase' : 'Paint'); break;
    case 'select': {
      const shape = preview; preview = null;
      d.setSelection(d.selection.with(shape, g.mode), shape.kind === 'rect' ? 'Rectangle selection' : 'Ellipse selection');
      requestDraw();
      break;
    }
    case 'lasso': {
      const pts = preview.points; preview = null;
      d.setSelection(d.selection.with({ kind: 'lasso', points: pts }, g.mode), 'Lasso selection');
      requestDraw();
      break;
    }
    case 'move': {
      const dx = g.layer.x - g.x0, dy = g.layer.y - g.y0;
      g.layer.x = g.x0; g.layer.y = g.y0;
      d.offsetLayer(g.layer.id, dx, dy);
      break;
    }
    default: break;
  }
}
stage.addEventListener('pointerup', guard(endDrag));
stage.addEventListener('pointercancel', guard(endDrag));
stage.addEventListener('pointerleave', () => { pointerDoc = null; requestDraw(); });

stage.addEventListener('wheel', (e) => {
  if (!state.doc) return;
  e.preventDefault();
  const r = viewCanvas.getBoundingClientRect();
  if (e.ctrlKey || e.metaKey) zoomBy(Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0025)), [e.clientX - r.left, e.clientY - r.top]);
  else { state.view.panBy(-e.deltaX, -e.deltaY); requestDraw(); }
}, { passive: false });

// the text tool, picture analysis and dictation
const textEdit = textTool({
  bridge, state, needDoc, needLayer, makeSurface, stage, toScreen: (p) => state.view.toScreen(p[0], p[1]),
  toast, status, fail, EditError, failureText,
});
Object.assign(commands, textEdit.commands, analysisCommands({
  bridge, needDoc, EditError, flatCanvas, encode, bitmapFromBase64, canvasOf, makeSurface, status, toast,
  busy: (text) => showBusy(text), idle: hideBusy,
}));
Object.assign(commands,
  recognitionCommands({ bridge, needDoc, flatCanvas, encode, scaled, busy: (t) => showBusy(t), idle: hideBusy, status, toast, EditError, text: textEdit }),
  glyphCommands({ bridge, text: textEdit, status, EditError }),
  colourCommands({ bridge, state, needDoc, makeSurface, flatCanvas, status, busy: (t) => showBusy(t), idle: hideBusy, EditError }),
  visionCommands({ bridge, needDoc, flatCanvas, encode, makeSurface, busy: (t) => showBusy(t), idle: hideBusy, status, toast, EditError }),
  fileCommands({ bridge, state, needDoc, flatCanvas, encode, bitmapFromUrl, canvasOf, addFromUrl, baseName, busy: (t) => showBusy(t), idle: hideBusy,
    status, toast, fail, EditError, saved: noteSaved }),
  assistantCommands({ bridge, prompt: $('g-prompt'), status, fail, EditError }),
  {
    'gen.plan': () => planner.open(),
    'gen.install': () => installModel('gen.prepare'),
    'gen.installFrom': () => installModel('gen.where'),
    'gen.free': async () => {
      const r = await bridge.send('gen.free', {});
      if (r.ok) status('The drawing engine has stopped; its memory is free until the next drawing.');
      else fail(failureText(r, 'The drawing engine could not be stopped now.'));
    },
    'brush.pick': async () => {
      const r = await bridge.send('color.pick', {});
      if (!r.ok) { if (failureText(r)) fail(failureText(r)); return; }
      if (typeof r.hex === 'string' && /^#[0-9a-f]{6}$/i.test(r.hex)) { state.brush.color = r.hex.toLowerCase(); $('brush-color').value = state.brush.color; }
    },
  });
const presets = presetsPanel({ bridge, readPanel, writePanel: applyPreset, status, fail, EditError });
const planner = planningButton({ bridge, button: $('g-plan'), prompt: $('g-prompt'), negative: $('g-negative'), status });

// A preset's settings in the draw panel.
function applyPreset(p) {
  writePanel({ ...p, random: p.seedMode === 'random', seed: p.seedMode === 'random' ? undefined : p.seed });
  if (Number.isFinite(Number(p.strength))) {
    const v = Math.round(Math.max(0.01, Math.min(1, Number(p.strength))) * 100);
    $('g-strength').value = String(v);
    $('g-strength-out').textContent = (v / 100).toFixed(2);
  }
  if (p.engine) $('g-engine').dispatchEvent(new Event('change'));
}

// Installs the chosen engine's model pack, from the USB or a download ("gen.prepare"), or from a folder the
// user finds ("gen.where"); the status is read again afterwards.
async function installModel(cmd) {
  const engine = $('g-engine').value;
  const args = state.engineStatus && engine && state.engineStatus[engine] && typeof state.engineStatus[engine] === 'object' ? { pack: engine } : {};
  setProgress(cmd === 'gen.where' ? 'Installing the model from the folder…' : 'Installing the drawing model…', 0);
  const r = await bridge.send(cmd, args);
  if (r.ok) setProgress('The drawing model is installed.', 1);
  else { const t = failureText(r, ''); setProgress(t || 'The model was not installed.', 0); if (t) fail(t); }
  await loadEngines();
}
const mic = micButton({ bridge, button: $('g-mic'), prompt: $('g-prompt'), fail, keyboardLang: () => state.keyboard?.lang });

// drag and drop of picture files
stage.addEventListener('dragover', (e) => {
  if ([...e.dataTransfer.types].includes('Files')) { e.preventDefault(); stage.classList.add('dropping'); }
});
stage.addEventListener('dragleave', () => stage.classList.remove('dropping'));
stage.addEventListener('drop', guard(async (e) => {
  stage.classList.remove('dropping');
  const files = [...(e.dataTransfer?.files || [])];
  if (!files.length) return;
  e.preventDefault();
  await openFiles(files);
}));
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

// pasting: picture data the web view hands over directly, else the application's clipboard
document.addEventListener('paste', guard(async (e) => {
  if (inTextField()) return;
  e.preventDefault();
  const files = [...(e.clipboardData?.items || [])].filter((i) => i.kind === 'file' && i.type.startsWith('image/')).map((i) => i.getAsFile()).filter(Boolean);
  if (files.length) { await openFiles(files); return; }
  await run('paste');
}));

document.addEventListener('keydown', (e) => {
  if (e.key === ' ' && !inTextField()) { spaceDown = true; if (e.target === document.body || e.target === stage) e.preventDefault(); }
  const inText = inTextField();
  if (document.querySelector('dialog[open]')) return;
  if (!inText && state.doc && state.tool === 'move' && e.key.startsWith('Arrow')) {
    const n = e.shiftKey ? 10 : 1;
    const [dx, dy] = { ArrowLeft: [-n, 0], ArrowRight: [n, 0], ArrowUp: [0, -n], ArrowDown: [0, n] }[e.key];
    guard(() => state.doc.offsetLayer(needLayer().id, dx, dy, 'Nudge layer'))();
    e.preventDefault();
    return;
  }
  const id = commandFor(e, inText);
  if (!id) return;
  if (id === 'paste') return; // the paste event handles it
  if (id === 'transform.apply' && !state.transform) return;
  e.preventDefault();
  state.lastKeyCmd = { id, at: performance.now() };
  run(id);
});
document.addEventListener('keyup', (e) => { if (e.key === ' ') spaceDown = false; });

// ---------- controls ----------

document.addEventListener('click', (e) => {
  const b = e.target.closest('[data-cmd]');
  if (b && !b.disabled) run(b.dataset.cmd);
  const t = e.target.closest('button[data-tool]'); // body carries data-tool too: the current tool
  if (t) { clearStatus(); setTool(t.dataset.tool); }
});

function bindRange(id, out, fmt, apply) {
  $(id).addEventListener('input', () => { const v = Number($(id).value); $(out).textContent = fmt(v); apply(v); });
}
bindRange('brush-size', 'brush-size-out', (v) => v, (v) => { state.brush.size = v; requestDraw(); });
bindRange('brush-hardness', 'brush-hardness-out', (v) => `${v}%`, (v) => { state.brush.hardness = v / 100; });
bindRange('brush-opacity', 'brush-opacity-out', (v) => `${v}%`, (v) => { state.brush.opacity = v / 100; });
bindRange('g-strength', 'g-strength-out', (v) => (v / 100).toFixed(2), () => {});
$('brush-color').addEventListener('input', () => { state.brush.color = $('brush-color').value; });
$('g-random').addEventListener('change', syncSeed);
$('g-use-picture').addEventListener('change', refreshMode);
for (const id of ['g-w', 'g-h', 'g-engine']) $(id).addEventListener(id === 'g-engine' ? 'change' : 'input', refreshSizeNote);
$('g-engine').addEventListener('change', () => { guard(planner.refresh)().then(scheduleMenu); });
// a key stored or forgotten in the application's key sheet shows when the page has the focus back
window.addEventListener('focus', () => { guard(planner.refresh)().then(scheduleMenu); });
// load the chosen engine while the user writes the prompt
let warmed = '';
$('g-prompt').addEventListener('input', () => {
  const e = $('g-engine').value || 'draw';
  if (warmed === e || state.drawing || cloud.isCloud(e)) return;
  warmed = e;
  bridge.send('gen.warm', { engine: e });
});

let opacityFrom = null;
$('layer-opacity').addEventListener('input', () => {
  const l = state.doc?.active;
  if (!l) return;
  if (opacityFrom == null) opacityFrom = l.opacity;
  l.opacity = Number($('layer-opacity').value) / 100;
  $('layer-opacity-out').textContent = `${$('layer-opacity').value}%`;
  pixelsChanged();
});
$('layer-opacity').addEventListener('change', guard(() => {
  const l = state.doc?.active;
  const from = opacityFrom;
  opacityFrom = null;
  if (l) state.doc.setOpacity(l.id, Number($('layer-opacity').value) / 100, from);
}));

$('layer-blend').addEventListener('change', guard(() => {
  const l = state.doc?.active;
  if (l) state.doc.setBlend(l.id, $('layer-blend').value);
}));

window.addEventListener('resize', () => requestDraw());
state.history.onChange(() => { refreshButtons(); scheduleMenu(); sendDocState(); if (state.doc) $('doc-name').textContent = `${state.doc.name}${state.history.dirty ? ' •' : ''}`; });

window.addEventListener('error', (e) => fail(`Something went wrong in the editor: ${e.message}.`));
window.addEventListener('unhandledrejection', (e) => fail(`Something went wrong in the editor: ${e.reason?.message || e.reason}.`));

// ---------- preferences ----------

async function loadPrefs() {
  const r = await bridge.send('prefs.load', {});
  if (!r.ok || typeof r.json !== 'string') return;
  let p = null;
  try { p = JSON.parse(r.json); } catch { return; }
  if (!p || typeof p !== 'object' || Array.isArray(p)) return;
  if (typeof p.keep === 'boolean') state.prefs.keep = p.keep;
  if (typeof p.checker === 'boolean') state.prefs.checker = p.checker;
  if (typeof p.dir === 'string') state.prefs.dir = p.dir;
  if (p.brush && typeof p.brush === 'object') {
    const b = p.brush;
    if (Number.isFinite(b.size)) setBrushSize(Math.max(1, Math.min(500, b.size)));
    if (Number.isFinite(b.hardness)) { state.brush.hardness = b.hardness; $('brush-hardness').value = Math.round(b.hardness * 100); $('brush-hardness-out').textContent = `${Math.round(b.hardness * 100)}%`; }
    if (typeof b.color === 'string' && /^#[0-9a-f]{6}$/i.test(b.color)) { state.brush.color = b.color; $('brush-color').value = b.color; }
  }
  if (state.prefs.keep && p.draw) { state.prefs.draw = p.draw; writePanel(p.draw); }
  requestDraw();
}

function savePrefs() {
  const p = readPanel();
  const json = JSON.stringify({
    keep: state.prefs.keep, checker: state.prefs.checker, dir: state.prefs.dir || undefined,
    brush: { size: state.brush.size, hardness: state.brush.hardness, color: state.brush.color },
    draw: state.prefs.keep ? { prompt: p.prompt, negative: p.negative, engine: p.engine, sampler: p.sampler, scheduler: p.scheduler, w: p.w, h: p.h, steps: p.steps, cfg: p.cfg, seed: p.seed, random: $('g-random').checked } : undefined,
  });
  state.prefs.draw = state.prefs.keep ? JSON.parse(json).draw : null;
  return bridge.send('prefs.save', { json });
}

async function preferences() {
  const dlg = $('prefs-dialog');
  $('p-keep').checked = state.prefs.keep;
  $('p-checker').checked = state.prefs.checker;
  $('p-dir').textContent = state.prefs.dir || 'the folder TALVORA chooses';
  if (!state.prefs.dir) {
    bridge.send('save.where', {}).then((w) => { if (w.ok && !state.prefs.dir && (w.name || w.path)) $('p-dir').textContent = `${w.name || w.path} (TALVORA’s choice)`; });
  }
  $('p-pick').onclick = guard(async () => {
    const r = await bridge.send('save.pickDir', { dir: state.prefs.dir || '' });
    if (replied(r, 'The folder could not be chosen.') && typeof r.path === 'string') { state.prefs.dir = r.path; $('p-dir').textContent = r.name || r.path; }
  });
  dlg.onclose = guard(async () => {
    state.prefs.keep = $('p-keep').checked;
    state.prefs.checker = $('p-checker').checked;
    requestDraw();
    await savePrefs();
  });
  dlg.showModal();
}

function shortcutsDialog() {
  const t = $('shortcuts-table');
  t.textContent = '';
  for (const [what, key] of shortcutList()) {
    const tr = document.createElement('tr');
    const a = document.createElement('td'); a.textContent = what;
    const b = document.createElement('td'); b.textContent = key;
    tr.append(a, b); t.append(tr);
  }
  if (!$('shortcuts-dialog').open) $('shortcuts-dialog').showModal();
}

// ---------- the agent tools ----------

async function pngOf(canvas, maxSide) {
  const k = Math.min(1, maxSide / Math.max(canvas.width, canvas.height));
  const c = k < 1 ? scaled(canvas, Math.max(1, Math.round(canvas.width * k)), Math.max(1, Math.round(canvas.height * k))) : canvas;
  return { png: await encode(c), width: c.width, height: c.height };
}

const agentApi = {
  status: () => {
    const d = state.doc;
    return { ok: true, open: !!d, name: d ? d.name : '', width: d?.width || 0, height: d?.height || 0, layers: d ? d.layers.length : 0,
      dirty: !!d && state.history.dirty, drawing: !!state.drawing, selection: d && !d.selection.empty ? d.selection.bounds(d.width, d.height) : null };
  },
  layers: () => {
    const d = needDoc();
    return { ok: true, active: d.activeId, layers: d.layers.map((l) => ({ id: l.id, name: l.name, visible: l.visible, opacity: l.opacity, x: l.x, y: l.y, width: l.surface.width, height: l.surface.height })) };
  },
  picture: async ({ layer, max_side: maxSide = 1024 }) => {
    const d = needDoc();
    const src = layer ? d.need(layer).surface.canvas : flatCanvas();
    return { ok: true, ...(await pngOf(src, maxSide)), picture: { width: d.width, height: d.height } };
  },
  addLayer: async ({ png, name, x, y }) => {
    const bmp = await bitmapFromBase64(png, 'The PNG data');
    const d = addPictureLayer(bmp, name || 'Agent layer', { unsaved: true });
    const l = d.active;
    if (Number.isInteger(x) || Number.isInteger(y)) d.offsetLayer(l.id, (Number.isInteger(x) ? x : l.x) - l.x, (Number.isInteger(y) ? y : l.y) - l.y);
    return { ok: true, id: l.id, name: l.name };
  },
  select: ({ kind, x = 0, y = 0, w = 0, h = 0, points, mode = 'replace' }) => {
    const d = needDoc();
    let sel;
    if (kind === 'none') sel = Selection.none();
    else if (kind === 'all') sel = Selection.all(d.width, d.height);
    else if (kind === 'polygon') {
      if (!Array.isArray(points) || points.length < 3 || !points.every((p) => Array.isArray(p) && p.length === 2 && p.every(Number.isFinite))) {
        throw new EditError('A polygon needs at least three points [x, y].');
      }
      sel = d.selection.with({ kind: 'lasso', points }, mode);
    } else {
      if (!(w >= 1 && h >= 1)) throw new EditError('A rectangle or an ellipse needs a width and a height of at least 1.');
      sel = d.selection.with({ kind, x, y, w, h }, mode);
    }
    d.setSelection(sel, 'Agent selection');
    return { ok: true, bounds: sel.bounds(d.width, d.height) };
  },
  drawPrompt: async (i) => {
    const over = agentDraw(i);
    over.mode = i.strength != null && state.doc ? 'image' : 'draw';
    if (over.mode === 'image') over.usePicture = true;
    const l = await draw(over);
    if (!l) return { ok: false, error: $('g-label').textContent || 'The drawing did not finish.' };
    return { ok: true, layer: l.id, name: l.name, width: state.doc.width, height: state.doc.height };
  },
  generativeFill: async (i) => {
    const d = needDoc();
    if (d.selection.empty) throw new EditError('Select the part of the picture to fill first (talvora_set_selection).');
    const l = await draw({ ...agentDraw(i), mode: 'inpaint' });
    if (!l) return { ok: false, error: $('g-label').textContent || 'The fill did not finish.' };
    return { ok: true, layer: l.id, name: l.name, x: l.x, y: l.y, width: l.surface.width, height: l.surface.height };
  },
  upscale: async ({ layer }) => {
    const out = await upscale(!!layer, layer || null);
    if (!out) return { ok: false, error: $('g-label').textContent || 'The upscale did not finish.' };
    return { ok: true, ...out };
  },
  save: async ({ format = 'png', name, dir, path }) => {
    needDoc();
    commitTransform();
    const jpeg = format === 'jpeg';
    const data = await encode(flatCanvas(jpeg ? '#ffffff' : null), jpeg ? 'image/jpeg' : 'image/png');
    const r = await bridge.send('save', flatSaveRequest({ data, jpeg, base: baseName(), name, dir, path, replace: false }));
    if (!r.ok) return { ok: false, error: failureText(r, 'The picture was not saved.') };
    if (flatKeepsAll(state.doc, r.path || r.full)) { state.history.markSaved(); sendDocState(); }
    return { ok: true, path: r.full || r.path || '' };
  },
  undo: ({ redo }) => {
    const s = redo ? state.history.redo() : state.history.undo();
    return { ok: !!s, step: s ? s.label : '', ...(s ? {} : { error: redo ? 'There is nothing to redo.' : 'There is nothing to undo.' }) };
  },
};

function agentDraw(i) {
  const o = { prompt: i.prompt, negative: i.negative ?? '' };
  if (i.steps != null) o.steps = i.steps;
  if (i.guidance != null) o.cfg = i.guidance;
  if (i.seed != null) o.seed = i.seed; else o.seed = 'random';
  if (i.sampler) o.sampler = i.sampler;
  if (i.scheduler) o.scheduler = i.scheduler;
  if (i.engine) o.engine = i.engine;
  if (i.width) o.w = snap64(i.width);
  if (i.height) o.h = snap64(i.height);
  if (i.strength != null) o.strength = i.strength;
  return o;
}

// ---------- the Yusk object ----------

function nativeCommand(id) {
  // the same command arriving through a native key equivalent right after the page handled the key itself
  if (state.lastKeyCmd.id === id && performance.now() - state.lastKeyCmd.at < 150) return 'ok';
  // the native menu's key for Draw is the text box's key for setting its text
  if (id === 'gen.draw' && textEdit.editing) { guard(textEdit.leave)(); return 'ok'; }
  if (inTextField() && ['undo', 'redo', 'copy', 'paste', 'select.all'].includes(id)) {
    return `text:${{ 'select.all': 'selectAll' }[id] || id}`;
  }
  run(id);
  return 'ok';
}

const Yusk = {
  version: 1,
  GEN: {
    onEvent(ev) {
      if (ev && ev.ev === 'copy') { status(`Copying a model… ${Math.round((Number(ev.p) || 0) * 100)}%`); return; }
      if (progress.feed(ev)) setProgress(progress.label, progress.fraction);
    },
  },
  opening(s) {
    if (!s || typeof s !== 'object') return;
    if (s.done) { hideBusy(); if (s.error) fail(s.error); return; }
    const f = s.n > 0 ? Math.min(1, s.k / s.n) : null;
    const phase = { layers: 'looking for layers', unpack: 'unpacking the project', picture: 'reading the picture' }[s.step] || (s.step !== 'read' && s.step);
    showBusy(`Opening ${s.name || 'the picture'}…${phase ? ` (${phase})` : ''}`, f);
  },
  busySay(text) { showBusy(String(text || 'Working…')); },
  fetchJob: guard(fetchJob),
  clearDoc() { clearDoc(); },
  toast(text) { toast(String(text ?? '')); },
  cmd: {
    closeImage: guard(closeImage),
    closeAll: guard(async () => { replied(await bridge.send('close.all', {}), 'The pictures could not be closed.'); }),
    closeWindow: guard(async () => { replied(await bridge.send('window.close', {}), 'The window could not be closed.'); }),
  },
  nativeMenu(id) { return nativeCommand(id); },
  menuInvoke(p) { return p && typeof p.id === 'string' ? nativeCommand(p.id) : 'none'; },
  nativeKey(p) { return p && typeof p.id === 'string' ? nativeCommand(p.id) : 'none'; },
  nativeMenuPush() { pushMenu(true); },
  shortcutsDialog,
  SH: { preferences: guard(preferences) },
  SYNC: { changed: guard(async () => { await loadPrefs(); if (await presets.refresh()) status('Presets from another window or computer arrived.'); }) },
  confirmClose: (why) => askToKeep(why),
  requestClose: guard(closeImage),
  screenSync(on) { document.body.classList.toggle('fullscreen', !!on); requestDraw(); },
  startWith(tool) { const t = TOOLS.find((x) => x.id === tool || x.label.toLowerCase() === String(tool).toLowerCase()); if (t) setTool(t.id); },
  emit(kind, payload) { if (kind === 'keyboard') { state.keyboard = payload; $('g-prompt').dir = payload?.rtl ? 'rtl' : 'auto'; } },
  IO: {
    async flatForProcessor() {
      if (!state.doc) return null;
      return { name: state.doc.name, png: await encode(flatCanvas()), w: state.doc.width, h: state.doc.height };
    },
  },
  MIC: {
    got(ev) {
      mic.got(ev);
    },
  },
  SN: {
    result: guard(async (r) => { if (r && r.url) await addFromUrl(r.url, r.name || 'Result'); }),
    limit(r) { fail(r?.text ? String(r.text) : 'The free limit of that service was reached.'); },
  },
  MCP: createRegistry(agentApi),
  // for tests and debugging: the editor's state, read only
  get state() { return state; },
  run,
};
window.Yusk = Yusk;

// ---------- start ----------

// The keyboard layout selected when the page starts; later changes arrive through Yusk.emit.
async function loadKeyboard() {
  const r = await bridge.send('kbd.state', {});
  if (r.ok && !state.keyboard) Yusk.emit('keyboard', r);
}

async function start() {
  guard(loadWords)();
  requestAnimationFrame(frame);
  setTool('brush');
  syncSeed();
  refreshAll();
  if (!bridge.available) {
    status('This page runs outside TALVORA: opening, saving and drawing need the application.', true);
  }
  await guard(loadPrefs)();
  await Promise.all([guard(loadEngines)(), guard(loadRecent)(), guard(presets.refresh)(), guard(planner.refresh)(), guard(loadKeyboard)()]);
  await guard(fetchJob)();
  const d = state.doc;
  bridge.send('ready', {});
  bridge.send('log', { msg: `page ready${d ? ` with ${d.name} (${d.width}x${d.height})` : ''}` });
  pushMenu(true);
  document.body.dataset.ready = '1';
}

start();

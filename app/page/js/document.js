// The picture being edited: its size, its layers (bottom first), the active layer and the selection.
// Every change goes through a history step, so each one can be undone and redone.

import { History } from './history.js';
import { createRaster, over, flatten, union } from './raster.js';
import { Selection } from './selection.js';
import { isBlend } from './layers.js';

export class EditError extends Error {}

let nextId = 1;

export class Doc {
  // makeSurface(width, height) gives an empty surface (see patch.js for the surface calls).
  constructor({ width, height, makeSurface, history = new History(100), name = 'Untitled' }) {
    if (!(width >= 1 && height >= 1)) throw new EditError(`A picture of ${width}×${height} pixels cannot be edited.`);
    this.width = width;
    this.height = height;
    this.name = name;
    this.makeSurface = makeSurface;
    this.history = history;
    this.layers = [];
    this.activeId = null;
    this.selection = Selection.none();
    this.listeners = new Set();
  }

  onChange(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }
  changed(what) { for (const fn of this.listeners) fn(what, this); }

  layer(id) { return this.layers.find((l) => l.id === id) || null; }
  index(id) { return this.layers.findIndex((l) => l.id === id); }
  get active() { return this.layer(this.activeId); }

  need(id) {
    const l = this.layer(id);
    if (!l) throw new EditError('That layer is not in the picture any more.');
    return l;
  }

  // Runs redo now and records the step.
  // bytes: the pixels the step keeps alive only for undo.
  step(label, redo, undo, what = 'layers', bytes = 0) {
    redo();
    this.changed(what);
    this.history.push({ label, bytes, redo: () => { redo(); this.changed(what); }, undo: () => { undo(); this.changed(what); } });
  }

  setActive(id) {
    if (this.activeId === id) return;
    this.need(id);
    this.activeId = id;
    this.changed('active');
  }

  // blend: a page blend name ("pass" for a group); mask: a picture-sized surface whose alpha is the mask;
  // group, closed, parent (a group's id) and meta (the settings the name came with) describe groups.
  newLayer({ name, surface, x = 0, y = 0, opacity = 1, visible = true, blend = 'source-over', mask = null, maskOn = true,
    group = false, closed = false, parent = null, meta = null }) {
    return {
      id: `L${nextId++}`, name: name || `Layer ${this.layers.length + 1}`, surface, x, y, opacity, visible,
      blend, mask, maskOn, group, closed, parent, meta,
    };
  }

  addLayer({ name, surface, x = 0, y = 0, index = null, label = 'Add layer', opacity = 1 } = {}) {
    const l = this.newLayer({ name, surface: surface || this.makeSurface(this.width, this.height), x, y, opacity });
    const at = index == null ? this.layers.length : Math.max(0, Math.min(this.layers.length, index));
    const prev = this.activeId;
    this.step(label, () => { this.layers.splice(at, 0, l); this.activeId = l.id; },
      () => { this.layers.splice(this.index(l.id), 1); this.activeId = prev; });
    return l;
  }

  removeLayer(id) {
    const l = this.need(id);
    if (this.layers.length === 1) throw new EditError('A picture keeps at least one layer.');
    const at = this.index(id), prev = this.activeId;
    this.step(`Delete ${l.name}`, () => {
      this.layers.splice(at, 1);
      if (this.activeId === id) this.activeId = this.layers[Math.max(0, at - 1)].id;
    }, () => { this.layers.splice(at, 0, l); this.activeId = prev; }, 'layers', size(l.surface));
  }

  moveLayer(id, to) {
    const l = this.need(id);
    const from = this.index(id);
    to = Math.max(0, Math.min(this.layers.length - 1, to));
    if (to === from) return;
    this.step(`Move ${l.name}`, () => { this.layers.splice(from, 1); this.layers.splice(to, 0, l); },
      () => { this.layers.splice(to, 1); this.layers.splice(from, 0, l); });
  }

  renameLayer(id, name) {
    const l = this.need(id);
    name = String(name ?? '').trim().slice(0, 120);
    if (!name) throw new EditError('A layer needs a name.');
    const old = l.name;
    if (old === name) return;
    this.step('Rename layer', () => { l.name = name; }, () => { l.name = old; });
  }

  setVisible(id, visible) {
    const l = this.need(id);
    const old = l.visible;
    if (old === !!visible) return;
    this.step(visible ? `Show ${l.name}` : `Hide ${l.name}`, () => { l.visible = !!visible; }, () => { l.visible = old; });
  }

  // from: the opacity before a slider drag began (the layer may show the dragged value already).
  setOpacity(id, value, from = null) {
    const l = this.need(id);
    const v = Math.max(0, Math.min(1, Number(value)));
    if (!Number.isFinite(v)) throw new EditError('Opacity is a number from 0 to 100.');
    const old = from == null ? l.opacity : from;
    if (old === v) { l.opacity = v; this.changed('layers'); return; }
    this.step(`Opacity of ${l.name}`, () => { l.opacity = v; }, () => { l.opacity = old; });
  }

  setBlend(id, blend) {
    const l = this.need(id);
    if (!isBlend(blend, l.group)) throw new EditError(`“${blend}” is not a blend mode.`);
    const old = l.blend;
    if (old === blend) return;
    this.step(`Blend mode of ${l.name}`, () => { l.blend = blend; }, () => { l.blend = old; });
  }

  setMaskOn(id, on) {
    const l = this.need(id);
    if (!l.mask) throw new EditError('That layer has no mask.');
    const old = l.maskOn;
    if (old === !!on) return;
    this.step(on ? `Enable the mask of ${l.name}` : `Disable the mask of ${l.name}`, () => { l.maskOn = !!on; }, () => { l.maskOn = old; });
  }

  offsetLayer(id, dx, dy, label = 'Move layer') {
    const l = this.need(id);
    if (!dx && !dy) return;
    this.step(label, () => { l.x += dx; l.y += dy; }, () => { l.x -= dx; l.y -= dy; }, 'pixels');
  }

  // Swaps the layer's pixels for another surface (transform, upscale, crop); undo swaps them back.
  replaceSurface(id, surface, x, y, label) {
    const l = this.need(id);
    const old = { surface: l.surface, x: l.x, y: l.y };
    this.step(label, () => { l.surface = surface; l.x = x; l.y = y; },
      () => { l.surface = old.surface; l.x = old.x; l.y = old.y; }, 'pixels', size(old.surface) + size(surface));
  }

  // Records a finished pixel patch (its pixels are already changed).
  recordPaint(id, patch, label) {
    const l = this.need(id);
    if (patch.empty) return;
    let bytes = 0;
    for (const t of patch.before.values()) bytes += 2 * t.width * t.height * 4;
    this.history.push({ label, bytes, undo: () => { patch.undo(); this.changed('pixels'); }, redo: () => { patch.redo(); this.changed('pixels'); } });
    this.changed('pixels');
  }

  setSelection(sel, label = 'Select') {
    const old = this.selection;
    if (old === sel || (old.empty && sel.empty)) return;
    this.step(sel.empty ? 'Deselect' : label, () => { this.selection = sel; }, () => { this.selection = old; }, 'selection');
  }

  mergeDown(id) {
    const top = this.need(id);
    const at = this.index(id);
    if (at === 0) throw new EditError('There is no layer below to merge into.');
    const low = this.layers[at - 1];
    if (!top.visible || !low.visible) throw new EditError('Show both layers before merging them.');
    const box = union(bounds(low), bounds(top));
    const out = createRaster(box.w, box.h);
    over(out, raster(low), { dx: low.x - box.x, dy: low.y - box.y, opacity: low.opacity });
    over(out, raster(top), { dx: top.x - box.x, dy: top.y - box.y, opacity: top.opacity });
    const surface = this.makeSurface(box.w, box.h);
    surface.putImageData(out, 0, 0);
    const merged = this.newLayer({ name: low.name, surface, x: box.x, y: box.y });
    const prev = this.activeId;
    this.step(`Merge ${top.name} down`, () => { this.layers.splice(at - 1, 2, merged); this.activeId = merged.id; },
      () => { this.layers.splice(at - 1, 1, low, top); this.activeId = prev; }, 'layers', size(low.surface) + size(top.surface));
    return merged;
  }

  // ---- groups: a group's members (and theirs) lie directly below it in the list, bottom first ----

  // The layer, its members and theirs: the block of the list that ends at the layer.
  block(id) {
    const at = this.index(id);
    const inside = new Set([id]);
    let from = at;
    for (let i = at - 1; i >= 0 && inside.has(this.layers[i].parent); i--) { inside.add(this.layers[i].id); from = i; }
    return { from, to: at };
  }

  // Runs a change of the list's order, the layers' groups and the active layer as one step.
  regroup(label, change) {
    const snap = () => ({ layers: this.layers.slice(), parents: this.layers.map((l) => [l, l.parent]), activeId: this.activeId });
    const put = (s) => { this.layers = s.layers.slice(); for (const [l, p] of s.parents) l.parent = p; this.activeId = s.activeId; };
    const before = snap();
    try { change(); } catch (e) { put(before); throw e; }
    const after = snap();
    put(before);
    this.step(label, () => put(after), () => put(before));
  }

  // The layers `ids` (a group with its members) into a new group in their place, above the topmost of them.
  groupLayers(ids, name = null) {
    const picked = [...new Set(ids)].map((id) => this.need(id));
    if (!picked.length) throw new EditError('Choose the layers to group.');
    // A layer inside another chosen group goes with that group.
    const chosen = new Set(picked.map((l) => l.id));
    const byId = new Map(this.layers.map((l) => [l.id, l]));
    const within = (l) => { for (let p = l.parent; p != null && byId.has(p); p = byId.get(p).parent) if (chosen.has(p)) return true; return false; };
    const tops = picked.filter((l) => !within(l)).sort((a, b) => this.index(a.id) - this.index(b.id));
    const parent = tops[0].parent;
    if (tops.some((l) => l.parent !== parent)) throw new EditError('Only layers of the same group can be grouped together; move them into one group first.');
    const group = this.newLayer({ name: name || this.groupName(), surface: this.makeSurface(this.width, this.height), blend: 'pass', group: true, parent });
    this.regroup(`Group ${tops.length === 1 ? tops[0].name : `${tops.length} layers`}`, () => {
      const blocks = tops.map((l) => this.block(l.id));
      const top = this.index(tops.at(-1).id);
      const moved = blocks.flatMap((b) => this.layers.slice(b.from, b.to + 1));
      const rest = this.layers.filter((l) => !moved.includes(l));
      // The group takes the place of the topmost chosen layer: above what lies below it and stays.
      const below = rest.filter((l) => this.index(l.id) < top).length;
      for (const l of tops) l.parent = group.id;
      this.layers = [...rest.slice(0, below), ...moved, group, ...rest.slice(below)];
      this.activeId = group.id;
    });
    return group;
  }

  // An empty group above the active layer, beside it in its group.
  newGroup(name = null) {
    const a = this.active;
    const group = this.newLayer({ name: name || this.groupName(), surface: this.makeSurface(this.width, this.height), blend: 'pass', group: true, parent: a ? a.parent : null });
    this.regroup('New group', () => {
      this.layers.splice(a ? this.index(a.id) + 1 : this.layers.length, 0, group);
      this.activeId = group.id;
    });
    return group;
  }

  // The group's members go to the group's own group, where it was; the group goes.
  ungroup(id) {
    const g = this.need(id);
    if (!g.group) throw new EditError('That layer is not a group.');
    if (this.layers.length === 1) throw new EditError('A picture keeps at least one layer.');
    this.regroup(`Ungroup ${g.name}`, () => {
      const at = this.index(id);
      const members = this.layers.filter((l) => l.parent === id);
      for (const l of members) l.parent = g.parent;
      this.layers.splice(at, 1);
      this.activeId = (members.at(-1) || this.layers[Math.max(0, at - 1)]).id;
    });
  }

  groupName() {
    const taken = new Set(this.layers.map((l) => l.name));
    let n = this.layers.filter((l) => l.group).length + 1;
    while (taken.has(`Group ${n}`)) n++;
    return `Group ${n}`;
  }

  // Replaces the whole picture (size and layers) in one step, e.g. after upscaling it.
  replaceAll({ width, height, layers }, label) {
    const old = { width: this.width, height: this.height, layers: this.layers.slice(), activeId: this.activeId, selection: this.selection };
    const activeAt = Math.max(0, this.index(this.activeId));
    const fresh = layers.map((l) => this.newLayer(l));
    this.step(label, () => {
      this.width = width; this.height = height; this.layers = fresh.slice();
      this.activeId = fresh[Math.min(activeAt, fresh.length - 1)].id; this.selection = Selection.none();
    }, () => Object.assign(this, old), 'size', [...old.layers, ...fresh].reduce((n, l) => n + size(l.surface), 0));
  }

  // Gives the picture a new size in one step, every layer keeping its id and settings: `parts` maps each
  // layer's id to its new {surface, x, y, mask}; undo brings back the old ones.
  resize({ width, height, parts }, label) {
    const was = (l) => ({ l, surface: l.surface, x: l.x, y: l.y, mask: l.mask });
    const old = { width: this.width, height: this.height, selection: this.selection, parts: this.layers.map(was) };
    const fresh = this.layers.map((l) => ({ l, ...was(l), ...parts.get(l.id) }));
    const apply = (w, h, list, sel) => {
      this.width = w; this.height = h; this.selection = sel;
      for (const p of list) { p.l.surface = p.surface; p.l.x = p.x; p.l.y = p.y; p.l.mask = p.mask; }
    };
    const bytes = [...old.parts, ...fresh].reduce((n, p) => n + size(p.surface), 0);
    this.step(label, () => apply(width, height, fresh, Selection.none()), () => apply(old.width, old.height, old.parts, old.selection),
      'size', bytes);
  }

  flatten(background = null) {
    return flatten(this.layers.map((l) => ({ raster: raster(l), x: l.x, y: l.y, opacity: l.opacity, visible: l.visible })),
      this.width, this.height, background);
  }
}

export function size(surface) { return surface.width * surface.height * 4; }
export function bounds(l) { return { x: l.x, y: l.y, w: l.surface.width, h: l.surface.height }; }
export function raster(l) { return l.surface.getImageData(0, 0, l.surface.width, l.surface.height); }

import test from 'node:test';
import assert from 'node:assert/strict';
import { Doc, EditError } from '../../js/document.js';
import { History } from '../../js/history.js';
import { RasterSurface, fill, createRaster } from '../../js/raster.js';
import { PixelPatch } from '../../js/patch.js';
import { Selection } from '../../js/selection.js';

const makeSurface = (w, h) => new RasterSurface(w, h);

function solid(w, h, rgba) { const s = new RasterSurface(w, h); fill(s.raster, rgba); return s; }

function doc3() {
  const d = new Doc({ width: 4, height: 4, makeSurface, history: new History(100) });
  d.addLayer({ name: 'A', surface: solid(4, 4, [255, 0, 0, 255]) });
  d.addLayer({ name: 'B', surface: solid(4, 4, [0, 255, 0, 255]) });
  d.addLayer({ name: 'C', surface: solid(2, 2, [0, 0, 255, 128]), x: 1, y: 1 });
  d.history.clear();
  return d;
}

// What the user sees of the model: layer order, names, flags, positions, pixels, selection and size.
function snapshot(d) {
  return JSON.stringify({
    w: d.width, h: d.height, active: d.layer(d.activeId)?.name,
    layers: d.layers.map((l) => [l.name, l.visible, l.opacity, l.x, l.y, l.surface.width, Array.from(l.surface.raster.data).join()]),
    sel: d.selection.toJSON(),
  });
}

test('every edit is undone back to the state before it and redone to the state after it', () => {
  const top = (d) => d.layers[d.layers.length - 1].id;
  const edits = {
    'add layer': (d) => d.addLayer({ name: 'D' }),
    'delete layer': (d) => d.removeLayer(d.layers[1].id),
    'move layer': (d) => d.moveLayer(d.layers[0].id, 2),
    rename: (d) => d.renameLayer(top(d), 'Renamed'),
    hide: (d) => d.setVisible(d.layers[0].id, false),
    opacity: (d) => d.setOpacity(top(d), 0.25),
    'merge down': (d) => d.mergeDown(top(d)),
    offset: (d) => d.offsetLayer(top(d), 3, -1),
    select: (d) => d.setSelection(Selection.all(4, 4)),
    'replace surface': (d) => d.replaceSurface(top(d), solid(8, 8, [1, 1, 1, 255]), -2, -2, 'Transform'),
    'replace all': (d) => d.replaceAll({ width: 8, height: 8, layers: [{ name: 'Up', surface: solid(8, 8, [3, 3, 3, 255]) }] }, 'Upscale'),
    // one layer given new pixels and place, the canvas larger; the others stay as they were
    resize: (d) => d.resize({ width: 8, height: 8, parts: new Map([[top(d), { surface: solid(4, 4, [5, 5, 5, 255]), x: 2, y: 2, mask: null }]]) }, 'Upscale C'),
    paint: (d) => {
      const l = d.layers[0];
      const p = new PixelPatch(l.surface, 2);
      p.touch({ x: 0, y: 0, w: 3, h: 1 });
      l.surface.putImageData(fill(createRaster(3, 1), [9, 9, 9, 255]), 0, 0);
      d.recordPaint(l.id, p.finish(), 'Paint');
    },
  };
  for (const [name, edit] of Object.entries(edits)) {
    const d = doc3();
    const before = snapshot(d);
    edit(d);
    const after = snapshot(d);
    assert.notEqual(after, before, `${name} changed nothing`);
    assert.equal(d.history.done.length, 1, `${name} recorded ${d.history.done.length} steps`);
    d.history.undo();
    assert.equal(snapshot(d), before, `${name} undo`);
    d.history.redo();
    assert.equal(snapshot(d), after, `${name} redo`);
  }
});

test('a resize keeps every layer with its id and settings, and sets the selection aside until undone', () => {
  const d = doc3();
  const ids = d.layers.map((l) => l.id);
  d.setOpacity(ids[1], 0.5);
  d.setSelection(Selection.all(4, 4));
  const parts = new Map(ids.map((id, i) => [id, { surface: solid(8, 8, [i, i, i, 255]), x: i, y: 0, mask: null }]));
  d.resize({ width: 8, height: 8, parts }, 'Upscale');
  assert.deepEqual(d.layers.map((l) => [l.id, l.name, l.x, l.surface.width, l.opacity]),
    [[ids[0], 'A', 0, 8, 1], [ids[1], 'B', 1, 8, 0.5], [ids[2], 'C', 2, 8, 1]]);
  assert.equal(d.selection.empty, true);
  d.history.undo();
  assert.deepEqual([d.width, d.layers[2].x, d.layers[2].surface.width, d.selection.empty], [4, 1, 2, false]);
});

test('merging down composites the upper layer with its opacity over the lower one', () => {
  const d = doc3();
  d.setOpacity(d.layers[2].id, 0.5);
  const merged = d.mergeDown(d.layers[2].id);
  assert.equal(d.layers.length, 2);
  assert.equal(merged.name, 'B');
  const px = (x, y) => Array.from(merged.surface.raster.data.subarray((y * 4 + x) * 4, (y * 4 + x) * 4 + 4));
  assert.deepEqual(px(0, 0), [0, 255, 0, 255]);
  const sa = (128 / 255) * 0.5;
  assert.deepEqual(px(1, 1).map(Math.round), [0, Math.round(255 * (1 - sa)), Math.round(255 * sa), 255]);
  assert.equal(d.activeId, merged.id);
});

test('merging a layer that sticks out grows the merged layer to cover both', () => {
  const d = doc3();
  d.offsetLayer(d.layers[2].id, 5, 5);
  const m = d.mergeDown(d.layers[2].id);
  assert.deepEqual([m.x, m.y, m.surface.width, m.surface.height], [0, 0, 8, 8]);
});

test('edits that cannot be done are refused with a sentence and change nothing', () => {
  const d = doc3();
  const before = snapshot(d);
  const refusals = [
    () => d.mergeDown(d.layers[0].id),
    () => { d.history.busy = true; d.setVisible(d.layers[1].id, false); d.history.busy = false; d.mergeDown(d.layers[2].id); },
    () => d.renameLayer(d.layers[0].id, '   '),
    () => d.removeLayer('nope'),
    () => d.setOpacity(d.layers[0].id, 'abc'),
  ];
  for (const r of refusals) assert.throws(r, EditError);
  d.layers[1].visible = true;
  assert.equal(snapshot(d), before);
  const one = new Doc({ width: 2, height: 2, makeSurface });
  one.addLayer({ name: 'Only' });
  assert.throws(() => one.removeLayer(one.layers[0].id), /at least one layer/);
  assert.throws(() => new Doc({ width: 0, height: 2, makeSurface }), EditError);
});

test('no-op edits record no step', () => {
  const d = doc3();
  d.moveLayer(d.layers[0].id, 0);
  d.renameLayer(d.layers[0].id, 'A');
  d.setVisible(d.layers[0].id, true);
  d.offsetLayer(d.layers[0].id, 0, 0);
  d.setSelection(Selection.none());
  assert.equal(d.history.done.length, 0);
});

test('a slider drag records one opacity step from where the drag began', () => {
  const d = doc3();
  const l = d.layers[0];
  l.opacity = 0.7; // shown while dragging
  l.opacity = 0.4;
  d.setOpacity(l.id, 0.4, 1);
  assert.equal(d.history.done.length, 1);
  d.history.undo();
  assert.equal(l.opacity, 1);
});

test('deleting the active layer makes the one below it active; flatten shows the stack', () => {
  const d = doc3();
  d.removeLayer(d.activeId);
  assert.equal(d.active.name, 'B');
  const flat = d.flatten();
  assert.deepEqual(Array.from(flat.data.subarray(0, 4)), [0, 255, 0, 255]);
  d.setVisible(d.layers[1].id, false);
  assert.deepEqual(Array.from(d.flatten().data.subarray(0, 4)), [255, 0, 0, 255]);
});

test('steps that keep whole layers count their pixels against the history budget', () => {
  const d = doc3();
  d.replaceSurface(d.layers[0].id, solid(10, 10, [0, 0, 0, 255]), 0, 0, 'Grow');
  assert.equal(d.history.bytes, 4 * 4 * 4 + 10 * 10 * 4);
  d.mergeDown(d.layers[2].id);
  assert.equal(d.history.bytes, 4 * 4 * 4 + 10 * 10 * 4 + 4 * 4 * 4 + 2 * 2 * 4);
});

// The list bottom first as names, each with its group's name (or '-').
function tree(d) { return d.layers.map((l) => `${l.name}${l.group ? '/' : ''}<${l.parent != null ? d.layer(l.parent).name : '-'}`); }

test('groups: Group Layers gathers the chosen layers into a new group in their place, nests, and each step undoes', () => {
  const d = doc3();
  d.addLayer({ name: 'D' });
  d.history.clear();
  const [a, b, c, dd] = d.layers;
  const states = [tree(d)];
  // B and D (not next to each other) go into a group where D was: C stays below it.
  const g1 = d.groupLayers([dd.id, b.id]);
  assert.equal(g1.group, true);
  assert.equal(g1.blend, 'pass');
  assert.equal(d.activeId, g1.id);
  assert.deepEqual(tree(d), ['A<-', 'C<-', 'B<Group 1', 'D<Group 1', 'Group 1/<-']);
  states.push(tree(d));
  // a group inside it, from one of its layers
  const g2 = d.groupLayers([b.id]);
  assert.deepEqual(tree(d), ['A<-', 'C<-', 'B<Group 2', 'Group 2/<Group 1', 'D<Group 1', 'Group 1/<-']);
  states.push(tree(d));
  // a chosen group takes its members along; the new group holds it and A
  const g3 = d.groupLayers([g1.id, a.id, b.id]);
  assert.deepEqual(tree(d), ['C<-', 'A<Group 3', 'B<Group 2', 'Group 2/<Group 1', 'D<Group 1', 'Group 1/<Group 3', 'Group 3/<-']);
  states.push(tree(d));
  // an empty group above the active layer, beside it
  d.setActive(dd.id);
  d.newGroup();
  assert.deepEqual(tree(d), ['C<-', 'A<Group 3', 'B<Group 2', 'Group 2/<Group 1', 'D<Group 1', 'Group 4/<Group 1', 'Group 1/<Group 3', 'Group 3/<-']);
  states.push(tree(d));
  // ungrouping gives the members to the group's own group, in place
  d.ungroup(g2.id);
  assert.deepEqual(tree(d), ['C<-', 'A<Group 3', 'B<Group 1', 'D<Group 1', 'Group 4/<Group 1', 'Group 1/<Group 3', 'Group 3/<-']);
  assert.equal(d.activeId, b.id);
  states.push(tree(d));
  d.ungroup(g3.id);
  assert.deepEqual(tree(d), ['C<-', 'A<-', 'B<Group 1', 'D<Group 1', 'Group 4/<Group 1', 'Group 1/<-']);
  states.push(tree(d));
  for (let i = states.length - 2; i >= 0; i--) { d.history.undo(); assert.deepEqual(tree(d), states[i], `undo to ${i}`); }
  for (let i = 1; i < states.length; i++) { d.history.redo(); assert.deepEqual(tree(d), states[i], `redo to ${i}`); }
  // refused: layers of different groups, no layers, ungrouping a plain layer; nothing changes
  const before = tree(d), steps = d.history.done.length;
  assert.throws(() => d.groupLayers([a.id, b.id]), EditError);
  assert.throws(() => d.groupLayers([]), EditError);
  assert.throws(() => d.ungroup(c.id), EditError);
  assert.deepEqual(tree(d), before);
  assert.equal(d.history.done.length, steps);
  assert.ok(g3);
});

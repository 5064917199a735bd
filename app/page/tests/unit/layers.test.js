import test from 'node:test';
import assert from 'node:assert/strict';
import {
  BLENDS, PASS, isBlend, blendLabel, parseName, tagName, layersFromManifest, depth, effective, metaFor, payloadEntry,
  projectEntry, projectManifest,
} from '../../js/layers.js';
import { Doc, EditError } from '../../js/document.js';
import { History } from '../../js/history.js';
import { RasterSurface } from '../../js/raster.js';

const T = (json, name) => `\u0001TV${json}\u0001${name}`;

test('the sixteen blend modes in the formats\' order, and a group\'s pass-through', () => {
  assert.deepEqual(BLENDS.map(([b]) => b), [
    'source-over', 'multiply', 'screen', 'overlay', 'soft-light', 'hard-light', 'darken', 'lighten',
    'color-dodge', 'color-burn', 'difference', 'exclusion', 'hue', 'saturation', 'color', 'luminosity']);
  assert.ok(isBlend('multiply'));
  assert.ok(!isBlend(PASS));
  assert.ok(isBlend(PASS, true));
  assert.ok(!isBlend('mul '));
  assert.equal(blendLabel('color-dodge'), 'Colour dodge');
  assert.equal(blendLabel(PASS), 'Pass through');
});

test('layer names carry their settings in front', () => {
  const cases = [
    [T('{"g":1,"i":2}', 'Sky'), { g: 1, i: 2 }, 'Sky'],
    ['Plain', {}, 'Plain'],
    [T('[1]', 'List'), {}, 'List'],        // settings that are not an object are dropped
    [T('{bad', 'Broken'), {}, 'Broken'],
    ['\u0001TV{"i":1}', {}, '\u0001TV{"i":1}'], // no closing mark: all of it is the name
  ];
  for (const [name, meta, display] of cases) assert.deepEqual(parseName(name), { meta, display }, name);
  assert.equal(tagName({ p: 3, i: 1, g: 1 }, 'Sky'), T('{"g":1,"i":1,"p":3}', 'Sky'));
  assert.equal(tagName({}, 'Sky'), 'Sky');
  const round = parseName(tagName({ b: 'multiply', g: 1, i: 0 }, 'Über'));
  assert.deepEqual(round, { meta: { b: 'multiply', g: 1, i: 0 }, display: 'Über' });
});

// A document as the Photoshop reader gives it: a group (index 2) holding two layers, one masked.
const manifest = {
  v: 1, w: 8, h: 4,
  layers: [
    { file: 'layer0.png', name: T('{"i":0,"p":2}', 'Shadow'), named: true, visible: true, opacity: 0.5, blend: 'multiply', kind: 'pixel', mask: 'mask0.png', maskOn: false },
    { file: 'layer1.png', name: T('{"i":1,"p":2}', 'Light'), named: true, visible: false, opacity: 1, blend: 'screen', kind: 'pixel' },
    { file: 'layer2.png', name: T('{"b":"pass","g":1,"i":2,"x":1}', 'Group'), named: true, visible: true, opacity: 0.8, blend: 'source-over', kind: 'pixel' },
    { file: 'layer4.png', name: 'Top', named: true, visible: true, opacity: 2, blend: 'lbrn', kind: 'pixel' },
    { file: '../etc/passwd', name: 'Escape' },
    'not a layer',
  ],
};

test('the layers manifest becomes layer records with groups, masks and blend modes', () => {
  const ls = layersFromManifest(manifest);
  assert.deepEqual(ls.map((l) => [l.key, l.name, l.blend, l.visible, l.opacity, l.group, l.closed, l.parent, l.mask, l.maskOn]), [
    [0, 'Shadow', 'multiply', true, 0.5, false, false, 2, 'mask0.png', false],
    [1, 'Light', 'screen', false, 1, false, false, 2, null, true],
    [2, 'Group', PASS, true, 0.8, true, true, null, null, true],
    [4, 'Top', 'source-over', true, 1, false, false, null, null, true], // unknown blend, opacity clamped
  ]);
  assert.deepEqual(layersFromManifest({}), []);
  // A parent that is not a group is dropped.
  const odd = layersFromManifest({ layers: [{ file: 'layer0.png', name: T('{"i":0,"p":1}', 'A') }, { file: 'layer1.png', name: 'B' }] });
  assert.equal(odd[0].parent, null);
});

test('groups: depth, and the visibility and opacity they leave their layers', () => {
  const byId = new Map([
    ['g', { id: 'g', visible: true, opacity: 0.5, parent: null }],
    ['h', { id: 'h', visible: false, opacity: 1, parent: 'g' }],
    ['a', { id: 'a', visible: true, opacity: 0.8, parent: 'g' }],
    ['b', { id: 'b', visible: true, opacity: 1, parent: 'h' }],
    ['loop', { id: 'loop', visible: true, opacity: 1, parent: 'loop' }],
  ]);
  assert.equal(depth(byId.get('g'), byId), 0);
  assert.equal(depth(byId.get('b'), byId), 2);
  assert.deepEqual(effective(byId.get('a'), byId), { visible: true, opacity: 0.4 });
  assert.deepEqual(effective(byId.get('b'), byId), { visible: false, opacity: 0.5 });
  assert.equal(depth(byId.get('loop'), byId), 1); // a loop ends, it does not hang
});

test('the layer list sent back keeps groups, modes and masks in the names and fields the writers read', () => {
  const layers = [
    { id: 'a', name: 'Shadow', blend: 'multiply', visible: true, opacity: 0.5, parent: 'g', meta: { i: 0, p: 2 }, maskOn: false },
    { id: 'g', name: 'Group', blend: 'screen', visible: false, opacity: 1, group: true, closed: false, parent: null, meta: { b: 'pass', g: 1, i: 2, x: 1 } },
    { id: 'n', name: 'New', blend: 'overlay', visible: true, opacity: 1, parent: null, meta: null },
  ];
  const indexOf = (id) => layers.findIndex((l) => l.id === id);
  const sent = layers.map((l, i) => payloadEntry(l, i, indexOf, { png: 'PNG', mask: l.id === 'a' ? 'MASK' : null }));
  assert.deepEqual(sent, [
    { name: T('{"i":0,"p":1}', 'Shadow'), png: 'PNG', visible: true, opacity: 0.5, blend: 'multiply', mask: 'MASK', maskOn: false },
    { name: T('{"b":"screen","g":1,"i":1}', 'Group'), png: 'PNG', visible: false, opacity: 1, blend: 'source-over' },
    { name: 'New', png: 'PNG', visible: true, opacity: 1, blend: 'overlay' },
  ]);
  assert.deepEqual(metaFor(layers[2], 2, indexOf), {});
});

test('blend mode and mask switches are undoable steps; a wrong mode is refused', () => {
  const history = new History(100);
  const d = new Doc({ width: 2, height: 2, makeSurface: (w, h) => new RasterSurface(w, h), history });
  const l = d.addLayer({ name: 'A' });
  const g = d.newLayer({ name: 'G', surface: new RasterSurface(2, 2), group: true, blend: PASS });
  d.layers.push(g);
  l.mask = new RasterSurface(2, 2);
  history.clear();
  d.setBlend(l.id, 'hard-light');
  assert.equal(l.blend, 'hard-light');
  d.setMaskOn(l.id, false);
  assert.equal(l.maskOn, false);
  d.setBlend(l.id, 'hard-light'); // no change, no step
  history.undo();
  assert.equal(l.maskOn, true);
  history.undo();
  assert.equal(l.blend, 'source-over');
  history.redo();
  assert.equal(l.blend, 'hard-light');
  assert.throws(() => d.setBlend(l.id, PASS), EditError);  // pass-through is for groups
  d.setBlend(g.id, 'multiply');
  d.setBlend(g.id, PASS);
  assert.equal(g.blend, PASS);
  assert.throws(() => d.setBlend(l.id, 'plus-lighter'), EditError);
  const bare = d.addLayer({ name: 'B' });
  assert.throws(() => d.setMaskOn(bare.id, false), /no mask/);
});

test('a project keeps each layer\'s settings and the names of its files, which open it again', () => {
  const layers = [
    { id: 'a', name: 'Shadow', blend: 'multiply', visible: true, opacity: 0.5, parent: 'g', meta: { i: 0, p: 2 }, maskOn: false },
    { id: 'g', name: 'Group', blend: 'screen', visible: false, opacity: 1, group: true, closed: true, parent: null, meta: {} },
    { id: 'n', name: 'New', blend: 'overlay', visible: true, opacity: 0.25, parent: null, meta: null },
  ];
  const indexOf = (id) => layers.findIndex((l) => l.id === id);
  const entries = layers.map((l, i) => projectEntry(l, i, indexOf, l.id === 'a'));
  assert.deepEqual(entries, [
    { name: T('{"i":0,"p":1}', 'Shadow'), visible: true, opacity: 0.5, blend: 'multiply', maskOn: false, file: 'layer0.png', mask: 'mask0.png' },
    { name: T('{"b":"screen","g":1,"i":1,"x":1}', 'Group'), visible: false, opacity: 1, blend: 'source-over', file: 'layer1.png' },
    { name: 'New', visible: true, opacity: 0.25, blend: 'overlay', file: 'layer2.png' },
  ]);
  const m = projectManifest(entries, 8, 4);
  assert.deepEqual([m.v, m.w, m.h, m.layers.length], [1, 8, 4, 3]);
  // what the project folder gives back opens as the same layers
  const back = layersFromManifest(JSON.parse(JSON.stringify(m)));
  assert.deepEqual(back.map((l) => [l.key, l.name, l.blend, l.visible, l.opacity, l.group, l.closed, l.parent, l.mask, l.maskOn]), [
    [0, 'Shadow', 'multiply', true, 0.5, false, false, 1, 'mask0.png', false],
    [1, 'Group', 'screen', false, 1, true, true, null, null, true],
    [2, 'New', 'overlay', true, 0.25, false, false, null, null, true],
  ]);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { menuTree, parseKey, matches, commandFor, COMMANDS, TOOLS, shortcutList } from '../../js/commands.js';

const key = (k, m = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...m });

function items(tree, out = []) {
  for (const e of tree) { if (e.sub) items(e.sub, out); else if (!e.sep) out.push(e); }
  return out;
}

test('the menu tree names known commands with key descriptions the native menu can use', () => {
  const tree = menuTree({ open: true, canUndo: true, canRedo: false, layers: 2, canMerge: true, hasSelection: false, tool: 'brush', recent: [{ path: '/a/b.png', name: 'b.png' }] });
  const all = items(tree);
  const ids = all.map((e) => e.id);
  assert.equal(new Set(ids).size, ids.length);
  for (const e of all) {
    assert.ok(e.id.startsWith('tool:') || e.id.startsWith('recent:') || e.id in COMMANDS, e.id);
    if (e.key) { const k = parseKey(e.key); assert.ok(k.cmd || k.ctrl, `${e.id} needs Command or Control`); }
  }
  const byId = Object.fromEntries(all.map((e) => [e.id, e]));
  assert.equal(byId.undo.en, true);
  assert.equal(byId.redo.en, false);
  assert.equal(byId['tool:brush'].on, true);
  assert.equal(byId['recent:0'].label, 'b.png');
  assert.deepEqual(tree.map((m) => m.label), ['File', 'Edit', 'Select', 'Layer', 'Image', 'Tools', 'Draw', 'View', 'Help']);
  const closed = items(menuTree({ open: false }));
  assert.equal(closed.find((e) => e.id === 'save.png').en, false);
  assert.equal(closed.find((e) => e.id === 'recent.clear').en, false);
});

test('keys map to commands; plain letters choose tools only outside text fields', () => {
  const cases = [
    [key('z', { ctrlKey: true }), false, 'undo'],
    [key('Z', { metaKey: true, shiftKey: true }), false, 'redo'],
    [key('z', { ctrlKey: true }), true, null],          // the text field undoes its own typing
    [key('s', { ctrlKey: true }), true, 'save.png'],
    [key('b'), false, 'tool:brush'],
    [key('b'), true, null],
    [key('B', { shiftKey: true }), false, null],
    [key('+', { ctrlKey: true, shiftKey: true }), false, 'view.in'],
    [key('=', { ctrlKey: true }), false, 'view.in'],
    [key('-', { ctrlKey: true }), false, 'view.out'],
    [key('[', { ctrlKey: true }), false, 'layer.down'],
    [key('['), false, 'brush.smaller'],
    [key('Escape'), false, 'escape'],
    [key('Delete'), false, 'selection.clear'],
    [key('Enter', { ctrlKey: true }), false, 'gen.draw'],
    [key('q'), false, null],
    [key('z', { ctrlKey: true, altKey: true }), false, null],
  ];
  for (const [e, inText, want] of cases) assert.equal(commandFor(e, inText), want, `${JSON.stringify(e)} ${inText}`);
  assert.equal(matches('cmd+shift+i', key('I', { ctrlKey: true, shiftKey: true })), true);
  assert.equal(matches('cmd+i', key('i', { ctrlKey: true, shiftKey: true })), false);
  assert.equal(parseKey(''), null);
});

test('the shortcuts list names every tool', () => {
  const list = shortcutList();
  for (const t of TOOLS) assert.ok(list.some(([what, k]) => what === t.label && k === t.key.toUpperCase()));
});

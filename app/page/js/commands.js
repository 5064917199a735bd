// The editor's commands: the menu tree sent with "menu.set", key descriptions and the keyboard map.
import { localWords } from './words.js';

export const TOOLS = [
  { id: 'move', label: 'Move', key: 'v' },
  { id: 'transform', label: 'Transform', key: 't' },
  { id: 'brush', label: 'Brush', key: 'b' },
  { id: 'eraser', label: 'Eraser', key: 'e' },
  { id: 'rect', label: 'Rectangle Select', key: 'm' },
  { id: 'ellipse', label: 'Ellipse Select', key: 'o' },
  { id: 'lasso', label: 'Lasso Select', key: 'l' },
  { id: 'text', label: 'Text', key: 'y' },
  { id: 'hand', label: 'Hand', key: 'h' },
];

// Commands with their menu key descriptions ("cmd" is Command on a Mac, Control elsewhere).
export const COMMANDS = {
  open: { label: 'Open…', key: 'cmd+o' },
  'open.layer': { label: 'Add Pictures as Layers…', key: 'cmd+shift+o' },
  'file.folder': { label: 'Open Folder…' },
  'layer.fromTabs': { label: 'Add Open Pictures as Layers' },
  'save.png': { label: 'Save as PNG…', key: 'cmd+s' },
  'save.jpeg': { label: 'Export as JPEG…', key: 'cmd+shift+e' },
  'save.webp': { label: 'Export as WebP…' },
  'save.cmyk.tiff': { label: 'Export as CMYK TIFF…' },
  'save.cmyk.jpeg': { label: 'Export as CMYK JPEG…' },
  'save.psd': { label: 'Save as Photoshop Document…' },
  'save.layers': { label: 'Save as Layered TIFF…' },
  'save.tiff': { label: 'Export as TIFF…' },
  'file.reveal': { label: 'Show in Files' },
  'project.save': { label: 'Save Project', key: 'cmd+opt+s' },
  'file.duplicate': { label: 'Duplicate' },
  'file.pageSetup': { label: 'Page Setup…' },
  'file.print': { label: 'Print…', key: 'cmd+p' },
  apply: { label: 'Put the Picture Back', key: 'cmd+shift+s' },
  'recent.clear': { label: 'Clear Recent Pictures' },
  close: { label: 'Close Picture', key: 'cmd+w' },
  'window.close': { label: 'Close Window', key: 'cmd+shift+w' },
  undo: { label: 'Undo', key: 'cmd+z' },
  redo: { label: 'Redo', key: 'cmd+shift+z' },
  copy: { label: 'Copy Picture', key: 'cmd+c' },
  paste: { label: 'Paste', key: 'cmd+v' },
  'select.all': { label: 'Select All', key: 'cmd+a' },
  'select.none': { label: 'Deselect', key: 'cmd+d' },
  'select.invert': { label: 'Invert Selection', key: 'cmd+shift+i' },
  'select.subject': { label: 'Select Subject' },
  'select.people': { label: 'Select People' },
  'select.faces': { label: 'Select Faces' },
  'select.document': { label: 'Select Document' },
  'image.ocr': { label: 'Recognise Text…' },
  'image.document': { label: 'Crop to Document' },
  'image.profile': { label: 'Colour Profile…' },
  'type.characters': { label: 'Characters…' },
  'edit.retype': { label: 'Re-type the Prompt on the Latin Layout' },
  'help.connector': { label: 'Connect an Assistant…' },
  'image.straighten': { label: 'Straighten Picture' },
  'text.shapes': { label: 'Convert Text to Shapes' },
  'text.svg': { label: 'Copy Shapes as SVG' },
  'layer.new': { label: 'New Layer', key: 'cmd+shift+n' },
  'layer.delete': { label: 'Delete Layer' },
  'layer.merge': { label: 'Merge Down', key: 'cmd+e' },
  'layer.up': { label: 'Move Layer Up', key: 'cmd+]' },
  'layer.down': { label: 'Move Layer Down', key: 'cmd+[' },
  'layer.rename': { label: 'Rename Layer…' },
  'layer.group': { label: 'Group Layers', key: 'cmd+g' },
  'layer.newGroup': { label: 'New Group', key: 'cmd+opt+g' },
  'layer.ungroup': { label: 'Ungroup', key: 'cmd+shift+g' },
  'transform.apply': { label: 'Apply Transform', key: 'enter' },
  'gen.draw': { label: 'Draw', key: 'cmd+enter' },
  'gen.upscale': { label: 'Upscale Picture' },
  'gen.upscale.layer': { label: 'Upscale Layer' },
  'gen.cancel': { label: 'Cancel Drawing', key: 'cmd+.' },
  'gen.plan': { label: 'Plan the Prompt…' },
  'gen.install': { label: 'Install the Drawing Model' },
  'gen.installFrom': { label: 'Install the Drawing Model from a Folder…' },
  'gen.free': { label: 'Free the Engine’s Memory' },
  'view.in': { label: 'Zoom In', key: 'cmd+=' },
  'view.out': { label: 'Zoom Out', key: 'cmd+-' },
  'view.fit': { label: 'Fit on Screen', key: 'cmd+0' },
  'view.100': { label: 'Actual Pixels', key: 'cmd+1' },
  'help.shortcuts': { label: 'Keyboard Shortcuts', key: 'cmd+/' },
  about: { label: 'About TALVORA' },
};

const item = (id, en = true, extra = {}) => ({ id, label: COMMANDS[id].label, ...(COMMANDS[id].key && COMMANDS[id].key !== 'enter' ? { key: COMMANDS[id].key } : {}), en, ...extra });
const SEP = { sep: true };

// state: {open, canUndo, canRedo, layers, canMerge, inGroup (the active layer is a group or in one), hasSelection, tool, drawing, canApply, canReveal, canPlan, recent: [{path, name}],
//         textLayer, shapeLayer (the active layer holds text / an outline)}
export function menuTree(s) {
  const open = !!s.open;
  const recent = (s.recent || []).slice(0, 15).map((r, i) => ({ id: `recent:${i}`, label: r.name || r.path, en: true }));
  return [
    { label: 'File', sub: [
      item('open'), item('file.folder'), item('open.layer', open), item('layer.fromTabs', open),
      { label: 'Open Recent', sub: recent.length ? [...recent, SEP, item('recent.clear')] : [item('recent.clear', false)] },
      SEP, item('save.png', open), item('save.jpeg', open), item('save.webp', open), item('save.tiff', open), item('save.cmyk.tiff', open), item('save.cmyk.jpeg', open), item('save.psd', open), item('save.layers', open), item('project.save', open),
      item('file.reveal', !!s.canReveal),
      ...(s.canApply ? [item('apply', open)] : []), SEP, item('file.duplicate', open), SEP,
      item('file.pageSetup'), item('file.print', open), SEP, item('close', open), item('window.close'),
    ] },
    { label: 'Edit', sub: [
      item('undo', !!s.canUndo), item('redo', !!s.canRedo), SEP, item('copy', open), item('paste'), SEP, item('type.characters'), item('edit.retype'),
    ] },
    { label: 'Select', sub: [
      item('select.all', open), item('select.none', !!s.hasSelection), item('select.invert', open), SEP,
      item('select.subject', open), item('select.people', open), item('select.faces', open), item('select.document', open),
    ] },
    { label: 'Layer', sub: [
      item('layer.new', open), item('layer.rename', open), item('layer.delete', open && s.layers > 1), item('layer.merge', !!s.canMerge),
      SEP, item('layer.group', open), item('layer.newGroup', open), item('layer.ungroup', !!s.inGroup),
      SEP, item('layer.up', open), item('layer.down', open),
      SEP, item('text.shapes', !!s.textLayer), item('text.svg', !!s.shapeLayer), item('image.straighten', open),
    ] },
    { label: 'Image', sub: [item('image.ocr', open), item('image.document', open), SEP, item('image.profile', open)] },
    { label: 'Tools', sub: TOOLS.map((t) => ({ id: `tool:${t.id}`, label: t.label, en: open || t.id === 'hand', on: s.tool === t.id })) },
    { label: 'Draw', sub: [item('gen.draw', !s.drawing), item('gen.upscale', open && !s.drawing), item('gen.upscale.layer', open && !s.drawing), SEP, item('gen.cancel', !!s.drawing),
      ...(s.canPlan ? [item('gen.plan')] : []), SEP, item('gen.install', !s.drawing), item('gen.installFrom', !s.drawing), item('gen.free', !s.drawing)] },
    { label: 'View', sub: [item('view.in', open), item('view.out', open), item('view.fit', open), item('view.100', open)] },
    { label: 'Help', sub: [item('help.shortcuts'), item('help.connector'), item('about')] },
  ];
}

// Parses "cmd+shift+z" into {cmd, shift, opt, ctrl, key}.
export function parseKey(desc) {
  const parts = String(desc || '').toLowerCase().split('+').filter(Boolean);
  if (!parts.length) return null;
  const key = parts.pop();
  return { key, cmd: parts.includes('cmd'), shift: parts.includes('shift'), opt: parts.includes('opt'), ctrl: parts.includes('ctrl') };
}

const NAMED = { enter: 'enter', escape: 'esc', backspace: 'delete', delete: 'delete', ' ': 'space', tab: 'tab' };

export function eventKey(e) {
  const k = String(e.key || '').toLowerCase();
  return NAMED[k] || k;
}

// Does a keyboard event match a key description? Command and Control both count as "cmd".
export function matches(desc, e) {
  const d = typeof desc === 'string' ? parseKey(desc) : desc;
  if (!d) return false;
  const mod = !!(e.metaKey || e.ctrlKey);
  if (d.cmd !== mod || d.opt !== !!e.altKey) return false;
  let k = eventKey(e);
  // shifted characters of "=" and "-" arrive as "+" and "_"
  if (k === '+') k = '='; if (k === '_') k = '-';
  if (d.shift !== !!e.shiftKey && !(d.key === '=' && e.shiftKey)) return false;
  return k === d.key;
}

// The command id a key press stands for, or null. Plain letters choose tools only outside text fields.
export function commandFor(e, inText = false) {
  for (const [id, c] of Object.entries(COMMANDS)) {
    if (c.key && matches(c.key, e)) {
      if (inText && ['undo', 'redo', 'copy', 'paste', 'select.all', 'transform.apply'].includes(id)) return null;
      return id;
    }
  }
  if (inText || e.metaKey || e.ctrlKey || e.altKey) return null;
  const k = eventKey(e);
  const tool = TOOLS.find((t) => t.key === k);
  if (tool && !e.shiftKey) return `tool:${tool.id}`;
  if (k === '[') return 'brush.smaller';
  if (k === ']') return 'brush.larger';
  if (k === 'esc') return 'escape';
  if (k === 'delete') return 'selection.clear';
  return null;
}

// Lines of the shortcuts dialog, in this system's words.
export function shortcutList() {
  return writtenShortcuts().map(([what, key]) => [localWords(what), localWords(key)]);
}

function writtenShortcuts() {
  const show = (k) => k.split('+').map((p) => ({ cmd: 'Ctrl/⌘', shift: 'Shift', opt: 'Alt', enter: 'Enter' }[p] || p.toUpperCase())).join('+');
  return [
    ...TOOLS.map((t) => [t.label, t.key.toUpperCase()]),
    ['Smaller / larger brush', '[ / ]'],
    ['Pan', 'Space + drag, or the middle button'],
    ['Zoom', 'Ctrl/⌘ + wheel, or pinch'],
    ['Add to / take from a selection', 'Shift / Alt while selecting'],
    ['Erase the selected pixels', 'Delete'],
    ...Object.entries(COMMANDS).filter(([, c]) => c.key).map(([, c]) => [c.label.replace('…', ''), show(c.key)]),
  ];
}

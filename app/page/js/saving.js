// The page's side of flat saving: the "save" request for the flattened picture and what its reply tells
// the user. The native side writes exactly the bytes sent: to "path" when it is absolute, into "dir"
// (asking before it replaces a file unless "replace" is true), or through the save chooser.

export const PNG = 'image/png';
export const JPEG = 'image/jpeg';

// The flat formats: the type the save chooser offers and the extension of the default name. The page
// sends PNG (JPEG for JPEG); the native side writes the format the chosen name's extension says.
export const FLAT = {
  png: { type: PNG, ext: 'png' },
  jpeg: { type: JPEG, ext: 'jpg' },
  webp: { type: 'image/webp', ext: 'webp' },
  tiff: { type: 'image/tiff', ext: 'tif' },
};

// base: the document's name without extension; name: a file name that overrides base + extension.
export function flatSaveRequest({ data, jpeg = false, format, base = 'Picture', name, dir, path, replace } = {}) {
  const f = FLAT[format] || (jpeg ? FLAT.jpeg : FLAT.png);
  const type = f.type;
  const args = { data, type, name: typeof name === 'string' && name ? name : `${base || 'Picture'}.${f.ext}` };
  if (typeof path === 'string' && path.startsWith('/')) args.path = path;
  if (typeof dir === 'string' && dir) args.dir = dir;
  if (typeof replace === 'boolean') args.replace = replace;
  return args;
}

// What to tell the user about a saved picture; '' when the reply is not a success.
export function savedMessage(reply) {
  if (!reply || reply.ok !== true) return '';
  const where = typeof reply.full === 'string' && reply.full ? reply.full : typeof reply.path === 'string' ? reply.path : '';
  return where ? `Saved as ${where}.` : 'Saved.';
}

// The document's new name after a save: the written file's name, when the reply gives one.
export function savedName(reply, current) {
  return reply && reply.ok === true && typeof reply.path === 'string' && reply.path ? reply.path : current;
}

// Whether a flat picture keeps everything the document holds: one shown layer covering the canvas at
// full opacity, without a mask, blend mode or group, saved in a lossless format. Only then does a flat
// save count as saving the document.
export function flatKeepsAll(doc, file) {
  const ext = String(file || '').toLowerCase().split('.').pop();
  if (!['png', 'webp', 'tif', 'tiff'].includes(ext)) return false;
  if (!doc || doc.layers.length !== 1) return false;
  const l = doc.layers[0];
  return l.visible && l.opacity === 1 && !l.mask && !l.group && (l.blend || 'source-over') === 'source-over' &&
    l.x === 0 && l.y === 0 && l.surface.width === doc.width && l.surface.height === doc.height;
}

// The name the document takes after a layered save: the written file's name (from its full path).
export function layeredName(reply, current) {
  const full = reply && reply.ok === true && typeof reply.full === 'string' ? reply.full : '';
  const base = full.split('/').pop();
  return base || current;
}

// The layers a canvas-sized layered save cuts: the names of those with pixels outside the canvas.
// `outside(layer)` tells whether a layer whose box leaves the canvas shows anything out there.
export function croppedLayers(doc, outside = () => true) {
  const names = [];
  for (const l of doc.layers) {
    if (l.group) continue;
    const w = l.surface.width, h = l.surface.height;
    const leaves = l.x < 0 || l.y < 0 || l.x + w > doc.width || l.y + h > doc.height;
    if (leaves && outside(l)) names.push(l.name);
  }
  return names;
}

// What a layered save tells when it had to cut layers at the canvas edge; '' when it cut nothing.
export function croppedMessage(names) {
  if (!names.length) return '';
  const list = names.length > 3 ? `${names.slice(0, 3).map((n) => `“${n}”`).join(', ')} and ${names.length - 3} more` : names.map((n) => `“${n}”`).join(', ');
  return ` The file holds the canvas only: the parts of ${list} outside it were cut off (they stay in the document).`;
}

// The page's side of flat saving: the "save" request for the flattened picture and what its reply tells
// the user. The native side writes exactly the bytes sent: to "path" when it is absolute, into "dir"
// (asking before it replaces a file unless "replace" is true), or through the save chooser.

export const PNG = 'image/png';
export const JPEG = 'image/jpeg';

// base: the document's name without extension; name: a file name that overrides base + extension.
export function flatSaveRequest({ data, jpeg = false, base = 'Picture', name, dir, path, replace } = {}) {
  const type = jpeg ? JPEG : PNG;
  const args = { data, type, name: typeof name === 'string' && name ? name : `${base || 'Picture'}.${jpeg ? 'jpg' : 'png'}` };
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

// CMYK export: the "color.encodeCMYK" request for the flattened picture and the "save" request for the
// file the application answers.
export const CMYK_FORMATS = {
  tiff: { ext: 'tif', type: 'image/tiff' },
  jpeg: { ext: 'jpg', type: 'image/jpeg' },
};

// png: Base64 of the picture flattened on white; prefs: {cmykProfile, cmykIntent} of the settings.
export function cmykRequest(png, fmt, prefs = {}, ppi = 0) {
  const args = {
    png,
    fmt: fmt === 'jpeg' ? 'jpeg' : 'tiff',
    cmyk: typeof prefs.cmykProfile === 'string' && prefs.cmykProfile ? prefs.cmykProfile : 'generic-cmyk',
    intent: typeof prefs.cmykIntent === 'string' && prefs.cmykIntent ? prefs.cmykIntent : 'relative',
    bpc: true,
  };
  if (Number.isFinite(ppi) && ppi >= 1) args.ppi = ppi;
  if (args.fmt === 'jpeg') args.quality = 0.92;
  return args;
}

// The "save" arguments for the encoded file: its bytes, type and name, in the save folder when one is set.
export function cmykSaveArgs(reply, fmt, base, dir) {
  const f = CMYK_FORMATS[fmt === 'jpeg' ? 'jpeg' : 'tiff'];
  const args = { data: reply.data, type: f.type, name: `${base} CMYK.${f.ext}` };
  if (dir) args.dir = dir;
  return args;
}

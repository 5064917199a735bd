// Printing and duplicating from the page: the requests "file.print", "file.pageSetup", "file.printInfo"
// and "file.duplicate" send, how a picture is placed on the paper, and the layers a duplicate brings back.

const POINTS_PER_INCH = 72;

// The print settings reply as the page uses it, or null when it is not one.
export function paperOf(info) {
  if (!info || info.ok !== true) return null;
  const ib = info.ib;
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  if (!ib || ![info.w, info.h, ib.x, ib.y, ib.w, ib.h].every(num)) return null;
  return { printer: String(info.printer || ''), paper: String(info.paper || ''), w: info.w, h: info.h, area: { x: ib.x, y: ib.y, w: ib.w, h: ib.h }, landscape: info.orient === 'landscape' };
}

// How a w × h picture at `ppi` goes on the paper: at its own size when it fits the printable area, else
// fitted. The answer holds the layout options of "file.print" and the printed size in points.
export function printPlan(paper, w, h, ppi = POINTS_PER_INCH) {
  const p = Number.isFinite(ppi) && ppi >= 1 ? ppi : POINTS_PER_INCH;
  const natural = { w: (w / p) * POINTS_PER_INCH, h: (h / p) * POINTS_PER_INCH };
  if (!paper || (natural.w <= paper.area.w + 1e-9 && natural.h <= paper.area.h + 1e-9)) {
    return { options: { fit: false, ppi: p, scale: 100 }, size: natural };
  }
  const s = Math.min(paper.area.w / w, paper.area.h / h);
  return { options: { fit: true }, size: { w: w * s, h: h * s } };
}

// The arguments of "file.print" for a picture (Base64 PNG) and a plan's options.
export function printArgs(png, { name = '', printer = '', orient = '', copies = 0, ...layout } = {}) {
  const args = { png };
  if (name) args.name = String(name);
  if (printer) args.printer = String(printer);
  if (orient === 'landscape' || orient === 'portrait') args.orient = orient;
  if (Number.isInteger(copies) && copies >= 1) args.copies = copies;
  for (const k of ['fit', 'center']) if (typeof layout[k] === 'boolean') args[k] = layout[k];
  for (const k of ['ppi', 'scale', 'left', 'top']) if (Number.isFinite(layout[k])) args[k] = layout[k];
  return args;
}

// What the page says after "file.print"; '' when nothing needs saying (a cancelled panel).
export function printMessage(reply) {
  if (!reply || reply.ok !== true) return '';
  return reply.printed ? `Sent to ${reply.printer || 'the printer'}.` : '';
}

// The arguments of "file.duplicate" from the layered payload (layers bottom first, each with its PNG):
// the manifest names each layer's file, the files travel beside it.
export function duplicateArgs(payload, { name = '', srcDir = '' } = {}) {
  const files = {};
  const layers = payload.layers.map((l, i) => {
    const file = `layer-${i + 1}.png`;
    files[file] = l.png;
    const { png, ...rest } = l;
    return { ...rest, file };
  });
  const manifest = { w: payload.w, h: payload.h, layers };
  const args = { merged: payload.merged, manifest: JSON.stringify(manifest), files, name: name || `${payload.title || 'Untitled'} copy` };
  if (srcDir) args.srcDir = srcDir;
  return args;
}

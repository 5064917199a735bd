// Text recognition: the picture (or the selected part of it) goes to "type.ocr"; the lines it reads are
// shown in a dialog to copy, or to place as a text layer where the first line stood.
import { failureText } from './bridge.js';
import { el, openDialog, noteLine } from './dialogs.js';

// The recognised lines in the picture's pixels: "box" is [x, y, w, h] normalised to the part read (top-down),
// `part` that part in picture pixels.
export function linesOf(reply, part) {
  const items = Array.isArray(reply?.items) ? reply.items : [];
  return items.filter((it) => it && typeof it.text === 'string' && it.text.trim()).map((it) => {
    const b = Array.isArray(it.box) && it.box.length === 4 && it.box.every(Number.isFinite) ? it.box : [0, 0, 0, 0];
    return {
      text: it.text,
      conf: Number.isFinite(it.conf) ? it.conf : 0,
      box: { x: part.x + b[0] * part.w, y: part.y + b[1] * part.h, w: b[2] * part.w, h: b[3] * part.h },
    };
  });
}

// How far a line's ink reaches above and below its baseline, in sizes (em), from the letters it holds:
// capitals, digits and ascenders reach the cap height, other lower-case letters the x-height; descenders
// go below the baseline.
export const CAP_HEIGHT = 0.72, X_HEIGHT = 0.52, DESCENT = 0.21;
export function inkReach(text) {
  const s = String(text || '');
  const tall = /[A-Z0-9bdfhiklt!?'"()[\]{}/\\|#$%&@]/.test(s) || /[\p{Lu}\p{Lo}]/u.test(s);
  const deep = /[gjpqyQ,;()[\]{}|@]/.test(s);
  return { up: tall ? CAP_HEIGHT : X_HEIGHT, down: deep ? DESCENT : 0 };
}

// Where a text layer of the lines goes: the first line's baseline start, at the size whose ink fills the
// first line's box (its top at the box's top, its baseline where the letters read stood).
export function placement(lines) {
  const first = lines[0];
  if (!first || !(first.box.h > 0)) return null;
  const { up, down } = inkReach(first.text);
  const size = first.box.h / (up + down);
  return { origin: [Math.round(first.box.x), Math.round(first.box.y + first.box.h - down * size)], size: Math.max(6, Math.round(size)) };
}

// ctx: {bridge, needDoc, flatCanvas, encode, scaled, busy, idle, status, toast, EditError, text: {place}}
export function recognitionCommands(ctx) {
  return {
    'image.ocr': async () => {
      const d = ctx.needDoc();
      const sel = d.selection.empty ? null : d.selection.bounds(d.width, d.height);
      const part = sel || { x: 0, y: 0, w: d.width, h: d.height };
      const flat = ctx.flatCanvas('#ffffff');
      const src = sel ? ctx.scaled(flat, sel.w, sel.h, sel) : flat;
      ctx.busy(sel ? 'Reading the text of the selection…' : 'Reading the text of the picture…');
      let r;
      try { r = await ctx.bridge.send('type.ocr', { png: await ctx.encode(src) }); } finally { ctx.idle(); }
      if (!r.ok) throw new ctx.EditError(failureText(r, 'The text could not be read.'));
      const lines = linesOf(r, part);
      const langs = Array.isArray(r.langs) ? r.langs.filter((l) => typeof l === 'string') : [];
      showLines(ctx, lines, langs, !!sel);
    },
  };
}

function showLines(ctx, lines, langs, fromSelection) {
  const text = el('textarea', { id: 'ocr-text', rows: Math.min(12, Math.max(3, lines.length + 1)), value: lines.map((l) => l.text).join('\n') });
  const list = el('ol', { id: 'ocr-lines', className: 'compact' }, ...lines.map((l) => el('li', { textContent: `${l.text} (${Math.round(l.conf * 100)} %)` })));
  const note = noteLine('ocr-note');
  const where = fromSelection ? 'the selection' : 'the picture';
  const head = el('p', { id: 'ocr-summary', className: 'hint', textContent: lines.length
    ? `${lines.length} ${lines.length === 1 ? 'line' : 'lines'} read in ${where}.`
    : `No text was found in ${where}.` });
  const langLine = el('p', { id: 'ocr-langs', className: 'hint', textContent: langs.length ? `Languages read: ${langs.join(', ')}` : '' });
  const place = placement(lines);
  const { dialog } = openDialog({
    id: 'ocr-dialog', title: 'Recognised text', wide: true,
    body: [head, langLine, lines.length ? list : null, el('label', { className: 'col' }, 'Text', text), note.node],
    buttons: [
      { label: 'Copy', value: 'copy', keep: true, onClick: async () => {
        const r = await ctx.bridge.send('clipboard.text', { text: text.value });
        note.say(r.ok ? 'The text is on the clipboard.' : failureText(r, 'The text could not be copied.'), !r.ok);
      } },
      ...(place ? [{ label: 'Place as Text Layer', value: 'place', keep: true, onClick: async () => {
        try {
          await ctx.text.place(text.value, place.origin, place.size);
          dialog.close();
          ctx.status('The recognised text is a text layer now.');
        } catch (e) { note.say(e.message, true); }
      } }] : []),
      { label: 'Close', value: 'close', primary: true },
    ],
  });
}

// The character viewer: the characters the text tool's font has ("type.glyphs"), their names
// ("type.names"), a search by name ("type.search") or by the characters typed, and inserting the chosen
// characters into the text being typed.
import { failureText } from './bridge.js';
import { el, openDialog, noteLine } from './dialogs.js';

export const PAGE = 240;

// The code points of "ranges" ([[first, last], ...]) from index `from`, at most `n` of them.
export function codePointsOf(ranges, from = 0, n = PAGE) {
  const out = [];
  let skip = from;
  for (const r of Array.isArray(ranges) ? ranges : []) {
    if (!Array.isArray(r) || r.length !== 2 || !Number.isInteger(r[0]) || !Number.isInteger(r[1]) || r[1] < r[0]) continue;
    const len = r[1] - r[0] + 1;
    if (skip >= len) { skip -= len; continue; }
    for (let cp = r[0] + skip; cp <= r[1] && out.length < n; cp++) out.push(cp);
    skip = 0;
    if (out.length >= n) break;
  }
  return out;
}

export function hasCodePoint(ranges, cp) {
  return (Array.isArray(ranges) ? ranges : []).some((r) => Array.isArray(r) && cp >= r[0] && cp <= r[1]);
}

export const hex = (cp) => `U+${cp.toString(16).toUpperCase().padStart(4, '0')}`;

// What a search shows: the typed characters the font has, then the code points whose names hold every word.
export function searchResult(query, ranges, found) {
  const typed = [...new Set([...String(query)].map((c) => c.codePointAt(0)).filter((cp) => cp > 32 && hasCodePoint(ranges, cp)))];
  const named = (Array.isArray(found) ? found : []).filter((cp) => Number.isInteger(cp) && !typed.includes(cp));
  return [...typed, ...named];
}

// The font description the type commands take, from the text tool's settings.
export function fontArgs(s) {
  const a = { font: s.family };
  if (s.style) Object.assign(a, { ps: s.style.ps, weight: s.style.weight, italic: s.style.italic, stretch: s.style.stretch });
  return a;
}

// ctx: {bridge, text: {prepare, settings, insert}, status, EditError}
export function glyphCommands(ctx) {
  return {
    'type.characters': async () => {
      await ctx.text.prepare();
      const font = fontArgs(ctx.text.settings());
      const g = await ctx.bridge.send('type.glyphs', font);
      if (!g.ok) throw new ctx.EditError(failureText(g, 'The characters of the font could not be read.'));
      showViewer(ctx, font, g);
    },
  };
}

function showViewer(ctx, font, g) {
  const grid = el('div', { id: 'glyph-grid', className: 'glyph-grid' });
  grid.style.fontFamily = `"${font.font}", sans-serif`;
  const info = el('p', { id: 'glyph-info', className: 'hint' });
  const chosen = el('input', { id: 'glyph-chosen', type: 'text', value: '' });
  const search = el('input', { id: 'glyph-search', type: 'search', placeholder: 'Name or characters' });
  const note = noteLine('glyph-note');
  const count = Number.isInteger(g.count) ? g.count : codePointsOf(g.ranges, 0, Infinity).length;
  const head = el('p', { id: 'glyph-count', className: 'hint', textContent: `${font.font}${g.ps ? ` (${g.ps})` : ''}: ${count} characters` });
  const more = el('button', { id: 'glyph-more', type: 'button', textContent: 'More' });
  let shown = 0;

  async function names(cps) {
    const r = await ctx.bridge.send('type.names', { cps });
    return r.ok && Array.isArray(r.names) ? r.names : [];
  }
  // Every fill and search has its number: an answer that comes after a newer request is dropped, and
  // the grid is cleared only when the answer it shows is there, so no earlier result stays beside it.
  let latest = 0;
  async function fill(cps, append, mine = ++latest) {
    const n = await names(cps);
    if (mine !== latest) return false;
    if (!append) grid.textContent = '';
    cps.forEach((cp, i) => {
      const b = el('button', { type: 'button', className: 'glyph', textContent: String.fromCodePoint(cp), title: `${hex(cp)} ${n[i] || ''}`.trim(), dataset: { cp: String(cp) } });
      b.onclick = () => {
        info.textContent = `${hex(cp)} ${n[i] || ''}`.trim();
        chosen.value += String.fromCodePoint(cp);
      };
      grid.append(b);
    });
    return true;
  }
  async function page(fresh = false) {
    if (fresh) shown = 0;
    const from = shown;
    const cps = codePointsOf(g.ranges, from, PAGE);
    if (!(await fill(cps, from > 0))) return;
    shown = from + cps.length;
    more.hidden = shown >= count;
  }
  more.onclick = () => page().catch((e) => note.say(e.message, true));
  search.addEventListener('input', async () => {
    const q = search.value.trim();
    if (!q) { await page(true); note.say(''); return; }
    const mine = ++latest;
    const r = await ctx.bridge.send('type.search', { q, ...font });
    if (mine !== latest) return;
    if (!r.ok) { note.say(failureText(r, 'The search did not work.'), true); return; }
    const cps = searchResult(q, g.ranges, r.cps);
    if (!(await fill(cps, false, mine))) return;
    more.hidden = true;
    note.say(cps.length ? '' : `No character of this font is called “${q}”.`);
  });

  const { dialog } = openDialog({
    id: 'glyph-dialog', title: 'Characters', wide: true,
    body: [head, el('label', { className: 'row' }, 'Find ', search), grid, more, info, el('label', { className: 'row' }, 'Chosen ', chosen), note.node],
    buttons: [
      { label: 'Insert', value: 'insert', primary: true, keep: true, onClick: async () => {
        const s = chosen.value;
        if (!s) { note.say('Choose characters first.', true); return; }
        if (ctx.text.insert(s)) { document.getElementById('glyph-dialog')?.close(); ctx.status(`Inserted ${s}.`); return; }
        const r = await ctx.bridge.send('clipboard.text', { text: s });
        note.say(r.ok ? 'No text is being typed: the characters are on the clipboard. Click with the text tool and paste them.'
          : failureText(r, 'The characters could not be copied.'), !r.ok);
      } },
      { label: 'Close', value: 'close' },
    ],
  });
  // Escape closes the viewer, also from the search field (whose own Escape would only clear it).
  dialog.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    dialog.close();
  });
  page().catch((e) => note.say(e.message, true));
}

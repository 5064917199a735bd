// Texts in this system's words. The application's scheme serves its table of replacements beside the
// page ("platform-words.json": pairs of [written, shown]); elsewhere, as in a plain browser, texts stay
// as written.
let pairs = [];

const WORD = '[A-Za-z0-9]';
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A written text that begins or ends with a letter or digit matches whole words only, as natively.
function pattern(written) {
  const start = new RegExp(WORD).test(written[0]) ? `(?<!${WORD})` : '';
  const end = new RegExp(WORD).test(written[written.length - 1]) ? `(?!${WORD})` : '';
  return new RegExp(start + escape(written) + end, 'g');
}

export function setWords(table) {
  pairs = (Array.isArray(table) ? table : [])
    .filter((p) => Array.isArray(p) && typeof p[0] === 'string' && p[0] && typeof p[1] === 'string')
    .map(([written, shown]) => [pattern(written), shown]);
}

export function localWords(text) {
  let t = String(text);
  for (const [written, shown] of pairs) t = t.replace(written, () => shown);
  return t;
}

// Loads the table and puts the page's fixed texts (titles and text) into these words.
export async function loadWords(root = document.body) {
  if (location.protocol !== 'drelm:') return;
  try {
    const r = await fetch('platform-words.json');
    if (!r.ok) return;
    setWords(await r.json());
  } catch {
    return;
  }
  if (!pairs.length || !root) return;
  for (const el of root.querySelectorAll('[title]')) el.title = localWords(el.title);
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const t = localWords(n.nodeValue);
    if (t !== n.nodeValue) n.nodeValue = t;
  }
}

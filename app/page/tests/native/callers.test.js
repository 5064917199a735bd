// Every command the application answers a page (its built-in commands and its feature tables, as the
// program wires them: `TALVORA --list-commands`) is sent by the page's code, or is listed below with the
// way it is reached instead. A command added natively without a caller fails here, and so does a listed
// command the page sends after all or the application no longer answers.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const jsDir = path.resolve(here, '../../js');
const program = process.env.TALVORA_PROGRAM || '';

// Commands the page does not send, by how they are reached. "native": the application's own menus, keys,
// sheets or windows send them (or the application calls them itself); "dev": development builds only;
// "none": no picture-editor user needs them on this system, for the reason given.
export const NOT_SENT = {
  'tab.cycle': 'native: Window › Next Picture and Previous Picture (Ctrl+`) of the application’s own menu',
  'window.fullscreen': 'native: View › Enter Full Screen (Ctrl+Super+F) of the application’s own menu; the page hears it through Yusk.screenSync',
  'ai.prepare': 'none: the page fills a selection with the drawing engine ("gen.run" inpaint); the separate inpainting model these five manage is not used by it',
  'ai.has': 'none: as "ai.prepare"',
  'ai.download': 'none: as "ai.prepare"',
  'ai.cancel': 'none: as "ai.prepare"',
  'ai.where': 'none: as "ai.prepare"',
  'vision.pose': 'none: no body-pose model is shipped on Linux, so the answer is always empty; left out of the menus',
  'classify': 'none: no picture-label model on Linux (empty labels); left out of the menus',
  'anatomy': 'none: no hand or body model on Linux (no hands found); left out of the menus',
  'color.icc': 'none: the page never needs a profile’s bytes; conversions, TIFF and CMYK files take profile ids and the application embeds the profile itself',
  'nb.clip': 'none: the cloud drawings take their picture from the canvas and pasting goes through "paste"',
  'nb.spend': 'sent by the cloud panel under its other name, "nb.others" (the same command)',
  'job.clear': 'native: closing a picture (the close commands and the window) forgets its job itself',
  'aix.devkey': 'dev: development builds only, a test key in memory',
  'bfl.devkey': 'dev: development builds only, a test key in memory',
  'file.devSheet': 'dev: development builds only, the tests’ probe of the window’s sheet',
};

// The code with its comments blanked; strings, template texts and regular expressions are kept whole.
export function withoutComments(src) {
  let out = '', i = 0;
  const n = src.length;
  const lastCode = () => { for (let k = out.length - 1; k >= 0; k--) if (!/\s/.test(out[k])) return out[k]; return ''; };
  while (i < n) {
    const c = src[i], d = src[i + 1];
    if (c === '/' && d === '/') { while (i < n && src[i] !== '\n') i++; continue; }
    if (c === '/' && d === '*') { const end = src.indexOf('*/', i + 2); i = end < 0 ? n : end + 2; out += ' '; continue; }
    if (c === "'" || c === '"' || c === '`' || (c === '/' && /^$|[(,=:[!&|?{};+\-*%<>~^]/.test(lastCode()))) {
      let j = i + 1, inClass = false;
      while (j < n) {
        if (src[j] === '\\') { j += 2; continue; }
        if (c === '/' && src[j] === '[') inClass = true;
        else if (c === '/' && src[j] === ']') inClass = false;
        else if (src[j] === c && !inClass) break;
        else if (c !== '`' && src[j] === '\n') break;
        j++;
      }
      out += src.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    out += c;
    i++;
  }
  return out;
}

// The literal names in the page's code that stand for requests: every quoted name except object keys and
// the page's own command ids (menu items, `run`, `menuInvoke`).
export function sentNames(source, known) {
  const code = withoutComments(source);
  const out = new Set();
  const literal = /(['"])([a-z][A-Za-z0-9.]*)\1/g;
  for (let m; (m = literal.exec(code));) {
    const name = m[2];
    if (!known.has(name)) continue;
    const before = code.slice(Math.max(0, m.index - 24), m.index), after = code.slice(m.index + m[0].length, m.index + m[0].length + 12);
    if (/^\s*:/.test(after) && /(^|[{,\n])\s*$/.test(before)) continue; // an object key
    if (/(\bitem|\brun|\bcommandFor|\bid:)\s*\(?\s*$/.test(before)) continue; // the page's own command ids
    out.add(name);
  }
  return out;
}

function pageSends(known) {
  const all = new Set();
  for (const f of fs.readdirSync(jsDir).filter((n) => n.endsWith('.js'))) {
    for (const n of sentNames(fs.readFileSync(path.join(jsDir, f), 'utf8'), known)) all.add(n);
  }
  return all;
}

test('the scan finds sent names and leaves out keys, menu ids and comments', () => {
  const known = new Set(['file.read', 'gen.run', 'nb.status', 'copy', 'open', 'close', 'sync.pull']);
  const src = [
    "const r = await bridge.send('file.read', { path });",
    "  const req = { cmd: 'gen.run', id };",
    "  google: { status: 'nb.status' },",
    "  'copy': async () => {},",
    "  item('open'), run('close')",
    "// bridge.send('sync.pull') is not sent here",
    "x = 1; // nor 'sync.pull' here",
    "/* nor 'sync.pull'",
    "   here */ const re = /[\"']$/, url = 'http://x/';",
  ].join('\n');
  assert.deepEqual([...sentNames(src, known)].sort(), ['file.read', 'gen.run', 'nb.status']);
});

test('every command the application answers has a caller in the page or a listed way in', { skip: !program && 'TALVORA_PROGRAM is not set (ctest sets it)' }, () => {
  const listing = JSON.parse(execFileSync(program, ['--list-commands'], { encoding: 'utf8', env: { ...process.env, TALVORA_LOG: '' }, timeout: 60000 }).trim().split('\n').at(-1));
  const dev = new Set(listing.builtin.filter((b) => b.dev).map((b) => b.name));
  const answered = new Set([...listing.builtin.map((b) => b.name), ...listing.tables]);
  assert.ok(answered.size > 100, `the program listed ${answered.size} commands`);
  const sent = pageSends(answered);
  const missing = [...answered].filter((n) => !sent.has(n) && !NOT_SENT[n] && !dev.has(n)).sort();
  assert.deepEqual(missing, [], 'answered natively, sent by no page code and not listed');
  const sentAfterAll = Object.keys(NOT_SENT).filter((n) => sent.has(n)).sort();
  assert.deepEqual(sentAfterAll, [], 'listed as not sent, but the page sends them');
  const gone = Object.keys(NOT_SENT).filter((n) => !answered.has(n)).sort();
  assert.deepEqual(gone, [], 'listed, but the application does not answer them');
  for (const [n, why] of Object.entries(NOT_SENT)) assert.match(why, /^(native|dev|none|sent by)\b.{10,}/, n);
});

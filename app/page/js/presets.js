// Drawing presets: the draw panel's settings saved under a name, applied, renamed and deleted; kept in the
// "presets" library ("lib.load", "lib.save") and synced with the other computers and windows through
// "sync.push" and "sync.pull". A snapshot holds every preset and every deletion with its time; merging
// keeps, for each name, whatever happened to it last.
import { failureText } from './bridge.js';
import { el, openDialog, noteLine } from './dialogs.js';

export const LIBRARY = 'presets';
export const SNAPSHOT_APP = 'Ossel Brume'; // what the removable disk's copies are recognised by
export const FIELDS = ['prompt', 'negative', 'engine', 'sampler', 'scheduler', 'steps', 'cfg', 'w', 'h', 'seedMode', 'seed', 'strength'];

// A preset of the panel's settings ({prompt, ..., seed: 'random' or a number text, strength 0–1}).
export function presetOf(name, panel, t) {
  const p = { name, t };
  for (const k of FIELDS) if (k !== 'seedMode' && panel[k] != null) p[k] = panel[k];
  p.seedMode = panel.seed === 'random' ? 'random' : 'fixed';
  if (p.seedMode === 'random') delete p.seed;
  return p;
}

// What a list may hold: presets whose fields are texts or numbers of bounded length, at most MAX_PRESETS of
// them and MAX_DELETED deletions; the rest of a list is passed over unread. The local library never holds
// more (a merge keeps this computer's presets first, then the latest of the others).
export const MAX_PRESETS = 300;
export const MAX_DELETED = 1000;
export const MAX_NAME = 200;
export const MAX_PROMPT = 4000; // prompt and negative prompt, in characters
export const MAX_FIELD = 200;   // every other field

const PROMPTS = new Set(['prompt', 'negative']);

// The preset with only its known fields, or null when a field breaks the bounds.
function cleanPreset(p) {
  if (!p || typeof p !== 'object' || Array.isArray(p)) return null;
  if (typeof p.name !== 'string' || !p.name.trim() || p.name.length > MAX_NAME || !Number.isFinite(p.t)) return null;
  const out = { name: p.name, t: p.t };
  for (const k of FIELDS) {
    const v = p[k];
    if (v == null) continue;
    if (typeof v === 'number' ? !Number.isFinite(v) : typeof v !== 'string' || v.length > (PROMPTS.has(k) ? MAX_PROMPT : MAX_FIELD)) return null;
    out[k] = v;
  }
  return out;
}

// The list kept by name: {presets: [...], deleted: [{name, t}]} from a library or snapshot text. `tally`
// (optional) counts in `passed` the presets and deletions left out.
export function parseList(text, tally = null) {
  let v = null;
  try { v = JSON.parse(text); } catch { return { presets: [], deleted: [] }; }
  if (Array.isArray(v)) v = { presets: v };
  const note = (n) => { if (tally && n > 0) tally.passed = (tally.passed || 0) + n; };
  const take = (items, max, clean) => {
    if (!Array.isArray(items)) return [];
    const out = [];
    for (const x of items.slice(0, max)) { const c = clean(x); if (c) out.push(c); }
    note(items.length - out.length);
    return out;
  };
  const deletion = (d) => (d && typeof d === 'object' && typeof d.name === 'string' && d.name.trim() && d.name.length <= MAX_NAME && Number.isFinite(d.t) ? { name: d.name, t: d.t } : null);
  return { presets: take(v?.presets, MAX_PRESETS, cleanPreset), deleted: take(v?.deleted, MAX_DELETED, deletion) };
}

// The list within MAX_PRESETS and MAX_DELETED: the presets named in `first` are kept before the others, the
// others and the deletions latest first. `tally.over` counts what is left out.
export function bounded(list, first = new Set(), tally = null) {
  if (list.presets.length <= MAX_PRESETS && list.deleted.length <= MAX_DELETED) return list;
  const rank = (a, b) => (first.has(b.name) - first.has(a.name)) || (b.t - a.t);
  const presets = [...list.presets].sort(rank).slice(0, MAX_PRESETS);
  const deleted = [...list.deleted].sort((a, b) => b.t - a.t).slice(0, MAX_DELETED);
  if (tally) tally.over = (tally.over || 0) + list.presets.length - presets.length;
  const byName = (a, b) => a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' });
  return { presets: presets.sort(byName), deleted: deleted.sort(byName) };
}

// Merges lists: per name the latest event wins (a saved preset, or its deletion); ties keep the first.
export function merge(...lists) {
  const last = new Map();
  for (const l of lists) {
    for (const p of l.presets) { const was = last.get(p.name); if (!was || p.t > was.t) last.set(p.name, { t: p.t, preset: p }); }
    for (const d of l.deleted) { const was = last.get(d.name); if (!was || d.t > was.t) last.set(d.name, { t: d.t, preset: null }); }
  }
  const presets = [], deleted = [];
  for (const [name, e] of last) { if (e.preset) presets.push(e.preset); else deleted.push({ name, t: e.t }); }
  const byName = (a, b) => a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' });
  presets.sort(byName);
  deleted.sort(byName);
  return { presets, deleted };
}

export const snapshotText = (list) => JSON.stringify({ app: SNAPSHOT_APP, v: 1, presets: list.presets, deleted: list.deleted });

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The places a reply names as not set up on this computer ("usb", "onedrive"): they are not failures.
const absentOf = (r) => new Set(Array.isArray(r?.absent) ? r.absent : []);

// What the sync line says of a push or pull reply, in the native side's words. A place that is not set
// up is not mentioned; a push that reached no shared place because none is set up says where it went.
export function syncLine(r) {
  if (!r || typeof r !== 'object') return '';
  if (r.ok !== true && typeof r.msg === 'string' && r.msg) return r.msg;
  const absent = absentOf(r);
  const part = (label, key) => { const s = r[key]; return typeof s === 'string' && s && !absent.has(key) ? `${label}: ${s === 'ok' ? 'in step' : s}` : ''; };
  const parts = [part('USB', 'usb'), part('OneDrive', 'onedrive')].filter(Boolean);
  if (r.usbPending && !absent.has('usb')) parts.push('the USB gets these presets when it is plugged in again');
  if (typeof r.local === 'string' && r.local) parts.push(`this computer’s copy: ${r.local}`);
  if (typeof r.refused === 'string' && r.refused) parts.push(`not read: ${r.refused}`);
  if (!parts.length && 'changed' in r && absent.size) return 'Saved on this computer.';
  return parts.join('; ');
}

// What a pull left out of the merge, in words for the sync line ('' when nothing).
export function passedLine(tally) {
  const parts = [];
  const n = (k, one, many) => `${k} ${k === 1 ? one : many}`;
  if (tally.passed) parts.push(`${n(tally.passed, 'preset or deletion', 'presets or deletions')} of the other computers left out (damaged or past the limits)`);
  if (tally.over) parts.push(`${n(tally.over, 'preset', 'presets')} left out: a library keeps at most ${MAX_PRESETS}`);
  return parts.join('; ');
}

// Whether the sync line tells of a failure: a place that is set up and was not reached, or this computer's copy.
export function syncTrouble(r) {
  if (!r || typeof r !== 'object') return false;
  if (r.ok !== true && typeof r.msg === 'string' && r.msg) return true;
  const absent = absentOf(r);
  const failed = (key) => typeof r[key] === 'string' && r[key] && r[key] !== 'ok' && !absent.has(key);
  return failed('usb') || failed('onedrive') || (typeof r.local === 'string' && !!r.local);
}

// ctx: {bridge, readPanel, writePanel(preset), status, fail, EditError, now()}
export function presetsPanel(ctx, doc = document) {
  const select = el('select', { id: 'g-preset', title: 'Apply a saved preset' }, el('option', { value: '', textContent: 'Presets…' }));
  const line = el('p', { id: 'g-preset-sync', className: 'hint', hidden: true });
  const row = el('span', { id: 'g-presets', className: 'tools' }, select,
    el('button', { id: 'g-preset-save', type: 'button', textContent: 'Save…', title: 'Save the settings as a preset' }),
    el('button', { id: 'g-preset-rename', type: 'button', textContent: '✎', title: 'Rename the preset' }),
    el('button', { id: 'g-preset-delete', type: 'button', textContent: '×', title: 'Delete the preset' }));
  const header = doc.getElementById('draw-panel').querySelector('header');
  header.append(row);
  header.after(line);
  const say = (r) => { line.textContent = syncLine(r); line.hidden = !line.textContent; line.classList.toggle('error', syncTrouble(r)); };
  let list = { presets: [], deleted: [] };
  const clock = ctx.now || (() => Date.now());
  let lastT = 0;
  const now = () => { lastT = Math.max(lastT + 1, clock(), ...list.presets.map((p) => p.t + 1), ...list.deleted.map((d) => d.t + 1)); return lastT; };

  function show() {
    const keep = select.value;
    select.replaceChildren(el('option', { value: '', textContent: 'Presets…', title: list.presets.length ? '' : 'Save the settings as a preset first' }),
      ...list.presets.map((p) => el('option', { value: p.name, textContent: p.name })));
    select.value = list.presets.some((p) => p.name === keep) ? keep : '';
    for (const id of ['g-preset-rename', 'g-preset-delete']) doc.getElementById(id).disabled = !select.value;
  }

  async function keep(changed) {
    const w = await ctx.bridge.send('lib.save', { name: LIBRARY, json: JSON.stringify(list) });
    if (!w.ok) ctx.fail(failureText(w, 'The presets could not be kept.'));
    if (!changed) return;
    say(await ctx.bridge.send('sync.push', { json: snapshotText(list) }));
  }

  // Reads the kept presets and every snapshot the shared places hold, and keeps the merge.
  async function refresh() {
    const l = await ctx.bridge.send('lib.load', { name: LIBRARY });
    const mine = l.ok && typeof l.json === 'string' && l.json ? parseList(l.json) : { presets: [], deleted: [] };
    const r = await ctx.bridge.send('sync.pull', {});
    const tally = {};
    const files = r.ok || Array.isArray(r.files) ? (r.files || []).filter((f) => f && typeof f.json === 'string') : [];
    const theirs = files.map((f) => parseList(f.json, f.via === 'this Mac' ? null : tally));
    const here = new Set([...mine.presets, ...list.presets].map((p) => p.name));
    const merged = bounded(merge(mine, list, ...theirs), here, tally);
    const was = list;
    list = merged;
    show();
    // reading says nothing while neither shared place is set up; a push always tells how it went
    if (r.ok === true) {
      say(r);
      const more = passedLine(tally);
      if (more) { line.textContent = [line.textContent, more].filter(Boolean).join('; '); line.hidden = false; }
    } else { line.textContent = ''; line.hidden = true; }
    if (!same(merged, mine)) await keep(false);
    return !same(was, merged);
  }

  async function askName(title, value) {
    const input = el('input', { id: 'preset-name', type: 'text', maxLength: 60, value });
    const note = noteLine('preset-note');
    let name = '';
    const { dialog, closed } = openDialog({
      id: 'preset-dialog', title, body: [el('label', { className: 'col' }, 'Name', input), note.node],
      buttons: [{ label: 'Cancel', value: 'cancel' }, { label: 'Save', value: 'ok', primary: true, keep: true, onClick: () => {
        name = input.value.trim();
        if (!name) { note.say('Give the preset a name.', true); return; }
        dialog.returnValue = 'ok'; dialog.close();
      } }],
    });
    input.focus();
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); dialog.querySelector('button[data-value="ok"]').click(); } e.stopPropagation(); });
    return (await closed) === 'ok' ? name : '';
  }

  const full = (name) => list.presets.length >= MAX_PRESETS && !list.presets.some((x) => x.name === name);
  const put = (p) => { list = merge(list, { presets: [p], deleted: [] }); };
  const drop = (name, t) => { list = merge(list, { presets: [], deleted: [{ name, t }] }); };

  select.addEventListener('change', () => {
    const p = list.presets.find((x) => x.name === select.value);
    for (const id of ['g-preset-rename', 'g-preset-delete']) doc.getElementById(id).disabled = !p;
    if (!p) return;
    ctx.writePanel(p);
    ctx.status(`Preset “${p.name}” applied.`);
  });
  doc.getElementById('g-preset-save').onclick = async () => {
    const name = await askName('Save preset', select.value || '');
    if (!name) return;
    if (full(name)) { ctx.fail(`At most ${MAX_PRESETS} presets are kept; delete one first.`); return; }
    put(presetOf(name, ctx.readPanel(), now()));
    show(); select.value = name; show();
    await keep(true);
    ctx.status(`Preset “${name}” saved.`);
  };
  doc.getElementById('g-preset-rename').onclick = async () => {
    const old = list.presets.find((x) => x.name === select.value);
    if (!old) return;
    const name = await askName('Rename preset', old.name);
    if (!name || name === old.name) return;
    const t = now();
    drop(old.name, t);
    put({ ...old, name, t });
    show(); select.value = name; show();
    await keep(true);
    ctx.status(`Preset “${old.name}” is now “${name}”.`);
  };
  doc.getElementById('g-preset-delete').onclick = async () => {
    const name = select.value;
    if (!name) return;
    drop(name, now());
    show();
    await keep(true);
    ctx.status(`Preset “${name}” deleted.`);
  };
  show();
  return { refresh, get list() { return list; } };
}

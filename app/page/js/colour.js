// Colour profiles: the profile list ("color.profiles"), converting every layer to a chosen profile or
// proofing the picture in it ("color.convert" with the rendering intent and black-point compensation),
// and the document's profile, which a conversion or an assignment sets; a CMYK profile converted or proofed
// in becomes the document's CMYK export target (`cmyk`: {id, intent}).
import { failureText } from './bridge.js';
import { bytesToBase64, base64ToBytes } from './b64.js';
import { el, openDialog, noteLine } from './dialogs.js';

export const BUILT_IN = [
  { id: 'srgb', name: 'sRGB', space: 'RGB' },
  { id: 'p3', name: 'Display P3', space: 'RGB' },
  { id: 'adobergb', name: 'Adobe RGB (1998)', space: 'RGB' },
  { id: 'applergb', name: 'Generic RGB', space: 'RGB' },
  { id: 'generic-cmyk', name: 'Generic CMYK', space: 'CMYK' },
  { id: 'gray', name: 'Grey (gamma 2.2)', space: 'GRAY' },
];
export const INTENTS = [
  { id: 'perceptual', name: 'Perceptual' },
  { id: 'relative', name: 'Relative colorimetric' },
  { id: 'saturation', name: 'Saturation' },
  { id: 'absolute', name: 'Absolute colorimetric' },
];

// The profiles to offer: the built-in ones, then the installed ones the native side lists.
export function profileChoices(reply) {
  const listed = Array.isArray(reply?.profiles) ? reply.profiles.filter((p) => p && typeof p.id === 'string' && typeof p.name === 'string') : [];
  return [...BUILT_IN, ...listed.map((p) => ({ id: p.id, name: p.name, space: String(p.space || '').trim() }))];
}

export const profileName = (choices, id) => choices.find((p) => p.id === id)?.name || id;

// The "color.convert" arguments for RGBA bytes of a w × h surface. A picture stays RGB in the page, so a
// CMYK or grey target is reached there and back into the document's profile.
export function convertArgs({ w, h, rgba, from, to, space, intent, bpc, proof = false }) {
  const args = { w, h, pixels: bytesToBase64(rgba), depth: 'u8', ch: 4, from: from || 'srgb', to, intent, bpc: !!bpc };
  if (proof || space === 'CMYK' || space === 'GRAY') Object.assign(args, { back: from || 'srgb', backIntent: 'relative', backBpc: !!bpc });
  return args;
}

// RGBA bytes from the reply's samples ("ch" 4, 3 or 1), the alpha taken from the pixels sent.
export function rgbaOf(reply, sent) {
  const c = reply.ch, px = base64ToBytes(String(reply.pixels || ''));
  const n = sent.length / 4;
  if (![1, 3, 4].includes(c) || px.length < n * c) throw new Error('The converted pixels arrived incomplete.');
  const out = new Uint8ClampedArray(sent.length);
  for (let i = 0; i < n; i++) {
    for (let k = 0; k < 3; k++) out[i * 4 + k] = px[i * c + (c === 1 ? 0 : k)];
    out[i * 4 + 3] = c === 4 ? px[i * 4 + 3] : sent[i * 4 + 3];
  }
  return out;
}

export const STRIP = 1 << 21; // pixels a conversion request carries at most

// ctx: {bridge, state, needDoc, makeSurface, status, busy, idle, EditError}
export function colourCommands(ctx) {
  const docProfile = () => ctx.needDoc().profile || 'srgb';

  // Converts a surface in strips of rows, so that no request carries more than STRIP pixels.
  async function convertSurface(surface, opts) {
    const w = surface.width, h = surface.height;
    const out = ctx.makeSurface(w, h);
    const rows = Math.max(1, Math.floor(STRIP / Math.max(1, w)));
    for (let y = 0; y < h; y += rows) {
      const n = Math.min(rows, h - y);
      const img = surface.getImageData(0, y, w, n);
      const r = await ctx.bridge.send('color.convert', convertArgs({ w, h: n, rgba: img.data, ...opts }));
      if (!r.ok) throw new ctx.EditError(failureText(r, 'The colours could not be converted.'));
      out.putImageData(new ImageData(rgbaOf(r, img.data), w, n), 0, y);
    }
    return out;
  }

  async function convert(choice, intent, bpc) {
    const d = ctx.needDoc();
    const from = docProfile();
    const fresh = [];
    for (const l of d.layers) fresh.push(await convertSurface(l.surface, { from, to: choice.id, space: choice.space, intent, bpc }));
    const old = d.layers.map((l) => l.surface);
    const keeps = choice.space !== 'CMYK' && choice.space !== 'GRAY';
    const oldProfile = d.profile;
    d.step(`Convert to ${choice.name}`, () => { d.layers.forEach((l, i) => { l.surface = fresh[i]; }); if (keeps) d.profile = choice.id; },
      () => { d.layers.forEach((l, i) => { l.surface = old[i]; }); d.profile = oldProfile; }, 'pixels');
    ctx.status(keeps ? `Converted to ${choice.name}.` : `Converted through ${choice.name}; the picture keeps its RGB profile.`);
    if (choice.space === 'CMYK') d.cmyk = { id: choice.id, intent };
  }

  async function proof(choice, intent, bpc, flatCanvas) {
    const d = ctx.needDoc();
    const flat = flatCanvas();
    const s = ctx.makeSurface(d.width, d.height);
    s.ctx.drawImage(flat, 0, 0);
    const out = await convertSurface(s, { from: docProfile(), to: choice.id, space: choice.space, intent, bpc, proof: true });
    d.addLayer({ name: `Proof: ${choice.name}`, surface: out, label: `Proof in ${choice.name}`, index: d.layers.length });
    // the CMYK profile proofed in is the one the CMYK export then writes
    if (choice.space === 'CMYK') d.cmyk = { id: choice.id, intent };
    ctx.status(`The top layer shows the picture as ${choice.name} renders it; delete it to go back.`);
  }

  return {
    'image.profile': async () => {
      const d = ctx.needDoc();
      ctx.busy('Looking for colour profiles…');
      let list;
      try { list = await ctx.bridge.send('color.profiles', {}); } finally { ctx.idle(); }
      if (!list.ok) throw new ctx.EditError(failureText(list, 'The colour profiles could not be listed.'));
      const choices = profileChoices(list);
      const sel = el('select', { id: 'cp-profile' }, ...choices.map((p, i) => el('option', { value: String(i), textContent: `${p.name} (${p.space})` })));
      const intent = el('select', { id: 'cp-intent' }, ...INTENTS.map((x) => el('option', { value: x.id, textContent: x.name })));
      intent.value = 'relative';
      const bpc = el('input', { id: 'cp-bpc', type: 'checkbox', checked: true });
      const note = noteLine('cp-note');
      const current = el('p', { id: 'cp-current', className: 'hint', textContent: `The picture’s profile: ${profileName(choices, d.profile || 'srgb')}.${list.screen ? ` The screen’s: ${list.screen}.` : ''}` });
      const chosen = () => choices[Number(sel.value)];
      const act = (fn) => async () => {
        ctx.busy('Converting the colours…');
        try { await fn(); document.getElementById('cp-dialog')?.close(); } catch (e) { note.say(e.message, true); } finally { ctx.idle(); }
      };
      openDialog({
        id: 'cp-dialog', title: 'Colour profile',
        body: [current, el('label', { className: 'row' }, 'Profile ', sel), el('label', { className: 'row' }, 'Rendering intent ', intent),
          el('label', { className: 'check' }, bpc, ' Black-point compensation'), note.node],
        buttons: [
          { label: 'Assign', value: 'assign', keep: true, onClick: () => {
            const c = chosen();
            if (c.space !== 'RGB') { note.say('Only an RGB profile can be the picture’s own profile.', true); return; }
            const was = d.profile;
            d.step(`Assign ${c.name}`, () => { d.profile = c.id; }, () => { d.profile = was; }, 'meta');
            document.getElementById('cp-dialog')?.close();
            ctx.status(`The picture’s profile is ${c.name}; its pixels are unchanged.`);
          } },
          { label: 'Proof', value: 'proof', keep: true, onClick: act(() => proof(chosen(), intent.value, bpc.checked, ctx.flatCanvas)) },
          { label: 'Convert', value: 'convert', primary: true, keep: true, onClick: act(() => convert(chosen(), intent.value, bpc.checked)) },
          { label: 'Cancel', value: 'cancel' },
        ],
      });
    },
  };
}

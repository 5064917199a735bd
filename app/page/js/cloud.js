// Drawing through the cloud services: the engines the drawing panel offers beside the local ones, their
// key commands, the requests a drawing sends and the lines the panel shows about keys and spending.
// A key never reaches the page beyond its last 4 characters, and the panel never shows more than that.

export const CLOUD_PREFIX = 'cloud:';

export const PROVIDERS = {
  google: {
    name: 'Google', status: 'nb.status', key: 'nb.key', forget: 'nb.forget',
  },
  openai: {
    name: 'OpenAI', status: 'aix.openai.status', key: 'aix.openai.key', forget: 'aix.openai.forget',
  },
  bfl: {
    name: 'Black Forest Labs', status: 'bfl.status', key: 'bfl.key', forget: 'bfl.forget',
  },
};

export const CLOUD_ENGINES = [
  { key: 'cloud:nb', name: 'Nano Banana (Google, cloud)', provider: 'google', models: ['gemini-3-pro-image-preview', 'gemini-2.5-flash-image'] },
  { key: 'cloud:gpt', name: 'GPT Image (OpenAI, cloud)', provider: 'openai', models: ['gpt-image-1', 'gpt-image-1-mini'] },
  { key: 'cloud:flux', name: 'FLUX (Black Forest Labs, cloud)', provider: 'bfl', models: ['flux-2-pro'] },
];

export const GOOGLE_SERVICES = [
  { key: 'express', name: 'Google Cloud (express mode key)' },
  { key: 'gemini', name: 'Gemini API (Google AI Studio) - paid per picture' },
];

export const ASPECTS = ['1:1', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '9:16', '16:9', '21:9'];
export const OPENAI_SIZES = [[1024, 1024], [1536, 1024], [1024, 1536]];

export class CloudError extends Error {}

export function isCloudEngine(key) { return typeof key === 'string' && key.startsWith(CLOUD_PREFIX); }

export function cloudEngine(key) { return CLOUD_ENGINES.find((e) => e.key === key) || null; }

// The last 4 characters of a text (by code points), whatever the reply carried.
export function tailOf(text) {
  return Array.from(String(text ?? '')).slice(-4).join('');
}

// The key line of a status reply ("nb.status", "aix.openai.status", "bfl.status").
export function keyLine(provider, status) {
  const p = PROVIDERS[provider];
  if (!p) return '';
  if (!status || status.ok === false) return `The ${p.name} key could not be read.`;
  if (!status.key) return `No ${p.name} key yet.`;
  const tail = tailOf(status.tail);
  let line = `${p.name} key …${tail}`;
  if (provider === 'google') line += status.service === 'express' ? ' (express mode)' : ' (Gemini API)';
  return `${line}.`;
}

// US dollars for the user: two decimals, or "less than $0.01" for a small positive amount.
export function dollars(usd) {
  const v = Number(usd);
  if (!Number.isFinite(v) || v <= 0) return '$0.00';
  if (v < 0.01) return 'less than $0.01';
  return `$${v.toFixed(2)}`;
}

// The spend line from "nb.others" (since: milliseconds since 1970).
export function othersLine(reply, since) {
  if (!reply || !reply.ok) return '';
  const day = new Date(since).toISOString().slice(0, 10);
  return `ZANDREL spent ${dollars(reply.usd)} with this key since ${day}.`;
}

// The credits line from "bfl.credits".
export function creditsLine(reply) {
  if (!reply || !reply.ok || typeof reply.credits !== 'number') return '';
  return `${reply.credits} credits left (${dollars(reply.usd)}).`;
}

function ratio(w, h) { return w / h; }

// The listed aspect ratio closest to w × h.
export function nearestAspect(w, h) {
  let best = ASPECTS[0], err = Infinity;
  for (const a of ASPECTS) {
    const [x, y] = a.split(':').map(Number);
    const e = Math.abs(Math.log(ratio(x, y) / ratio(w, h)));
    if (e < err) { err = e; best = a; }
  }
  return best;
}

export function googleSize(w, h) {
  const side = Math.max(w, h);
  return side <= 1024 ? '1K' : side <= 2048 ? '2K' : '4K';
}

export function nearestOpenAISize(w, h) {
  let best = OPENAI_SIZES[0], err = Infinity;
  for (const s of OPENAI_SIZES) {
    const e = Math.abs(Math.log(ratio(s[0], s[1]) / ratio(w, h)));
    if (e < err) { err = e; best = s; }
  }
  return `${best[0]}x${best[1]}`;
}

// The bridge request of one cloud drawing: { cmd, args }. `image` is the starting picture as base64 PNG,
// or null to draw from the words alone.
export function buildCloudRequest(engineKey, { prompt, w, h, seed }, image = null, id = `cloud-${Date.now()}-${Math.floor(Math.random() * 1e9)}`) {
  const e = cloudEngine(engineKey);
  if (!e) throw new CloudError('That cloud engine is not known to this page.');
  const text = String(prompt ?? '').trim();
  if (!text) throw new CloudError('Write what to draw first.');
  const width = Number(w), height = Number(h);
  if (!(width > 0 && height > 0)) throw new CloudError('The picture size is two positive numbers.');
  if (e.provider === 'google') {
    const args = { id, models: e.models, prompt: text, aspect: nearestAspect(width, height), size: googleSize(width, height) };
    if (image) args.images = [{ b64: image, mime: 'image/png' }];
    return { cmd: 'nb.run', args };
  }
  if (e.provider === 'openai') {
    const args = { id, models: e.models, prompt: text, size: nearestOpenAISize(width, height), quality: 'high' };
    if (image) { args.mode = 'edit'; args.images = [{ b64: image, mime: 'image/png' }]; }
    return { cmd: 'aix.openai.image', args };
  }
  const args = { id, model: e.models[0], prompt: text, width: Math.round(width / 16) * 16, height: Math.round(height / 16) * 16 };
  if (Number.isInteger(seed)) args.seed = seed;
  if (image) args.images = [image];
  return { cmd: 'bfl.image', args };
}

// The stop request of a running cloud drawing.
export function cancelRequest(engineKey, id) {
  const e = cloudEngine(engineKey);
  return e?.provider === 'google' ? { cmd: 'nb.cancel', args: {} } : { cmd: 'aix.cancel', args: { id } };
}

// The sentence for a failed cloud reply; '' when it was stopped.
export function cloudFailure(engineKey, r) {
  const e = cloudEngine(engineKey);
  const who = e ? PROVIDERS[e.provider].name : 'The service';
  if (!r || r.ok) return '';
  if (r.stopped) return '';
  if (r.nokey) return `${r.msg || `There is no ${who} key yet`}: enter one with “Key…”.`;
  if (r.net) return `${who} could not be reached (${r.msg || 'no answer'}).`;
  if (r.http) return `${who} refused the drawing (HTTP ${r.http}${r.msg ? `: ${r.msg}` : ''}).`;
  if (r.moderated) return `${who} declined the prompt or the picture.`;
  return r.msg ? String(r.msg) : `${who} gave no picture.`;
}

// The hand-over to Google's web app: the picture (Base64 PNG, or none) goes into the hand-over folder
// under `name`, the prompt onto the clipboard, and the app is opened.
export function handoverRequest(prompt, picture, name = 'picture.png') {
  const file = /\.png$/i.test(String(name)) ? String(name) : `${String(name || 'picture').replace(/\.[^.]*$/, '')}.png`;
  return { files: typeof picture === 'string' && picture ? [{ name: file, b64: picture }] : [], prompt: String(prompt ?? '').trim(), open: true };
}

// What the panel says once the hand-over has started; '' for a failure.
export function handoverLine(reply) {
  if (!reply || reply.ok !== true) return '';
  return 'The prompt is on the clipboard: paste it into the app. Pictures the app saves to Downloads open here.';
}

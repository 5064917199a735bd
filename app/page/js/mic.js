// Dictation into the prompt: one run at a time, started with "mic.start" and stopped with "mic.stop"; the
// application's messages (Yusk.MIC.got) carry the run's id, its level and the text of each segment.
// The prompt shows what it held before the run, then every segment's text in order.

const GIVE_UP_MS = 3000; // after "mic.stop" the last message comes within a second; past this the run is over

// The dictation language: the one picked from the microphone's menu, else the keyboard's or the page's
// language matched to an offered one (same language and region, else the first of the same language).
export function promptLang({ picked = '', keyboard = '', page = '', langs = [] } = {}) {
  const ids = langs.map((l) => l.id).filter((id) => typeof id === 'string');
  if (picked && (!ids.length || ids.includes(picked))) return picked;
  for (const want of [keyboard, page]) {
    if (!want) continue;
    const w = String(want).replace(/_/g, '-');
    const exact = ids.find((id) => id.toLowerCase() === w.toLowerCase());
    if (exact) return exact;
    const base = w.split('-')[0].toLowerCase();
    const same = ids.find((id) => id.split('-')[0].toLowerCase() === base);
    if (same) return same;
    if (!ids.length && /^[a-z]{2,3}-[A-Z]{2}$/.test(w)) return w;
  }
  return ids.includes('en-US') || !ids.length ? 'en-US' : ids[0];
}

const joinText = (...parts) => parts.map((p) => String(p || '').trim()).filter(Boolean).join(' ');

// The run's states: 'idle' → 'starting' (asked) → 'on' (listening) → 'stopping' (asked to stop) → 'idle'.
// io: send(cmd, args) → Promise of the reply; prompt() / setPrompt(text); show({state, level}); error(text);
// now() in milliseconds and later(fn, ms) for the stop fallback.
export class Dictation {
  constructor(io) {
    this.io = io;
    this.state = 'idle';
    this.id = 0;
    this.level = 0;
    this.base = '';
    this.segs = new Map(); // segment number → its latest text
    this.onDevice = null;
  }

  get text() { return joinText(this.base, ...[...this.segs.keys()].sort((a, b) => a - b).map((k) => this.segs.get(k))); }

  // The microphone button: starts a run, or stops the one that listens.
  async press(lang) {
    if (this.state === 'on' || this.state === 'starting') return this.stop();
    if (this.state === 'stopping') return undefined;
    const id = ++this.id;
    this.state = 'starting';
    this.base = this.io.prompt();
    this.segs = new Map();
    this.level = 0;
    this.show();
    const r = await this.io.send('mic.start', { id, lang });
    if (this.id !== id) return undefined;
    if (!r || !r.ok) {
      this.end();
      this.io.error(r && r.msg ? String(r.msg) : 'The microphone could not be started.', !!(r && r.settings));
      return undefined;
    }
    this.onDevice = !!r.onDevice;
    if (this.state === 'starting') { this.state = 'on'; this.show(); }
    return undefined;
  }

  async stop() {
    if (this.state !== 'on' && this.state !== 'starting') return;
    const id = this.id;
    this.state = 'stopping';
    this.show();
    await this.io.send('mic.stop', {});
    this.io.later(() => { if (this.id === id && this.state === 'stopping') this.end(); }, GIVE_UP_MS);
  }

  // One message of the application; messages of other runs, and of a run that ended, are dropped.
  got(ev) {
    if (!ev || typeof ev !== 'object' || this.state === 'idle') return;
    if (Number(ev.id ?? 0) !== this.id) return;
    if (ev.state === 'on') { if (this.state === 'starting') this.state = 'on'; this.show(); return; }
    if (ev.err) { this.end(); this.io.error(typeof ev.msg === 'string' && ev.msg ? ev.msg : 'The microphone stopped.', false); return; }
    if (typeof ev.level === 'number' && ev.text === undefined) {
      this.level = Math.max(0, Math.min(1, Number.isFinite(ev.level) ? ev.level : 0));
      this.show();
      return;
    }
    if (typeof ev.text === 'string') {
      const seg = Number.isInteger(ev.seg) ? ev.seg : null;
      // an empty segment end keeps what the segment showed; a final without a segment adds nothing
      if (seg !== null && (ev.text || !this.segs.has(seg))) this.segs.set(seg, ev.text);
      this.io.setPrompt(this.text);
    }
    if (ev.final) this.end();
  }

  end() {
    this.state = 'idle';
    this.level = 0;
    this.show();
  }

  show() { this.io.show({ state: this.state, level: this.level }); }
}

// The languages of a "mic.langs" reply that the menu can offer.
export function langList(reply) {
  if (!reply || !reply.ok || !Array.isArray(reply.langs)) return [];
  return reply.langs.filter((l) => l && typeof l.id === 'string' && l.id)
    .map((l) => ({ id: l.id, name: typeof l.name === 'string' && l.name ? l.name : l.id, onDevice: !!l.onDevice }));
}

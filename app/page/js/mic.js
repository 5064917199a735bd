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

// ---------- the microphone button (browser side) ----------

const PICKED_KEY = 'talvora.micLang';

// ctx: {bridge, button, prompt, fail, keyboardLang()}. Returns {got(ev)} for Yusk.MIC and the dictation.
export function micButton(ctx) {
  const { bridge, button, prompt } = ctx;
  let langs = null, menu = null;
  let picked = '';
  try { picked = localStorage.getItem(PICKED_KEY) || ''; } catch { /* no storage: the choice lasts the page */ }
  const dict = new Dictation({
    send: (cmd, args) => bridge.send(cmd, args),
    prompt: () => prompt.value,
    setPrompt: (t) => { prompt.value = t; prompt.dispatchEvent(new Event('input', { bubbles: true })); },
    show: ({ state, level }) => {
      button.dataset.state = state;
      button.style.setProperty('--level', String(level));
      button.setAttribute('aria-pressed', String(state !== 'idle'));
      button.title = state === 'idle' ? `Dictate the prompt (${lang()}); right-click for the language`
        : state === 'stopping' ? 'Finishing…' : 'Listening: press again to stop';
    },
    error: (text, settings) => {
      ctx.fail(text);
      if (!settings) return;
      // a refused permission: the message offers the settings page
      const t = document.querySelector('#toasts .toast:last-child');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'mic-settings';
      b.textContent = 'Open Settings';
      b.addEventListener('click', () => { t?.remove(); bridge.send('mic.settings', {}); });
      t?.insertBefore(b, t.lastChild);
    },
    later: (fn, ms) => setTimeout(fn, ms),
  });
  const lang = () => promptLang({ picked, keyboard: ctx.keyboardLang() || '', page: navigator.language || '', langs: langs || [] });

  button.addEventListener('click', () => { closeMenu(); dict.press(lang()).catch((e) => ctx.fail(e.message)); });
  button.addEventListener('contextmenu', (e) => { e.preventDefault(); openMenu(e.clientX, e.clientY).catch((err) => ctx.fail(err.message)); });

  function closeMenu() { menu?.remove(); menu = null; }

  async function openMenu(x, y) {
    closeMenu();
    if (!langs) {
      const r = await bridge.send('mic.langs', {});
      if (!r.ok) { ctx.fail(r.msg || 'The dictation languages could not be read.'); return; }
      langs = langList(r);
    }
    const current = lang();
    menu = document.createElement('div');
    menu.className = 'popup-menu';
    menu.id = 'mic-menu';
    menu.setAttribute('role', 'menu');
    const entry = (label, on, act) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('role', 'menuitemradio');
      b.setAttribute('aria-checked', String(!!on));
      b.textContent = `${on ? '✓ ' : ''}${label}`;
      b.addEventListener('click', (e) => { e.stopPropagation(); closeMenu(); act(); });
      menu.append(b);
    };
    for (const l of langs) {
      entry(`${l.name}${l.onDevice ? '' : ' (online)'}`, l.id === current, () => {
        picked = l.id;
        try { localStorage.setItem(PICKED_KEY, picked); } catch { /* see above */ }
        dict.show();
      });
    }
    if (!langs.length) entry('No dictation languages', false, () => {});
    menu.append(document.createElement('hr'));
    entry('Microphone settings…', false, () => { bridge.send('mic.settings', {}); });
    document.body.append(menu);
    const r = menu.getBoundingClientRect();
    menu.style.left = `${Math.max(4, Math.min(x, innerWidth - r.width - 4))}px`;
    menu.style.top = `${Math.max(4, Math.min(y, innerHeight - r.height - 4))}px`;
    setTimeout(() => document.addEventListener('click', closeMenu, { once: true }), 0);
  }

  dict.show();
  return { got: (ev) => dict.got(ev), dict };
}

// The page's side of the bridge: one JSON request text per command, one JSON reply text back.

export function findHandler(win = globalThis) {
  return win?.webkit?.messageHandlers?.yusk || null;
}

export class Bridge {
  constructor(handler = findHandler(), { log = null } = {}) {
    this.handler = handler;
    this.log = log;
  }

  get available() { return !!this.handler; }

  // Always resolves to a reply object carrying "ok"; failures carry a whole sentence under "msg".
  async send(cmd, args = {}) {
    if (typeof cmd !== 'string' || !cmd) throw new TypeError('a bridge command needs a name');
    if (!this.handler) return { ok: false, msg: `This page is not running inside TALVORA, so “${cmd}” cannot be done.` };
    let text;
    try {
      text = JSON.stringify({ ...args, cmd });
    } catch (e) {
      return { ok: false, msg: `The request “${cmd}” could not be written as JSON (${e.message}).` };
    }
    let raw;
    try {
      raw = await this.handler.postMessage(text);
    } catch (e) {
      return { ok: false, msg: `TALVORA did not take the request “${cmd}” (${e?.message || e}).` };
    }
    return parseReply(cmd, raw);
  }
}

export function parseReply(cmd, raw) {
  let reply = raw;
  if (typeof raw === 'string') {
    try { reply = JSON.parse(raw); } catch { return { ok: false, msg: `TALVORA's answer to “${cmd}” could not be read.` }; }
  }
  if (!reply || typeof reply !== 'object' || Array.isArray(reply)) {
    return { ok: false, msg: `TALVORA's answer to “${cmd}” could not be read.` };
  }
  if (typeof reply.ok !== 'boolean') return { ...reply, ok: false, msg: reply.msg || `TALVORA could not answer “${cmd}”.` };
  return reply;
}

// The sentence to show for a failed reply, or '' when the user simply cancelled.
export function failureText(reply, fallback = '') {
  if (!reply || reply.ok) return '';
  for (const k of ['msg', 'error']) if (typeof reply[k] === 'string' && reply[k].trim()) return sentence(reply[k]);
  if (reply.cancelled || reply.stopped) return '';
  return fallback;
}

// Engine and system messages can be bare phrases ("the picture could not be upscaled"); the user reads sentences.
export function sentence(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  const s = t[0].toUpperCase() + t.slice(1);
  return /[.!?…)”"]$/.test(s) ? s : `${s}.`;
}

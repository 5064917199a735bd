// Prompt planning: a language model of OpenAI ("aix.openai.text") or Gemini ("aix.gemini.text") turns
// the user's idea into a drawing prompt and a negative prompt. Offered only for a provider whose key is
// stored; refusals and errors are shown in the provider's words.
import { failureText } from './bridge.js';
import { el, openDialog, noteLine } from './dialogs.js';

export const PLANNERS = {
  openai: { name: 'OpenAI', cmd: 'aix.openai.text', status: 'aix.openai.status', models: ['gpt-4.1-mini', 'gpt-4o-mini'] },
  gemini: { name: 'Gemini', cmd: 'aix.gemini.text', status: 'nb.status', models: ['gemini-2.5-flash', 'gemini-2.0-flash'] },
};

export const SYSTEM = 'You write prompts for an image diffusion model. From the user\'s idea, answer a JSON object '
  + 'with "prompt" (one English paragraph naming subject, setting, style, light and composition, at most 70 words) '
  + 'and "negative" (a short comma-separated list of things to avoid). Answer nothing else.';

// The request's arguments for an idea (and the prompt already written, when it differs).
export function planRequest(planner, idea, current, id) {
  const p = PLANNERS[planner];
  let prompt = `Idea: ${idea.trim()}`;
  if (current && current.trim() && current.trim() !== idea.trim()) prompt += `\nThe prompt so far: ${current.trim()}`;
  return { id, models: p.models, system: SYSTEM, prompt, json: true };
}

// The plan in an answer's text: {prompt, negative}, or null when the text holds none.
export function planOf(text) {
  if (typeof text !== 'string') return null;
  const body = text.trim().replace(/^```(?:json)?\s*/i, '').replace(/\s*```$/, '');
  let v = null;
  try { v = JSON.parse(body); } catch {
    const m = body.match(/\{[\s\S]*\}/);
    if (m) try { v = JSON.parse(m[0]); } catch { v = null; }
  }
  if (!v || typeof v !== 'object' || typeof v.prompt !== 'string' || !v.prompt.trim()) return null;
  return { prompt: v.prompt.trim(), negative: typeof v.negative === 'string' ? v.negative.trim() : Array.isArray(v.negative) ? v.negative.join(', ') : '' };
}

// The sentence for a failed answer: the provider's refusal or the application's message.
export function planFailure(r, name) {
  if (r.stopped) return 'Planning stopped.';
  const why = failureText(r, '');
  if (r.http) return `${name} refused (${r.http}): ${why || 'no reason given.'}`;
  return why || `${name} gave no plan.`;
}

// ctx: {bridge, button, prompt: textarea, negative: textarea, status}
export function planningButton(ctx) {
  const keys = {};
  let seq = 0;

  async function refresh() {
    await Promise.all(Object.entries(PLANNERS).map(async ([k, p]) => {
      const s = await ctx.bridge.send(p.status, {});
      keys[k] = !!(s.ok && s.key);
    }));
    const any = Object.values(keys).some(Boolean);
    ctx.button.hidden = !any;
    ctx.button.title = any ? 'Plan the prompt with a language model' : '';
  }

  async function open() {
    const offered = Object.keys(PLANNERS).filter((k) => keys[k]);
    if (!offered.length) return;
    const idea = el('textarea', { id: 'plan-idea', rows: 3, value: ctx.prompt.value });
    const who = el('select', { id: 'plan-service' }, ...offered.map((k) => el('option', { value: k, textContent: PLANNERS[k].name })));
    const outPrompt = el('textarea', { id: 'plan-prompt', rows: 4, readOnly: true });
    const outNeg = el('textarea', { id: 'plan-negative', rows: 1, readOnly: true });
    const note = noteLine('plan-note');
    let plan = null, running = null;
    const { dialog, closed } = openDialog({
      id: 'plan-dialog', title: 'Plan the prompt', wide: true,
      body: [el('label', { className: 'col' }, 'Idea', idea), el('label', { className: 'row' }, 'Service ', who),
        el('label', { className: 'col' }, 'Prompt', outPrompt), el('label', { className: 'col' }, 'Negative prompt', outNeg), note.node],
      buttons: [
        { label: 'Plan', value: 'plan', keep: true, onClick: async (btn) => {
          if (!idea.value.trim()) { note.say('Write the idea first.', true); return; }
          const k = who.value, p = PLANNERS[k], id = `plan-${Date.now()}-${++seq}`;
          running = id;
          btn.disabled = true;
          note.say(`Asking ${p.name}…`);
          try {
            const r = await ctx.bridge.send(p.cmd, planRequest(k, idea.value, ctx.prompt.value, id));
            if (running !== id) return;
            if (!r.ok) { plan = null; note.say(planFailure(r, p.name), true); return; }
            plan = planOf(r.text);
            if (!plan) { note.say(`${p.name} answered, but not with a prompt: ${String(r.text).slice(0, 160)}`, true); return; }
            outPrompt.value = plan.prompt;
            outNeg.value = plan.negative;
            note.say(`Planned by ${r.model || p.name}.`);
          } finally { btn.disabled = false; running = running === id ? null : running; }
        } },
        { label: 'Use', value: 'use', primary: true, keep: true, onClick: () => {
          if (!plan) { note.say('Plan first; then the prompt can be used.', true); return; }
          ctx.prompt.value = plan.prompt;
          ctx.negative.value = plan.negative;
          for (const t of [ctx.prompt, ctx.negative]) t.dispatchEvent(new Event('input', { bubbles: true }));
          dialog.returnValue = 'use';
          dialog.close();
        } },
        { label: 'Close', value: 'close' },
      ],
    });
    if ((await closed) !== 'use' && running) ctx.bridge.send('aix.cancel', { id: running });
    else if ((await closed) === 'use') ctx.status('The planned prompt is in the panel.');
  }

  ctx.button.addEventListener('click', () => { open().catch((e) => ctx.status(e.message)); });
  return { refresh, open };
}

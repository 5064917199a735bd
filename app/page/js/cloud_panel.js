// The drawing panel's cloud part: the cloud engines in the engine list, and for the chosen one its key
// (entered in the application's key sheet; the panel shows its last 4 characters only), the Google
// key's service, the spending and billing pages, and the drawing itself.
import { failureText, sentence } from './bridge.js';
import {
  CLOUD_ENGINES, GOOGLE_SERVICES, PROVIDERS, isCloudEngine, cloudEngine, keyLine, othersLine, creditsLine,
  buildCloudRequest, cancelRequest, cloudFailure, handoverRequest, handoverLine,
} from './cloud.js';

const SPEND_DAYS = 30;
// Fields of the local engines that a cloud drawing does not use.
const LOCAL_ONLY = ['g-sampler', 'g-scheduler', 'g-steps', 'g-cfg', 'g-negative', 'g-strength'];

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const c of children) e.append(c);
  return e;
}

// host: { bridge, toast, fail, setProgress, begin(id), end(), addPicture(b64, label), startPicture() }
export function mountCloud(host, doc = document) {
  const $ = (id) => doc.getElementById(id);
  const service = el('select', { id: 'g-cloud-service', title: 'The kind of Google key' });
  for (const s of GOOGLE_SERVICES) service.append(el('option', { value: s.key, textContent: s.name }));
  const block = el('div', { id: 'g-cloud', hidden: true },
    el('p', { id: 'g-cloud-key', className: 'hint' }),
    el('label', { id: 'g-cloud-service-row', className: 'row', hidden: true }, 'Service ', service),
    el('div', { className: 'buttons' },
      el('button', { id: 'g-cloud-keybtn', textContent: 'Key…', title: 'Enter or change the key' }),
      el('button', { id: 'g-cloud-forget', textContent: 'Forget key' }),
      el('button', { id: 'g-cloud-billing', textContent: 'Billing' }),
      el('button', { id: 'g-cloud-spendpage', textContent: 'Spending' })),
    el('p', { id: 'g-cloud-spend', className: 'hint' }),
    el('div', { id: 'g-cloud-address', className: 'row', hidden: true },
      el('input', { id: 'g-cloud-address-text', readOnly: true, title: 'The page no browser opened' }),
      el('button', { id: 'g-cloud-address-copy', textContent: 'Copy address' })),
    el('div', { id: 'g-cloud-app', className: 'buttons', hidden: true },
      el('button', { id: 'g-cloud-app-start', textContent: 'Use the Gemini app', title: 'Make the picture in Google’s web app; its downloads open here' }),
      el('button', { id: 'g-cloud-app-stop', textContent: 'Stop watching', hidden: true }),
      el('button', { id: 'g-cloud-app-folder', textContent: 'Show folder', hidden: true })),
    el('p', { id: 'g-cloud-app-note', className: 'hint' }));
  const grid = $('draw-panel').querySelector('.grid.four') || $('draw-panel').lastElementChild;
  grid.after(block);

  const state = { running: null, status: null };
  const engine = () => cloudEngine($('g-engine').value);

  async function refresh() {
    const e = engine();
    const cloud = !!e;
    block.hidden = !cloud;
    for (const id of LOCAL_ONLY) {
      const field = $(id)?.closest('label') || $(id);
      if (field) field.hidden = cloud;
    }
    if (!e) return;
    const p = e.provider;
    const s = await host.bridge.send(PROVIDERS[p].status, {});
    if (engine() !== e) return;
    state.status = s;
    $('g-cloud-key').textContent = keyLine(p, s);
    $('g-cloud-forget').hidden = !s.key;
    $('g-cloud-service-row').hidden = p !== 'google' || !s.key;
    if (p === 'google' && s.key) service.value = s.service === 'express' ? 'express' : 'gemini';
    $('g-cloud-billing').hidden = p === 'openai';
    $('g-cloud-billing').textContent = p === 'bfl' ? 'Credits page' : 'Billing';
    $('g-cloud-spendpage').hidden = p !== 'google';
    $('g-cloud-app').hidden = p !== 'google';
    if (p !== 'google') $('g-cloud-app-note').textContent = '';
    let spend = '';
    if (p === 'google' && s.key) {
      const since = Date.now() - SPEND_DAYS * 86400000;
      spend = othersLine(await host.bridge.send('nb.others', { since }), since);
    } else if (p === 'bfl' && s.key) {
      spend = creditsLine(await host.bridge.send('bfl.credits', {}));
    }
    if (engine() === e) $('g-cloud-spend').textContent = spend;
  }

  async function keyCommand(which) {
    const e = engine();
    if (!e) return;
    const r = await host.bridge.send(PROVIDERS[e.provider][which], {});
    offerAddress(r);
    const text = failureText(r);
    if (text) host.fail(text);
    await refresh();
  }

  // A reply that carries "url" is a page no browser opened: its address is offered for copying.
  function offerAddress(r) {
    const url = r && typeof r.url === 'string' ? r.url : '';
    $('g-cloud-address').hidden = !url;
    $('g-cloud-address-text').value = url;
  }

  async function openPage(page) {
    const e = engine();
    if (!e) return;
    const r = e.provider === 'bfl'
      ? await host.bridge.send('bfl.page', {})
      : await host.bridge.send('nb.billing', { page, service: service.value });
    offerAddress(r);
    const text = failureText(r, 'The page could not be opened.');
    if (text) host.fail(text);
  }

  $('g-cloud-address-copy').addEventListener('click', async () => {
    const r = await host.bridge.send('clipboard.text', { text: $('g-cloud-address-text').value });
    const text = failureText(r, 'The address could not be copied.');
    if (text) host.fail(text); else host.toast('The address is on the clipboard.');
  });

  $('g-cloud-keybtn').addEventListener('click', () => keyCommand('key'));
  $('g-cloud-forget').addEventListener('click', () => keyCommand('forget'));
  $('g-cloud-billing').addEventListener('click', () => openPage('billing'));
  $('g-cloud-spendpage').addEventListener('click', () => openPage('spend'));
  service.addEventListener('change', async () => {
    const r = await host.bridge.send('nb.service', { service: service.value });
    const text = failureText(r, 'The service could not be changed.');
    if (text) host.fail(text);
    await refresh();
  });
  $('g-engine').addEventListener('change', () => { refresh(); });

  // the hand-over: the picture and prompt go to the web app, whose saved pictures come back as layers
  function watching(on) {
    $('g-cloud-app-stop').hidden = !on;
    $('g-cloud-app-folder').hidden = !on;
  }
  $('g-cloud-app-start').addEventListener('click', async () => {
    const picture = await host.startPicture();
    const r = await host.bridge.send('sn.start', handoverRequest($('g-prompt')?.value, picture, host.pictureName?.()));
    const text = failureText(r, 'The hand-over could not start.');
    if (text) { host.fail(text); return; }
    watching(true);
    offerAddress(r);
    $('g-cloud-app-note').textContent = [handoverLine(r), r.note || ''].filter(Boolean).join(' ');
  });
  $('g-cloud-app-stop').addEventListener('click', async () => {
    await host.bridge.send('sn.stop', {});
    watching(false);
    $('g-cloud-app-note').textContent = '';
  });
  $('g-cloud-app-folder').addEventListener('click', async () => {
    const text = failureText(await host.bridge.send('sn.folder', {}), 'The folder could not be shown.');
    if (text) host.fail(text);
  });

  return {
    // Appends the cloud engines to the engine list (once).
    addEngines(select = $('g-engine')) {
      if (select.querySelector('optgroup[data-cloud]')) return;
      const group = el('optgroup', { label: 'Cloud' });
      group.dataset.cloud = '1';
      for (const e of CLOUD_ENGINES) group.append(el('option', { value: e.key, textContent: e.name }));
      select.append(group);
    },
    isCloud: isCloudEngine,
    refresh,
    get running() { return state.running; },
    // Draws with the chosen cloud engine; resolves to the new layer (or document), or null.
    async draw(p) {
      const key = p.engine;
      const seed = /^\d+$/.test(String(p.seed)) ? Number(p.seed) : null;
      const image = p.usePicture ? await host.startPicture() : null;
      const { cmd, args } = buildCloudRequest(key, { prompt: p.prompt, w: p.w, h: p.h, seed }, image);
      const who = PROVIDERS[cloudEngine(key).provider].name;
      state.running = { key, id: args.id };
      host.begin(args.id);
      host.setProgress(`Waiting for ${who}…`, 0);
      try {
        const r = await host.bridge.send(cmd, args);
        if (!r.ok) {
          const text = cloudFailure(key, r);
          host.setProgress(text ? sentence(text) : 'Drawing stopped.', 0);
          if (text) host.fail(sentence(text));
          else host.toast('Drawing stopped.');
          if (r.nokey) refresh();
          return null;
        }
        const b64 = typeof r.b64 === 'string' ? r.b64 : r.png;
        if (typeof b64 !== 'string' || !b64) { host.fail(`${who} gave no picture.`); return null; }
        host.setProgress(`Drawing done${r.ms ? ` in ${(r.ms / 1000).toFixed(1)} s` : ''}.`, 1);
        return await host.addPicture(b64, String(p.prompt ?? '').trim());
      } finally {
        state.running = null;
        host.end();
        if (cloudEngine(key)?.provider !== 'openai') refresh();
      }
    },
    async cancel() {
      if (!state.running) return;
      const { cmd, args } = cancelRequest(state.running.key, state.running.id);
      host.setProgress('Stopping…', 0);
      await host.bridge.send(cmd, args);
    },
  };
}

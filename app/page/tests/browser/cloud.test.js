// The drawing panel's cloud engines in headless chromium against a fake bridge: choosing one, its key
// line (never more than the key's last 4 characters), the Google key's service, spending and billing,
// drawing and stopping.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launch, openPage, requests, outDir } from './harness.js';

let srv, browser;
const shots = process.env.PAGE_SHOTS === '1';

before(async () => {
  srv = await startServer();
  browser = await launch();
  if (shots) fs.mkdirSync(outDir, { recursive: true });
});

after(async () => { await browser?.close(); srv?.server.close(); });

// A Google key in express mode whose status carries more than its tail, to show the panel cuts it.
const setup = `
  window.__fake.google = { key: true, tail: 'LEAKEDKEYWXYZ', service: 'express', kid: '0123456789ab' };
  window.__fake.answers['nb.status'] = () => (window.__fake.google.key ? { ok: true, ...window.__fake.google } : { ok: true, key: false });
  window.__fake.answers['nb.others'] = { ok: true, usd: 2.375 };
  window.__fake.answers['nb.service'] = (req) => { window.__fake.google.service = req.service; return { ok: true, ...window.__fake.google }; };
  window.__fake.answers['nb.forget'] = () => { window.__fake.google.key = false; return { ok: true, key: false }; };
  window.__fake.answers['nb.key'] = { ok: false, msg: '' };
  window.__fake.answers['nb.run'] = async (req) => {
    if (window.__fake.holdCloud) {
      await new Promise((r) => { window.__fake.releaseCloud = r; });
      return { ok: false, stopped: true };
    }
    return { ok: true, b64: await window.__fake.pngOf(64, 36, '#aa2200'), mime: 'image/png', w: 64, h: 36, ms: 1500, model: req.models[0] };
  };
  window.__fake.answers['nb.cancel'] = () => { window.__fake.releaseCloud?.(); return { ok: true }; };
`;

async function chooseEngine(page, key) {
  await page.selectOption('#g-engine', key);
}

// Draws a w × h picture of `prompt` with the chosen engine; answers the first request of `cmd`.
async function drawWith(page, prompt, w, h, cmd) {
  await page.fill('#g-prompt', prompt);
  await page.fill('#g-w', String(w));
  await page.fill('#g-h', String(h));
  await page.click('#g-draw');
  await page.waitForFunction(() => window.Yusk.state.doc);
  return (await requests(page, cmd))[0];
}

test('a cloud engine shows its key by the last 4 characters, its spend and billing, and draws', async () => {
  const { page, context, errors } = await openPage(browser, srv.base, { setup });
  try {
    const options = await page.$$eval('#g-engine optgroup[data-cloud] option', (os) => os.map((o) => o.value));
    assert.deepEqual(options, ['cloud:nb', 'cloud:gpt', 'cloud:flux']);
    assert.equal(await page.isHidden('#g-cloud'), true);

    await chooseEngine(page, 'cloud:nb');
    await page.waitForFunction(() => document.getElementById('g-cloud-spend').textContent !== '');
    assert.equal(await page.textContent('#g-cloud-key'), 'Google key …WXYZ (express mode).');
    assert.match(await page.textContent('#g-cloud-spend'), /^ZANDREL spent \$2\.38 with this key since \d{4}-\d\d-\d\d\.$/);
    assert.equal(await page.inputValue('#g-cloud-service'), 'express');
    assert.equal(await page.isHidden('#g-steps'), true);
    assert.equal(await page.isHidden('#g-sampler'), true);
    const since = (await requests(page, 'nb.others'))[0].since;
    assert.ok(Math.abs(Date.now() - 30 * 86400000 - since) < 60000, `since ${since}`);
    if (shots) await page.screenshot({ path: path.join(outDir, 'cloud-panel.png') });
    assert.equal((await page.evaluate(() => document.body.innerText)).includes('LEAKED'), false);

    await page.click('#g-cloud-billing');
    await page.click('#g-cloud-spendpage');
    await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'nb.billing').length === 2);
    assert.deepEqual((await requests(page, 'nb.billing')).map(({ page: p, service }) => [p, service]), [['billing', 'express'], ['spend', 'express']]);

    await page.selectOption('#g-cloud-service', 'gemini');
    await page.waitForFunction(() => document.getElementById('g-cloud-key').textContent.includes('Gemini API'));
    assert.deepEqual((await requests(page, 'nb.service')).map((r) => r.service), ['gemini']);

    // the key sheet closed without saving: nothing to say
    await page.click('#g-cloud-keybtn');
    await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'nb.key'));
    assert.equal(await page.locator('.toast.error').count(), 0);

    const run = await drawWith(page, 'a red kite', 1920, 1080, 'nb.run');
    assert.deepEqual({ ...run, id: undefined }, {
      cmd: 'nb.run', id: undefined, models: ['gemini-3-pro-image-preview', 'gemini-2.5-flash-image'], prompt: 'a red kite', aspect: '16:9', size: '2K',
    });
    assert.deepEqual(await page.evaluate(() => [window.Yusk.state.doc.width, window.Yusk.state.doc.height]), [64, 36]);
    assert.equal(await page.textContent('#g-label'), 'Drawing done in 1.5 s.');
    assert.equal((await requests(page, 'gen.run')).length, 0);
    assert.equal((await requests(page, 'gen.warm')).length, 0);

    await page.click('#g-cloud-forget');
    await page.waitForFunction(() => document.getElementById('g-cloud-key').textContent === 'No Google key yet.');
    assert.equal(await page.isHidden('#g-cloud-forget'), true);
    assert.equal(await page.isHidden('#g-cloud-service-row'), true);

    await chooseEngine(page, 'draw');
    assert.equal(await page.isHidden('#g-cloud'), true);
    assert.equal(await page.isVisible('#g-steps'), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a page no browser opens is offered as an address to copy', async () => {
  const url = 'https://aistudio.google.com/usage';
  const { page, context, errors } = await openPage(browser, srv.base, {
    setup: setup + `
      window.__fake.answers['nb.billing'] = { ok: false, msg: 'No web browser opened the page. Copy its address into a browser: ${url}', url: '${url}' };
      window.__fake.answers['clipboard.text'] = { ok: true };`,
  });
  try {
    await chooseEngine(page, 'cloud:nb');
    assert.equal(await page.isHidden('#g-cloud-address'), true);
    await page.click('#g-cloud-spendpage');
    await page.waitForSelector('#g-cloud-address', { state: 'visible' });
    assert.equal(await page.inputValue('#g-cloud-address-text'), url);
    assert.match(await page.textContent('.toast.error'), /No web browser opened the page\. Copy its address/);
    await page.click('#g-cloud-address-copy');
    await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'clipboard.text'));
    assert.equal((await requests(page, 'clipboard.text'))[0].text, url);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a running cloud drawing is stopped with Cancel', async () => {
  const { page, context, errors } = await openPage(browser, srv.base, { setup: `${setup}\nwindow.__fake.holdCloud = true;` });
  try {
    await chooseEngine(page, 'cloud:nb');
    await page.fill('#g-prompt', 'a boat');
    await page.click('#g-draw');
    await page.waitForFunction(() => !document.getElementById('g-cancel').disabled);
    assert.equal(await page.textContent('#g-label'), 'Waiting for Google…');
    await page.click('#g-cancel');
    await page.waitForFunction(() => document.getElementById('g-label').textContent === 'Drawing stopped.');
    assert.equal((await requests(page, 'nb.cancel')).length, 1);
    assert.equal(await page.isDisabled('#g-cancel'), true);
    assert.equal(await page.evaluate(() => window.Yusk.state.doc), null);
    // an OpenAI drawing without a key says where to enter one
    await chooseEngine(page, 'cloud:gpt');
    await page.waitForFunction(() => document.getElementById('g-cloud-key').textContent === 'No OpenAI key yet.');
    assert.equal(await page.isHidden('#g-cloud-billing'), true);
    await page.evaluate(() => { window.__fake.answers['aix.openai.image'] = { ok: false, nokey: true, msg: 'There is no OpenAI key yet' }; });
    await page.click('#g-draw');
    await page.waitForSelector('.toast.error');
    assert.equal(await page.textContent('#g-label'), 'There is no OpenAI key yet: enter one with “Key…”.');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the Gemini app hand-over sends the picture and prompt, and its downloads come back as layers', async () => {
  const { page, context, errors } = await openPage(browser, srv.base, {
    setup: `${setup}\nwindow.__fake.answers['sn.start'] = { ok: true, folder: '/home/me/Downloads/Ossel Vavore Zadu' };`,
  });
  try {
    await chooseEngine(page, 'cloud:gpt');
    assert.equal(await page.isHidden('#g-cloud-app'), true);
    await chooseEngine(page, 'cloud:nb');
    await page.waitForFunction(() => !document.getElementById('g-cloud-app').hidden);
    assert.equal(await page.isHidden('#g-cloud-app-stop'), true);

    // without a picture: the prompt alone
    await page.fill('#g-prompt', '  a lighthouse at dusk ');
    await page.click('#g-cloud-app-start');
    await page.waitForFunction(() => !document.getElementById('g-cloud-app-stop').hidden);
    assert.deepEqual((await requests(page, 'sn.start'))[0], { cmd: 'sn.start', files: [], prompt: 'a lighthouse at dusk', open: true });
    assert.match(await page.textContent('#g-cloud-app-note'), /clipboard/);

    // a picture made in the app arrives as a new document, then as a layer of it
    const result = (name) => page.evaluate(async (n) => {
      const b64 = await window.__fake.pngOf(48, 32, '#2266aa');
      const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
      await window.Yusk.SN.result({ url: URL.createObjectURL(blob), name: n });
    }, name);
    await result('ossel-vavore-zadu-1.png');
    await page.waitForFunction(() => window.Yusk.state.doc && window.Yusk.state.doc.layers.length === 1);
    await page.click('#g-cloud-app-start');
    await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'sn.start').length === 2);
    const second = (await requests(page, 'sn.start'))[1];
    assert.equal(second.files.length, 1);
    assert.match(second.files[0].name, /\.png$/);
    assert.ok(second.files[0].b64.startsWith('iVBOR'), 'a PNG in Base64');
    await result('ossel-vavore-zadu-2.png');
    await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);

    // the free limit is shown; the folder and the end of the watch
    await page.evaluate(() => window.Yusk.SN.limit({ text: 'You reached the free limit.' }));
    await page.waitForSelector('.toast.error');
    assert.match(await page.textContent('.toast.error'), /free limit/);
    await page.click('#g-cloud-app-folder');
    await page.click('#g-cloud-app-stop');
    await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'sn.stop'));
    assert.equal((await requests(page, 'sn.folder')).length, 1);
    assert.equal(await page.isHidden('#g-cloud-app-stop'), true);

    // a refused start is shown and nothing is watched
    await page.evaluate(() => { window.__fake.answers['sn.start'] = { ok: false, msg: 'The Downloads folder could not be used' }; });
    await page.click('#g-cloud-app-start');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast.error')].some((t) => t.textContent.includes('Downloads')));
    assert.equal(await page.isHidden('#g-cloud-app-stop'), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the FLUX engine: key entry, credits, the dashboard and a drawing at sizes FLUX takes', async () => {
  const fluxSetup = `
    window.__fake.bfl = { key: false };
    window.__fake.answers['bfl.status'] = () => (window.__fake.bfl.key ? { ok: true, key: true, tail: 'LEAKEDKEY9LMNO' } : { ok: true, key: false });
    window.__fake.answers['bfl.key'] = () => { window.__fake.bfl.key = true; return { ok: true, key: true, tail: 'LMNO' }; };
    window.__fake.answers['bfl.credits'] = { ok: true, credits: 250, usd: 2.5 };
    window.__fake.answers['bfl.page'] = { ok: true };
    window.__fake.answers['bfl.image'] = async () => ({ ok: true, b64: await window.__fake.pngOf(40, 30, '#116633'), mime: 'image/png', w: 40, h: 30, ms: 900, model: 'flux-2-pro', cost: 3 });
  `;
  const { page, context, errors } = await openPage(browser, srv.base, { setup: fluxSetup });
  try {
    await chooseEngine(page, 'cloud:flux');
    await page.waitForFunction(() => document.getElementById('g-cloud-key').textContent === 'No Black Forest Labs key yet.');
    assert.equal(await page.textContent('#g-cloud-spend'), '');
    assert.equal(await page.isHidden('#g-cloud-forget'), true);
    assert.equal(await page.isHidden('#g-cloud-service-row'), true);
    assert.equal(await page.isHidden('#g-cloud-spendpage'), true);

    // the key sheet saves a key: the panel shows its tail and the credits left
    await page.click('#g-cloud-keybtn');
    await page.waitForFunction(() => document.getElementById('g-cloud-spend').textContent !== '');
    assert.equal(await page.textContent('#g-cloud-key'), 'Black Forest Labs key …LMNO.');
    assert.equal(await page.textContent('#g-cloud-spend'), '250 credits left ($2.50).');
    assert.equal((await page.evaluate(() => document.body.innerText)).includes('LEAKED'), false);

    assert.equal(await page.textContent('#g-cloud-billing'), 'Credits page');
    await page.click('#g-cloud-billing');
    await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'bfl.page'));
    assert.equal((await requests(page, 'nb.billing')).length, 0);

    const run = await drawWith(page, 'a lighthouse', 1000, 750, 'bfl.image');
    assert.equal(run.model, 'flux-2-pro');
    assert.equal(run.prompt, 'a lighthouse');
    assert.deepEqual([run.width, run.height], [1008, 752]);
    assert.equal(typeof run.id, 'string');
    assert.equal((await requests(page, 'gen.run')).length, 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

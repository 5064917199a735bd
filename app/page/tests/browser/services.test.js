// The text tool, the subject and people selections, straightening and dictation in headless chromium,
// against a fake bridge that answers in the shapes the application's services reply with.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launch, openPage, requests, pngFile, outDir, screenOf } from './harness.js';

let srv, browser;
const shots = process.env.PAGE_SHOTS === '1';

before(async () => {
  srv = await startServer();
  srv.files.set('/job/image', { type: 'image/png', body: pngFile(600, 400, [40, 90, 160]) });
  browser = await launch();
  if (shots) fs.mkdirSync(outDir, { recursive: true });
});

after(async () => { await browser?.close(); srv?.server.close(); });

async function shot(page, name) { if (shots) await page.screenshot({ path: path.join(outDir, `${name}.png`) }); }

// The services' answers, installed in the page before its scripts run.
function services() {
  const f = window.__fake;
  const p3 = (v) => v.toFixed(3);
  // every character but a blank is a box 0.5 size wide from 0.7 size above the baseline to it
  const glyphs = (s, size) => {
    const out = [];
    [...s].forEach((ch, i) => {
      if (ch === ' ') return;
      const x0 = i * 0.6 * size, x1 = x0 + 0.5 * size, top = -0.7 * size;
      out.push(`M${p3(x0)} ${p3(0)}L${p3(x0)} ${p3(top)}L${p3(x1)} ${p3(top)}L${p3(x1)} ${p3(0)}Z`);
    });
    return out;
  };
  const maskOf = async (w, h, r) => {
    const c = document.createElement('canvas'); c.width = w; c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#000'; g.fillRect(0, 0, w, h);
    g.fillStyle = '#fff'; g.fillRect(r.x, r.y, r.w, r.h);
    const blob = await new Promise((res) => c.toBlob(res, 'image/png'));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = ''; for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  };
  const got = (ev) => window.Yusk.MIC.got(ev);
  f.mic = { runs: 0 };
  Object.assign(f.answers, {
    fonts: { ok: true, fonts: ['Noto Sans', 'Serif'], arabic: [], web: [] },
    'type.styles': (r) => ({ ok: true, styles: r.font === 'Noto Sans'
      ? [{ ps: 'NotoSans-Bold', name: 'Bold', weight: 700, italic: false, stretch: 'normal' }, { ps: 'NotoSans-Regular', name: 'Regular', weight: 400, italic: false, stretch: 'normal' }]
      : [{ ps: 'Serif-Italic', name: 'Italic', weight: 400, italic: true, stretch: 'normal' }] }),
    'type.outline': (r) => ({ ok: true, paths: r.items.map((it) => glyphs(it.s, it.size)), adv: r.items.map((it) => it.s.length * 0.6 * it.size) }),
    subject: async (r) => { const [w, h] = await f.sizeOf(r.png); return { ok: true, mask: await maskOf(w, h, { x: 100, y: 50, w: 200, h: 120 }) }; },
    'select.people': async (r) => {
      const [w, h] = await f.sizeOf(r.png);
      return { ok: true, w, h, all: await maskOf(w, h, { x: 10, y: 20, w: 30, h: 40 }), people: [await maskOf(w, h, { x: 10, y: 20, w: 30, h: 40 })], faces: [{ box: [12, 22, 10, 10], roll: 0, yaw: 0 }] };
    },
    'vision.horizon': { ok: true, angle: 3.5, confidence: 1 },
    'mic.langs': { ok: true, langs: [{ id: 'en-US', name: 'English (United States)', onDevice: true }, { id: 'de-DE', name: 'German (Germany)', onDevice: false }] },
    'mic.start': (r) => {
      f.mic.runs++;
      f.mic.id = r.id;
      setTimeout(() => {
        got({ id: r.id, state: 'on' });
        got({ id: r.id, level: 0.6 });
        got({ id: r.id, text: 'a red', end: false, seg: 1 });
        got({ id: r.id, text: 'a red boat', end: true, seg: 1 });
        got({ id: r.id + 7, text: 'not ours', end: false, seg: 1 });
        got({ id: r.id, text: 'at', end: false, seg: 2 });
      }, 20);
      return { ok: true, onDevice: true };
    },
    'mic.stop': () => { setTimeout(() => got({ id: f.mic.id, text: 'at sea', final: true, seg: 2 }), 20); return { ok: true }; },
  });
}

async function withJob() {
  const p = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'file', name: 'harbour.png', image: ${JSON.stringify(`${srv.base}/job/image`)} }; (${services})();`,
  });
  await p.page.waitForFunction(() => window.Yusk.state.doc);
  return p;
}

// RGBA of the active layer at picture pixel (x, y).
const layerPixel = (page, x, y) => page.evaluate(([x, y]) => {
  const l = window.Yusk.state.doc.active;
  if (x < l.x || y < l.y || x >= l.x + l.surface.width || y >= l.y + l.surface.height) return [0, 0, 0, 0];
  return Array.from(l.surface.getImageData(x - l.x, y - l.y, 1, 1).data);
}, [x, y]);

const toastText = (page) => page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent).join(' | '));

test('the text tool sets typed text from outlines on a new layer; it edits, turns into shapes and copies as SVG', async () => {
  const { page, context, errors } = await withJob();
  await page.click('button[data-tool="text"]');
  await page.waitForFunction(() => document.querySelectorAll('#t-font option').length === 2);
  assert.equal(await page.inputValue('#t-font'), 'Noto Sans');
  assert.equal(await page.$eval('#t-style', (s) => s.selectedOptions[0].textContent), 'Regular');
  await page.fill('#t-size', '40');
  await page.selectOption('#t-style', { label: 'Bold' });
  await page.fill('#t-color', '#ff0000');
  const at = await screenOf(page, 100, 200);
  await page.mouse.click(at[0], at[1]);
  await page.waitForSelector('#text-edit:not([hidden])');
  await page.waitForFunction(() => document.activeElement?.id === 'text-edit');
  await page.keyboard.type('Hi T');
  await shot(page, 'text-typing');
  await page.keyboard.press('Control+Enter');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);
  const [req] = await requests(page, 'type.outline');
  assert.deepEqual(req.items, [{ s: 'Hi T', size: 40, liga: true, font: 'Noto Sans', ps: 'NotoSans-Bold', weight: 700, italic: false, stretch: 'normal' }]);
  const layer = await page.evaluate(() => { const l = window.Yusk.state.doc.active; return { name: l.name, x: l.x, y: l.y, w: l.surface.width, h: l.surface.height, s: l.text?.s }; });
  assert.equal(layer.name, 'Hi T');
  assert.equal(layer.s, 'Hi T');
  // glyph boxes: x 100..120 (H), 124..144 (i), 172..192 (T); y 172..200 above the baseline at 200
  assert.deepEqual({ x: layer.x, y: layer.y, w: layer.w, h: layer.h }, { x: 99, y: 171, w: 94, h: 30 });
  assert.deepEqual(await layerPixel(page, 110, 190), [255, 0, 0, 255]);
  assert.deepEqual(await layerPixel(page, 160, 190), [0, 0, 0, 0], 'the blank sets nothing');
  assert.deepEqual(await layerPixel(page, 180, 175), [255, 0, 0, 255]);
  assert.equal((await layerPixel(page, 110, 205))[3], 0, 'nothing below the baseline');
  assert.equal(await page.isHidden('#text-edit'), true);

  // a press on the text layer edits it in place
  await page.mouse.click(...(await screenOf(page, 110, 190)));
  await page.waitForSelector('#text-edit:not([hidden])');
  assert.equal(await page.inputValue('#text-edit'), 'Hi T');
  await page.waitForFunction(() => document.activeElement?.id === 'text-edit');
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Hey');
  await page.mouse.click(...(await screenOf(page, 400, 300))); // a press elsewhere sets it
  await page.waitForFunction(() => window.Yusk.state.doc.active.text?.s === 'Hey');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.layers.length), 2, 'editing keeps one text layer');
  assert.equal(await page.evaluate(() => window.Yusk.state.history.undoLabel), 'Edit text');
  assert.deepEqual(await layerPixel(page, 180, 175), [0, 0, 0, 0], 'the old third glyph is gone');

  // Escape leaves the text as it was
  await page.mouse.click(...(await screenOf(page, 300, 100)));
  await page.waitForSelector('#text-edit:not([hidden])');
  await page.waitForFunction(() => document.activeElement?.id === 'text-edit'); // else the keys choose tools
  await page.keyboard.type('gone');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.layers.length), 2);

  // convert to shapes, undo, redo; copy the outline
  await page.click('[data-cmd="text.shapes"]');
  assert.deepEqual(await page.evaluate(() => { const l = window.Yusk.state.doc.active; return [!!l.text, typeof l.shape?.d]; }), [false, 'string']);
  await page.evaluate(() => window.Yusk.run('undo'));
  assert.deepEqual(await page.evaluate(() => { const l = window.Yusk.state.doc.active; return [l.text?.s, !!l.shape]; }), ['Hey', false]);
  await page.evaluate(() => window.Yusk.run('redo'));
  await page.click('[data-cmd="text.svg"]');
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'clipboard.text'));
  const [clip] = await requests(page, 'clipboard.text');
  assert.equal(clip.svg, true);
  assert.match(clip.text, /^<svg [^>]*><path fill="#ff0000" d="M[\d. ]+L/);
  const menu = (await requests(page, 'menu.set')).at(-1).menus;
  assert.deepEqual(menu.find((m) => m.label === 'Select').sub.filter((e) => e.id).map((e) => e.id), ['select.all', 'select.none', 'select.invert', 'select.subject', 'select.people', 'select.faces', 'select.document']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Select Subject and Select People turn the masks into the selection; failures are shown', async () => {
  const { page, context, errors } = await withJob();
  await page.evaluate(() => window.Yusk.run('select.subject'));
  const [req] = await requests(page, 'subject');
  assert.equal(typeof req.png, 'string');
  assert.ok(!req.png.startsWith('data:'));
  const sel = () => page.evaluate(() => { const d = window.Yusk.state.doc; return { kinds: d.selection.shapes.map((s) => s.kind), box: d.selection.bounds(d.width, d.height) }; });
  assert.deepEqual(await sel(), { kinds: ['mask'], box: { x: 100, y: 50, w: 200, h: 120 } });
  await shot(page, 'select-subject');
  await page.evaluate(() => window.Yusk.run('select.people'));
  assert.deepEqual(await sel(), { kinds: ['mask'], box: { x: 10, y: 20, w: 30, h: 40 } });
  await page.evaluate(() => window.Yusk.run('undo'));
  assert.deepEqual((await sel()).box, { x: 100, y: 50, w: 200, h: 120 });

  await page.evaluate(() => {
    window.__fake.answers.subject = { ok: false, msg: 'No subject was found in this picture.' };
    window.__fake.answers['select.people'] = { ok: true, w: 600, h: 400, none: true, faces: [] };
  });
  await page.evaluate(() => window.Yusk.run('select.subject'));
  await page.evaluate(() => window.Yusk.run('select.people'));
  const t = await toastText(page);
  assert.match(t, /No subject was found in this picture\./);
  assert.match(t, /No people were found in this picture\./);
  assert.deepEqual((await sel()).box, { x: 100, y: 50, w: 200, h: 120 }, 'a failure keeps the selection');

  // straightening turns every layer against the horizon's tilt, undoably
  const before = await page.evaluate(() => window.Yusk.state.doc.layers[0].surface.getImageData(300, 10, 1, 1).data[3]);
  await page.evaluate(() => window.Yusk.run('image.straighten'));
  assert.ok((await requests(page, 'vision.horizon'))[0].png.length > 100);
  const corner = await page.evaluate(() => { const d = window.Yusk.state.doc; return [d.width, d.height, d.layers[0].surface.getImageData(0, 0, 1, 1).data[3]]; });
  assert.deepEqual(corner, [600, 400, 0], 'the corner turned away leaves a transparent pixel');
  // a tilt of 3.5° (the right side low) turns the picture 3.5° anticlockwise: its right edge rises
  const edge = await page.evaluate(() => [100, 300].map((y) => window.Yusk.state.doc.layers[0].surface.getImageData(595, y, 1, 1).data[3]));
  assert.deepEqual(edge, [0, 255]);
  assert.equal(before, 255);
  await page.evaluate(() => window.Yusk.run('undo'));
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.layers[0].surface.getImageData(0, 0, 1, 1).data[3]), 255);
  assert.deepEqual(errors, []);
  await context.close();
});

test('dictation: the microphone fills the prompt while words arrive, stops on a second press, and picks its language', async () => {
  const { page, context, errors } = await withJob();
  await page.fill('#g-prompt', 'A painting of');
  await page.click('#g-mic');
  await page.waitForFunction(() => document.getElementById('g-prompt').value === 'A painting of a red boat at');
  assert.equal(await page.getAttribute('#g-mic', 'data-state'), 'on');
  assert.equal(await page.$eval('#g-mic', (b) => b.style.getPropertyValue('--level')), '0.6');
  await shot(page, 'mic-on');
  const [start] = await requests(page, 'mic.start');
  assert.deepEqual(start, { cmd: 'mic.start', id: 1, lang: 'en-US' });
  await page.click('#g-mic');
  await page.waitForFunction(() => document.getElementById('g-mic').dataset.state === 'idle');
  assert.equal(await page.inputValue('#g-prompt'), 'A painting of a red boat at sea');
  assert.equal((await requests(page, 'mic.stop')).length, 1);

  // right-click lists the languages; the one picked is used next time
  await page.click('#g-mic', { button: 'right' });
  await page.waitForSelector('#mic-menu');
  const items = await page.$$eval('#mic-menu button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(items, ['✓ English (United States)', 'German (Germany) (online)', 'Microphone settings…']);
  await page.click('#mic-menu button:has-text("German")');
  assert.equal(await page.$('#mic-menu'), null);
  await page.click('#g-mic');
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'mic.start').length === 2);
  assert.equal((await requests(page, 'mic.start'))[1].lang, 'de-DE');
  assert.equal((await requests(page, 'mic.start'))[1].id, 2);
  await page.click('#g-mic');
  await page.waitForFunction(() => document.getElementById('g-mic').dataset.state === 'idle');

  // a refused start and a recogniser error are shown
  await page.evaluate(() => { window.__fake.answers['mic.start'] = { ok: false, msg: 'TALVORA may not use the microphone.', settings: true }; });
  await page.click('#g-mic');
  await page.waitForFunction(() => /may not use the microphone/.test(document.getElementById('toasts').textContent));
  assert.equal(await page.getAttribute('#g-mic', 'data-state'), 'idle');
  await page.click('#toasts .mic-settings');
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'mic.settings'));
  await page.evaluate(() => { window.__fake.requests.length = 0; });
  await page.evaluate(() => {
    window.__fake.answers['mic.start'] = (r) => { setTimeout(() => window.Yusk.MIC.got({ id: r.id, err: true, msg: 'The microphone stopped: the recogniser failed.' }), 20); return { ok: true, onDevice: false }; };
  });
  await page.click('#g-mic');
  await page.waitForFunction(() => /the recogniser failed/.test(document.getElementById('toasts').textContent));
  assert.equal(await page.getAttribute('#g-mic', 'data-state'), 'idle');
  await page.click('#g-mic', { button: 'right' });
  await page.click('#mic-menu button:has-text("Microphone settings")');
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'mic.settings'));
  assert.deepEqual(errors, []);
  await context.close();
});

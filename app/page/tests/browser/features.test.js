// Text recognition, the character viewer, colour profiles, document and face finding, folders and TIFF
// export, presets with their sync, and prompt planning in headless chromium: each is reached the way the
// user reaches it (the native menu's item, the panel's control), and the fake bridge answers in the shapes
// the application's services reply with, failures included.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launch, openPage, requests, pngFile, outDir } from './harness.js';

let srv, browser;
const shots = process.env.PAGE_SHOTS === '1';

before(async () => {
  srv = await startServer();
  srv.files.set('/job/image', { type: 'image/png', body: pngFile(600, 400, [40, 90, 160]) });
  srv.files.set('/job/wide', { type: 'image/png', body: pngFile(2100, 1100, [10, 120, 200]) });
  srv.files.set('/tmp/A', { type: 'image/png', body: pngFile(40, 30, [200, 0, 0]) });
  srv.files.set('/tmp/B', { type: 'image/png', body: pngFile(50, 20, [0, 200, 0]) });
  browser = await launch();
  if (shots) fs.mkdirSync(outDir, { recursive: true });
});

after(async () => { await browser?.close(); srv?.server.close(); });

async function shot(page, name) { if (shots) await page.screenshot({ path: path.join(outDir, `${name}.png`) }); }

// answers: a function run in the page before its scripts, filling window.__fake.answers.
async function withJob(answers = null) {
  const p = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'file', name: 'harbour.png', image: ${JSON.stringify(`${srv.base}/job/image`)} };
      window.__base = ${JSON.stringify(srv.base)}; ${answers ? `(${answers})();` : ''}`,
  });
  await p.page.waitForFunction(() => window.Yusk.state.doc);
  return p;
}

const menu = (page, id) => page.evaluate((i) => window.Yusk.menuInvoke({ id: i }), id);
const answer = (page, cmd, reply) => page.evaluate(([c, r]) => { window.__fake.answers[c] = r; }, [cmd, reply]);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const toastText = (page) => page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent).join(' | '));
const waitFor = (page, cmd, n = 1) => page.waitForFunction(([c, k]) => window.__fake.requests.filter((r) => r.cmd === c).length >= k, [cmd, n]);
const selectionBox = (page) => page.evaluate(() => { const d = window.Yusk.state.doc; return d.selection.bounds(d.width, d.height); });
const menuIds = async (page, label) => (await requests(page, 'menu.set')).at(-1).menus.find((m) => m.label === label).sub.filter((e) => e.id).map((e) => e.id);

function typeAnswers() {
  Object.assign(window.__fake.answers, {
    fonts: { ok: true, fonts: ['Noto Sans'], arabic: [], web: [] },
    'type.styles': { ok: true, styles: [{ ps: 'NotoSans-Regular', name: 'Regular', weight: 400, italic: false, stretch: 'normal' }] },
    'type.outline': (r) => ({ ok: true, paths: r.items.map((it) => [...it.s].filter((c) => c !== ' ').map((c, i) => {
      const x0 = i * 0.6 * it.size, x1 = x0 + 0.5 * it.size, top = -0.7 * it.size;
      return `M${x0.toFixed(3)} 0.000L${x0.toFixed(3)} ${top.toFixed(3)}L${x1.toFixed(3)} ${top.toFixed(3)}L${x1.toFixed(3)} 0.000Z`;
    })), adv: r.items.map(() => 0) }),
  });
}

test('Recognise Text reads the selection, lists the lines with the native languages, copies them and places them as a text layer', async () => {
  const { page, context, errors } = await withJob(typeAnswers);
  await answer(page, 'type.ocr', { ok: true, langs: ['en-US', 'de-DE'], items: [
    { text: 'HARBOUR MASTER', conf: 0.93, box: [0.1, 0.2, 0.5, 0.3], quad: [] },
    { text: '  ', conf: 0.1, box: [0, 0, 0, 0], quad: [] },
    { text: 'Pier 4', conf: 0.71, box: [0.1, 0.6, 0.2, 0.2], quad: [] },
  ] });
  await page.evaluate(() => { const d = window.Yusk.state.doc; d.setSelection(d.selection.with({ kind: 'rect', x: 100, y: 50, w: 200, h: 100 }, 'replace')); });
  await menu(page, 'image.ocr');
  await page.waitForSelector('#ocr-dialog');
  const [req] = await requests(page, 'type.ocr');
  assert.deepEqual(await page.evaluate(async (b64) => window.__fake.sizeOf(b64), req.png), [200, 100], 'only the selected part is read');
  assert.equal(await text(page, '#ocr-summary'), '2 lines read in the selection.');
  assert.equal(await text(page, '#ocr-langs'), 'Languages read: en-US, de-DE');
  assert.deepEqual(await page.$$eval('#ocr-lines li', (l) => l.map((x) => x.textContent)), ['HARBOUR MASTER (93 %)', 'Pier 4 (71 %)']);
  assert.equal(await page.inputValue('#ocr-text'), 'HARBOUR MASTER\nPier 4');
  await shot(page, 'ocr');
  await page.click('#ocr-dialog button[data-value="copy"]');
  await waitFor(page, 'clipboard.text');
  assert.deepEqual((await requests(page, 'clipboard.text'))[0], { cmd: 'clipboard.text', text: 'HARBOUR MASTER\nPier 4' });
  assert.equal(await text(page, '#ocr-note'), 'The text is on the clipboard.');
  // the first line's box is x 120, y 70 .. 100 in the picture and holds capitals only: their 30 pixels are the
  // cap height of a 42-pixel size, and its baseline starts at (120, 100)
  await page.fill('#ocr-text', 'Harbour Master');
  await page.click('#ocr-dialog button[data-value="place"]');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);
  const [outline] = await requests(page, 'type.outline');
  assert.equal(outline.items[0].s, 'Harbour Master');
  assert.equal(outline.items[0].size, 42);
  // the fake font's glyphs stand 0.7 of the size above the baseline: the layer (one pixel of margin) covers the box
  const l = await page.evaluate(() => { const a = window.Yusk.state.doc.active; return { x: a.x, top: a.y, bottom: a.y + a.surface.height, s: a.text.s }; });
  assert.deepEqual(l, { x: 119, top: 69, bottom: 101, s: 'Harbour Master' });
  assert.equal(await page.$('#ocr-dialog'), null);

  // a failure is told in the service's words; nothing found is said as such
  await answer(page, 'type.ocr', { ok: false, msg: 'No picture to read' });
  await menu(page, 'image.ocr');
  await page.waitForFunction(() => /No picture to read\./.test(document.getElementById('toasts').textContent));
  await answer(page, 'type.ocr', { ok: true, items: [], langs: ['en-US'] });
  await page.evaluate(() => window.Yusk.run('select.none'));
  await menu(page, 'image.ocr');
  await page.waitForSelector('#ocr-dialog');
  assert.equal(await text(page, '#ocr-summary'), 'No text was found in the picture.');
  assert.equal(await page.$('#ocr-dialog button[data-value="place"]'), null, 'nothing to place');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the character viewer lists the font’s characters with their names, finds them by name or by the typed text and inserts them into the text being typed', async () => {
  const { page, context, errors } = await withJob(typeAnswers);
  await page.evaluate(() => Object.assign(window.__fake.answers, {
    'type.glyphs': { ok: true, ranges: [[65, 70], [0x263a, 0x263a]], count: 7, ps: 'NotoSans-Regular' },
    'type.names': (r) => ({ ok: true, names: r.cps.map((cp) => (cp === 0x263a ? 'WHITE SMILING FACE' : `LATIN CAPITAL LETTER ${String.fromCodePoint(cp)}`)) }),
    'type.search': (r) => (r.q === 'broken' ? { ok: false, msg: 'No fonts here' } : { ok: true, cps: r.q === 'smiling' ? [0x263a] : [66] }),
  }));
  await menu(page, 'type.characters');
  await page.waitForFunction(() => document.querySelectorAll('#glyph-grid .glyph').length === 7);
  const [g] = await requests(page, 'type.glyphs');
  assert.deepEqual(g, { cmd: 'type.glyphs', font: 'Noto Sans', ps: 'NotoSans-Regular', weight: 400, italic: false, stretch: 'normal' });
  assert.equal(await text(page, '#glyph-count'), 'Noto Sans (NotoSans-Regular): 7 characters');
  await shot(page, 'glyphs');
  assert.deepEqual((await requests(page, 'type.names'))[0].cps, [65, 66, 67, 68, 69, 70, 0x263a]);
  assert.equal(await page.getAttribute('#glyph-grid .glyph:last-child', 'title'), 'U+263A WHITE SMILING FACE');
  await page.fill('#glyph-search', 'smiling');
  await page.waitForFunction(() => document.querySelectorAll('#glyph-grid .glyph').length === 1);
  const s = (await requests(page, 'type.search')).at(-1);
  assert.deepEqual(s, { cmd: 'type.search', q: 'smiling', font: 'Noto Sans', ps: 'NotoSans-Regular', weight: 400, italic: false, stretch: 'normal' });
  // typed characters the font has come first, then those found by name; a character it lacks is left out
  await page.fill('#glyph-search', 'Cé');
  await page.waitForFunction(() => [...document.querySelectorAll('#glyph-grid .glyph')].map((b) => b.textContent).join('') === 'CB');
  await page.fill('#glyph-search', 'broken');
  await page.waitForFunction(() => document.getElementById('glyph-note').textContent === 'No fonts here.');
  await page.fill('#glyph-search', 'smiling');
  await page.waitForFunction(() => document.querySelectorAll('#glyph-grid .glyph').length === 1);
  await page.click('#glyph-grid .glyph');
  assert.equal(await text(page, '#glyph-info'), 'U+263A WHITE SMILING FACE');
  assert.equal(await page.inputValue('#glyph-chosen'), '☺');
  // not typing: the characters go to the clipboard with a sentence saying so
  await page.click('#glyph-dialog button[data-value="insert"]');
  await waitFor(page, 'clipboard.text');
  assert.equal((await requests(page, 'clipboard.text'))[0].text, '☺');
  assert.match(await text(page, '#glyph-note'), /No text is being typed/);
  await page.click('#glyph-dialog button[data-value="close"]');

  // an answer that comes after a newer search's is dropped: the grid shows the newest one once, with no
  // earlier result beside it; Escape in the search field closes the viewer
  await page.evaluate(() => {
    const slow = { smiling: 300, 'smiling face': 10 };
    window.__fake.answers['type.search'] = (r) => new Promise((done) => setTimeout(() => done({ ok: true, cps: r.q === 'smiling' ? [0x263a, 65] : [0x263a] }), slow[r.q] ?? 0));
    window.__fake.answers['type.names'] = (r) => new Promise((done) => setTimeout(() => done({ ok: true, names: r.cps.map(() => 'X') }), r.cps.length === 7 ? 200 : 0));
  });
  await menu(page, 'type.characters');
  await page.waitForSelector('#glyph-search');
  await page.fill('#glyph-search', 'smiling');
  await page.fill('#glyph-search', 'smiling face');
  await page.waitForTimeout(500);
  assert.deepEqual(await page.$$eval('#glyph-grid .glyph', (b) => b.map((x) => x.textContent)), ['☺']);
  await page.focus('#glyph-search');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('glyph-dialog'));

  // typing: they go into the text box at its caret
  await page.click('button[data-tool="text"]');
  const box = await page.evaluate(() => { const r = document.getElementById('view').getBoundingClientRect(); const [x, y] = window.Yusk.state.view.toScreen(300, 200); return [r.left + x, r.top + y]; });
  await page.mouse.click(box[0], box[1]);
  await page.waitForSelector('#text-edit:not([hidden])');
  await page.keyboard.type('Hi ');
  await menu(page, 'type.characters');
  await page.waitForFunction(() => document.querySelectorAll('#glyph-grid .glyph').length === 7);
  await page.click('#glyph-grid .glyph:last-child');
  await page.click('#glyph-dialog button[data-value="insert"]');
  await page.waitForFunction(() => !document.getElementById('glyph-dialog'));
  assert.equal(await page.inputValue('#text-edit'), 'Hi ☺');
  assert.deepEqual(errors, []);
  await context.close();
});

function colourAnswers() {
  const b = (s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));
  const s = (u) => { let t = ''; for (let i = 0; i < u.length; i += 0x8000) t += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000)); return btoa(t); };
  Object.assign(window.__fake.answers, {
    'color.profiles': { ok: true, screen: 'Built-in display', profiles: [{ id: '/usr/share/color/icc/press.icc', name: 'Press Coated', space: 'CMYK', cls: 'prtr' }] },
    // RGB targets: each channel inverted, alpha carried; through CMYK and back: a fixed colour, three samples
    'color.convert': (r) => {
      const px = b(r.pixels), n = r.w * r.h;
      if (r.back) { const o = new Uint8Array(n * 3); for (let i = 0; i < n; i++) o.set([10, 20, 30], i * 3); return { ok: true, ch: 3, pixels: s(o), space: 'RGB ' }; }
      const o = new Uint8Array(n * 4);
      for (let i = 0; i < n * 4; i++) o[i] = i % 4 === 3 ? px[i] : 255 - px[i];
      return { ok: true, ch: 4, pixels: s(o), space: 'RGB ' };
    },
  });
}

test('the colour profile dialog lists the native profiles, converts every layer, proofs in CMYK, assigns and shows failures', async () => {
  const { page, context, errors } = await withJob(colourAnswers);
  await page.evaluate(() => window.Yusk.run('layer.new')); // an empty layer stays empty
  const pixel = (i, x, y) => page.evaluate(([i, x, y]) => Array.from(window.Yusk.state.doc.layers[i].surface.getImageData(x, y, 1, 1).data), [i, x, y]);
  const before = await pixel(0, 10, 10);
  await menu(page, 'image.profile');
  await page.waitForSelector('#cp-dialog');
  assert.equal(await text(page, '#cp-current'), 'The picture’s profile: sRGB. The screen’s: Built-in display.');
  await shot(page, 'colour');
  const options = await page.$$eval('#cp-profile option', (o) => o.map((x) => x.textContent));
  assert.deepEqual(options.slice(-2), ['Grey (gamma 2.2) (GRAY)', 'Press Coated (CMYK)']);
  await page.selectOption('#cp-profile', { label: 'Display P3 (RGB)' });
  await page.selectOption('#cp-intent', 'perceptual');
  await page.uncheck('#cp-bpc');
  await page.click('#cp-dialog button[data-value="convert"]');
  await page.waitForFunction(() => !document.getElementById('cp-dialog'));
  const conv = await requests(page, 'color.convert');
  assert.equal(conv.length, 2, 'one request a layer');
  const { pixels, ...args } = conv[0];
  assert.deepEqual(args, { cmd: 'color.convert', w: 600, h: 400, depth: 'u8', ch: 4, from: 'srgb', to: 'p3', intent: 'perceptual', bpc: false });
  assert.equal(pixels.length, Math.ceil((600 * 400 * 4) / 3) * 4);
  assert.deepEqual(await pixel(0, 10, 10), [255 - before[0], 255 - before[1], 255 - before[2], 255]);
  assert.deepEqual(await pixel(1, 10, 10), [0, 0, 0, 0], 'transparent stays transparent');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.profile), 'p3');
  await page.evaluate(() => window.Yusk.run('undo'));
  assert.deepEqual(await pixel(0, 10, 10), before);
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.profile), undefined);
  await page.evaluate(() => window.Yusk.run('redo'));

  // proofing in the CMYK profile goes there and back into the picture's profile, as a layer on top
  await menu(page, 'image.profile');
  await page.waitForSelector('#cp-dialog');
  assert.equal(await text(page, '#cp-current'), 'The picture’s profile: Display P3. The screen’s: Built-in display.');
  await page.selectOption('#cp-profile', { label: 'Press Coated (CMYK)' });
  await page.click('#cp-dialog button[data-value="proof"]');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 3);
  const { pixels: _p, ...proof } = (await requests(page, 'color.convert')).at(-1);
  assert.deepEqual(proof, { cmd: 'color.convert', w: 600, h: 400, depth: 'u8', ch: 4, from: 'p3', to: '/usr/share/color/icc/press.icc', intent: 'relative', bpc: true, back: 'p3', backIntent: 'relative', backBpc: true });
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.active.name), 'Proof: Press Coated');
  assert.deepEqual(await pixel(2, 10, 10), [10, 20, 30, 255], 'the flattened picture is opaque; its alpha comes back');

  // a CMYK profile is no document profile; a failure is told in the dialog
  await menu(page, 'image.profile');
  await page.waitForSelector('#cp-dialog');
  await page.selectOption('#cp-profile', { label: 'Press Coated (CMYK)' });
  await page.click('#cp-dialog button[data-value="assign"]');
  assert.equal(await text(page, '#cp-note'), 'Only an RGB profile can be the picture’s own profile.');
  await answer(page, 'color.convert', { ok: false, msg: 'That colour profile could not be read.' });
  await page.click('#cp-dialog button[data-value="convert"]');
  await page.waitForFunction(() => document.getElementById('cp-note').textContent === 'That colour profile could not be read.');
  await page.selectOption('#cp-profile', { label: 'Adobe RGB (1998) (RGB)' });
  await page.click('#cp-dialog button[data-value="assign"]');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.profile), 'adobergb');
  // the CMYK export converts from the picture's profile
  await answer(page, 'color.encodeCMYK', { ok: false, msg: 'stop here' });
  await menu(page, 'save.cmyk.tiff');
  await waitFor(page, 'color.encodeCMYK');
  assert.equal((await requests(page, 'color.encodeCMYK'))[0].from, 'adobergb');
  // ... into the CMYK profile proofed in above, with its intent
  assert.deepEqual([(await requests(page, 'color.encodeCMYK'))[0].cmyk, (await requests(page, 'color.encodeCMYK'))[0].intent],
    ['/usr/share/color/icc/press.icc', 'relative']);
  assert.deepEqual(await menuIds(page, 'Image'), ['image.ocr', 'image.document', 'image.profile']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a large picture is converted in strips of rows, each request carrying at most 2^21 pixels', async () => {
  const p = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'file', name: 'wide.png', image: ${JSON.stringify(`${srv.base}/job/wide`)} }; (${colourAnswers})();`,
  });
  const { page, context, errors } = p;
  await page.waitForFunction(() => window.Yusk.state.doc);
  const at = () => page.evaluate(() => Array.from(window.Yusk.state.doc.layers[0].surface.getImageData(2000, 1050, 1, 1).data));
  const before = await at();
  await menu(page, 'image.profile');
  await page.waitForSelector('#cp-dialog');
  await page.selectOption('#cp-profile', { label: 'Display P3 (RGB)' });
  await page.click('#cp-dialog button[data-value="convert"]');
  await page.waitForFunction(() => window.Yusk.state.doc.profile === 'p3');
  assert.deepEqual((await requests(page, 'color.convert')).map((r) => [r.w, r.h]), [[2100, 998], [2100, 102]]);
  assert.deepEqual(await at(), [255 - before[0], 255 - before[1], 255 - before[2], 255], 'the last strip lands on its rows');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Select Document and Crop to Document use the detected document; Select Faces selects every face; nothing found is said', async () => {
  const { page, context, errors } = await withJob(() => {
    window.__fake.answers['vision.quad'] = { ok: true, w: 600, h: 400, quads: [
      { pts: [[20, 20], [60, 20], [60, 50], [20, 50]], confidence: 0.9, kind: 'rectangle', area: 1200 },
      { pts: [[100, 50], [500, 70], [480, 350], [120, 330]], confidence: 0.8, kind: 'document', area: 100000 },
    ] };
    window.__fake.answers.faces = { ok: true, faces: [{ box: [10, 20, 40, 50] }, { box: [580, 300, 40, 40] }] };
  });
  await menu(page, 'select.document');
  await page.waitForFunction(() => !window.Yusk.state.doc.selection.empty);
  assert.deepEqual(await selectionBox(page), { x: 100, y: 50, w: 400, h: 300 });
  assert.ok((await requests(page, 'vision.quad'))[0].png.length > 100);
  await menu(page, 'select.faces');
  await page.waitForFunction(() => window.Yusk.state.doc.selection.shapes.length === 2);
  assert.deepEqual(await page.evaluate(() => window.Yusk.state.doc.selection.shapes.map((s) => [s.kind, s.x, s.y, s.w, s.h])),
    [['ellipse', 10, 20, 40, 50], ['ellipse', 580, 300, 20, 40]], 'a face over the edge is cut at it');
  // the document straightened: its opposite sides averaged, (400.5 + 360.6) / 2 × (280.7 + 280.7) / 2
  await menu(page, 'image.document');
  await page.waitForFunction(() => window.Yusk.state.doc.width !== 600);
  assert.deepEqual(await page.evaluate(() => [window.Yusk.state.doc.width, window.Yusk.state.doc.height, window.Yusk.state.doc.layers.length]), [381, 281, 1]);
  await page.evaluate(() => window.Yusk.run('undo'));
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.width), 600);

  await answer(page, 'vision.quad', { ok: true, w: 600, h: 400, quads: [] });
  await answer(page, 'faces', { ok: true, faces: [] });
  await menu(page, 'image.document');
  await menu(page, 'select.faces');
  await page.waitForFunction(() => /faces/.test(document.getElementById('toasts').textContent));
  await page.waitForFunction(() => /rectangle/.test(document.getElementById('toasts').textContent));
  const t = await toastText(page);
  assert.match(t, /No document or rectangle was found in this picture\./);
  assert.match(t, /No faces were found in this picture\./);
  await answer(page, 'faces', { ok: false, msg: 'Face finding is not available here.' });
  await menu(page, 'select.faces');
  await page.waitForFunction(() => /Face finding is not available here\./.test(document.getElementById('toasts').textContent));
  assert.deepEqual(await menuIds(page, 'Select'), ['select.all', 'select.none', 'select.invert', 'select.subject', 'select.people', 'select.faces', 'select.document']);
  assert.deepEqual(errors, []);
  await context.close();
});

function folderAnswers() {
  const base = window.__base;
  Object.assign(window.__fake.answers, {
    'prefs.load': { ok: true, json: JSON.stringify({ dir: '/home/u/out' }) },
    'file.pickFolder': { ok: true, path: '/home/u/Shots', name: 'Shots' },
    'file.list': (r) => ({ ok: true, more: !r.recursive, files: [
      { path: '/home/u/Shots/a.png', name: 'a.png', rel: 'a.png', size: 2048 },
      ...(r.recursive ? [{ path: '/home/u/Shots/old/b.png', name: 'b.png', rel: 'old/b.png', size: 3 * 1024 * 1024 }] : []),
    ] }),
    'file.read': (r) => ({ ok: true, url: `${base}/tmp/${r.path.endsWith('a.png') ? 'A' : 'B'}`, name: r.path.split('/').pop(), ppi: 72 }),
    'file.tiff': { ok: true, data: 'SUkqAAgAAAA=' },
    'file.exists': { ok: true, exists: true },
    'file.write': (r) => ({ ok: true, path: r.unique ? 'harbour 2.tif' : r.name, full: `${r.dir}/${r.unique ? 'harbour 2.tif' : r.name}`, dir: r.dir, where: 'out', bytes: 8 }),
  });
}

test('Open Folder lists the folder’s pictures and opens them in tabs or as layers; TIFF export asks before replacing; Show in Files shows it', async () => {
  const { page, context, errors } = await withJob(folderAnswers);
  await menu(page, 'file.folder');
  await page.waitForSelector('#fb-dialog #fb-list li');
  assert.deepEqual((await requests(page, 'file.pickFolder'))[0], { cmd: 'file.pickFolder', prompt: 'Open', message: 'Choose a folder of pictures', dir: '' });
  assert.deepEqual((await requests(page, 'file.list'))[0], { cmd: 'file.list', dir: '/home/u/Shots', recursive: false });
  assert.equal(await text(page, '#fb-note'), '1 picture (the first ones; the folder holds more).');
  await page.check('#fb-recursive');
  await page.waitForFunction(() => document.querySelectorAll('#fb-list li').length === 2);
  assert.deepEqual(await page.$$eval('#fb-list li', (l) => l.map((x) => x.textContent.trim())), ['a.png2 KB', 'old/b.png3.0 MB']);
  await shot(page, 'folder');
  // a picture is open here, so each goes to a tab of its own as PNG bytes with its name
  await page.click('#fb-dialog button[data-value="open"]');
  await page.waitForFunction(() => !document.getElementById('fb-dialog'));
  const opened = await requests(page, 'open.data');
  assert.deepEqual(opened.map((o) => o.name), ['a.png', 'b.png']);
  assert.deepEqual(await page.evaluate(async (b64) => window.__fake.sizeOf(b64), opened[1].png), [50, 20]);
  assert.deepEqual((await requests(page, 'file.release')).map((r) => r.url), [`${srv.base}/tmp/A`, `${srv.base}/tmp/B`]);
  // as layers of this picture
  await menu(page, 'file.folder');
  await page.waitForSelector('#fb-dialog #fb-list li');
  await page.click('#fb-dialog button[data-value="layers"]');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.active.name), 'a.png');
  // a folder that went away: the native sentence
  await answer(page, 'file.list', { ok: false, msg: 'That folder is not there any more (moved, renamed or on a disk that is not connected).' });
  await menu(page, 'file.folder');
  await page.waitForFunction(() => /not there any more/.test(document.getElementById('fb-note')?.textContent || ''));
  assert.equal((await requests(page, 'file.pickFolder')).at(-1).dir, '/home/u/Shots', 'the chooser opens where it was last');
  await page.click('#fb-dialog button[data-value="cancel"]');

  // TIFF export into the save folder, which holds that name already: Keep Both numbers the new one
  assert.deepEqual((await menuIds(page, 'File')).filter((i) => i === 'file.reveal'), ['file.reveal']);
  await menu(page, 'save.tiff');
  await page.waitForSelector('#tiff-dialog');
  await page.fill('#tiff-author', 'Ana Ruiz');
  await page.fill('#tiff-copyright', '© 2026 Ana Ruiz & Co');
  await page.click('#tiff-dialog button[data-value="ok"]');
  await page.waitForSelector('#replace-dialog');
  assert.equal(await text(page, '#replace-text'), '“harbour.tif” is already in /home/u/out.');
  const [tiff] = await requests(page, 'file.tiff');
  assert.deepEqual({ ...tiff, png: typeof tiff.png, xmp: typeof tiff.xmp }, { cmd: 'file.tiff', png: 'string', icc: 'srgb', lzw: true, author: 'Ana Ruiz', copyright: '© 2026 Ana Ruiz & Co', xmp: 'string' });
  assert.match(tiff.xmp, /<dc:rights><rdf:Alt><rdf:li xml:lang="x-default">© 2026 Ana Ruiz &amp; Co<\/rdf:li>/);
  assert.match(tiff.xmp, /<dc:title><rdf:Alt><rdf:li xml:lang="x-default">harbour<\/rdf:li>/);
  assert.deepEqual((await requests(page, 'file.exists'))[0], { cmd: 'file.exists', dir: '/home/u/out', name: 'harbour.tif' });
  await page.click('#replace-dialog button[data-value="unique"]');
  await waitFor(page, 'file.write');
  assert.deepEqual((await requests(page, 'file.write'))[0], { cmd: 'file.write', data: 'SUkqAAgAAAA=', name: 'harbour.tif', dir: '/home/u/out', unique: true });
  await page.waitForFunction(() => /Exported as \/home\/u\/out\/harbour 2\.tif\./.test(document.getElementById('toasts').textContent));
  await menu(page, 'file.reveal');
  await waitFor(page, 'file.reveal');
  assert.deepEqual((await requests(page, 'file.reveal'))[0], { cmd: 'file.reveal', path: '/home/u/out/harbour 2.tif' });
  // Cancel writes nothing; a write failure is told
  await menu(page, 'save.tiff');
  await page.waitForSelector('#tiff-dialog');
  assert.equal(await page.inputValue('#tiff-author'), 'Ana Ruiz', 'the details are kept for the next export');
  await page.click('#tiff-dialog button[data-value="ok"]');
  await page.waitForSelector('#replace-dialog');
  await page.click('#replace-dialog button[data-value="cancel"]');
  await page.waitForFunction(() => !document.getElementById('replace-dialog'));
  assert.equal((await requests(page, 'file.write')).length, 1);
  await answer(page, 'file.exists', { ok: true, exists: false });
  await answer(page, 'file.write', { ok: false, msg: 'Could not write in “out”: Permission denied.' });
  await menu(page, 'save.tiff');
  await page.waitForSelector('#tiff-dialog');
  await page.click('#tiff-dialog button[data-value="ok"]');
  await page.waitForFunction(() => /Permission denied/.test(document.getElementById('toasts').textContent));
  assert.equal((await requests(page, 'file.write')).at(-1).replace, undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Add Open Pictures as Layers takes the other tabs’ pictures', async () => {
  const { page, context, errors } = await withJob();
  await page.evaluate(async () => {
    const mine = await window.Yusk.IO.flatForProcessor();
    window.__fake.answers['file.openImages'] = { ok: true, images: [null, mine, { name: 'other.png', png: await window.__fake.pngOf(30, 20, '#ff0000'), w: 30, h: 20 }] };
  });
  await menu(page, 'layer.fromTabs');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);
  assert.deepEqual(await page.evaluate(() => { const l = window.Yusk.state.doc.active; return [l.name, l.surface.width, l.surface.height]; }), ['other.png', 30, 20]);
  assert.deepEqual(errors, []);
  await context.close();
});

function presetAnswers() {
  const f = window.__fake;
  f.lib = JSON.stringify({ presets: [{ name: 'Dusk', t: 100, prompt: 'a harbour at dusk', steps: '30', cfg: '6', w: '768', h: '512', seedMode: 'fixed', seed: '42', strength: 0.4, sampler: 'euler', scheduler: 'karras', engine: 'draw', negative: 'fog' }], deleted: [] });
  f.pull = [{ name: 'this Mac', via: 'this Mac', json: f.lib },
    { name: 'studio-ab12cd', via: 'OneDrive', json: JSON.stringify({ app: 'Ossel Brume', presets: [{ name: 'Noon', t: 200, prompt: 'noon light', seedMode: 'random' }], deleted: [{ name: 'Dusk', t: 50 }] }) }];
  Object.assign(f.answers, {
    'lib.load': (r) => ({ ok: true, json: r.name === 'presets' ? f.lib : '' }),
    'lib.save': (r) => { if (r.name === 'presets') f.lib = r.json; return { ok: true }; },
    'sync.pull': () => ({ ok: true, files: f.pull, usb: 'the OSSEL USB is not plugged in', onedrive: 'ok', usbPending: false, device: 'desk-1a2b3c', absent: ['usb'] }),
    'sync.push': { ok: true, usb: 'the OSSEL USB is not plugged in', onedrive: 'ok', usbPending: true, changed: true, device: 'desk-1a2b3c', absent: ['usb'] },
  });
}

test('presets: the kept and synced ones merge, a preset is saved, applied, renamed and deleted, each change is pushed, and a change notice brings another computer’s', async () => {
  const { page, context, errors } = await withJob(presetAnswers);
  await page.waitForFunction(() => document.querySelectorAll('#g-preset option').length === 3);
  const names = () => page.$$eval('#g-preset option', (o) => o.slice(1).map((x) => x.value));
  assert.deepEqual(await names(), ['Dusk', 'Noon'], 'an older deletion elsewhere keeps Dusk');
  assert.equal(await text(page, '#g-preset-sync'), 'OneDrive: in step', 'a USB that is not plugged in is not mentioned');
  assert.ok(JSON.parse(await page.evaluate(() => window.__fake.lib)).presets.some((p) => p.name === 'Noon'), 'the merge is kept');
  assert.equal((await requests(page, 'sync.push')).length, 0, 'reading pushes nothing');

  await page.selectOption('#g-preset', 'Dusk');
  const panel = () => page.evaluate(() => Object.fromEntries(['g-prompt', 'g-negative', 'g-steps', 'g-cfg', 'g-w', 'g-h', 'g-seed', 'g-strength'].map((id) => [id, document.getElementById(id).value]).concat([['random', document.getElementById('g-random').checked]])));
  assert.deepEqual(await panel(), { 'g-prompt': 'a harbour at dusk', 'g-negative': 'fog', 'g-steps': '30', 'g-cfg': '6', 'g-w': '768', 'g-h': '512', 'g-seed': '42', 'g-strength': '40', random: false });

  // save the panel under a new name
  await page.fill('#g-prompt', 'a lighthouse');
  await page.click('#g-preset-save');
  await page.fill('#preset-name', 'Lighthouse');
  await page.click('#preset-dialog button[data-value="ok"]');
  await waitFor(page, 'sync.push');
  const snap = JSON.parse((await requests(page, 'sync.push'))[0].json);
  assert.equal(snap.app, 'Ossel Brume');
  const saved = snap.presets.find((p) => p.name === 'Lighthouse');
  assert.equal(saved.prompt, 'a lighthouse');
  assert.equal(saved.seedMode, 'fixed');
  assert.equal(saved.seed, '42');
  assert.equal(saved.strength, 0.4);
  assert.deepEqual(await names(), ['Dusk', 'Lighthouse', 'Noon']);
  assert.equal(await text(page, '#g-preset-sync'), 'OneDrive: in step');
  assert.equal(await page.$eval('#g-preset-sync', (e) => e.classList.contains('error')), false);
  // rename: the old name is pushed as deleted
  await page.click('#g-preset-rename');
  await page.fill('#preset-name', 'Beacon');
  await page.click('#preset-dialog button[data-value="ok"]');
  await waitFor(page, 'sync.push', 2);
  const renamed = JSON.parse((await requests(page, 'sync.push'))[1].json);
  assert.deepEqual(renamed.presets.map((p) => p.name), ['Beacon', 'Dusk', 'Noon']);
  assert.ok(renamed.deleted.some((d) => d.name === 'Lighthouse'));
  await page.click('#g-preset-delete');
  await waitFor(page, 'sync.push', 3);
  assert.deepEqual(await names(), ['Dusk', 'Noon']);
  // another computer renamed Noon: the notice reads the places again
  await page.evaluate(() => {
    window.__fake.pull = [...window.__fake.pull, { name: 'studio-ab12cd', via: 'USB', json: JSON.stringify({ app: 'Ossel Brume', presets: [{ name: 'Midday', t: Date.now() + 1e6, prompt: 'noon light' }], deleted: [{ name: 'Noon', t: Date.now() + 1e6 }] }) }];
    window.Yusk.SYNC.changed();
  });
  await page.waitForFunction(() => [...document.querySelectorAll('#g-preset option')].some((o) => o.value === 'Midday'));
  assert.deepEqual(await names(), ['Dusk', 'Midday']);
  // a push with neither place set up: a neutral line, no error and no word of them
  await answer(page, 'sync.push', { ok: false, usb: 'the OSSEL USB is not plugged in', onedrive: 'OneDrive\'s folder was not found on this Mac (is OneDrive signed in?)', usbPending: true, changed: true, absent: ['usb', 'onedrive'] });
  await page.selectOption('#g-preset', 'Dusk');
  await page.click('#g-preset-delete');
  await page.waitForFunction(() => document.getElementById('g-preset-sync').textContent === 'Saved on this computer.');
  assert.equal(await page.$eval('#g-preset-sync', (e) => e.classList.contains('error')), false);
  // a place that is set up and could not be written: its sentence, marked as a failure
  await answer(page, 'sync.push', { ok: false, usb: 'the OSSEL USB is not plugged in', onedrive: 'The folder is read-only.', usbPending: true, changed: true, absent: ['usb'] });
  await page.selectOption('#g-preset', 'Midday');
  await page.click('#g-preset-delete');
  await page.waitForFunction(() => document.getElementById('g-preset-sync').classList.contains('error'));
  assert.equal(await text(page, '#g-preset-sync'), 'OneDrive: The folder is read-only.');
  // reading with neither place there says nothing
  await answer(page, 'sync.pull', { ok: false, files: [], usb: 'the OSSEL USB is not plugged in', onedrive: 'OneDrive\'s folder was not found on this Mac (is OneDrive signed in?)' });
  await page.evaluate(() => window.Yusk.SYNC.changed());
  await page.waitForFunction(() => document.getElementById('g-preset-sync').hidden);
  await shot(page, 'presets');
  assert.deepEqual(errors, []);
  await context.close();
});

test('prompt planning is offered for a stored key only, sends the idea, fills the prompts from the answer and shows refusals', async () => {
  const { page, context, errors } = await withJob(() => {
    Object.assign(window.__fake.answers, {
      'aix.openai.status': { ok: true, key: true, tail: 'x9Z2' },
      'nb.status': { ok: true, key: false },
      'aix.openai.text': { ok: true, model: 'gpt-4.1-mini', text: '```json\n{"prompt": "A red lighthouse on black rocks at dusk, long exposure", "negative": ["blur", "text"]}\n```' },
    });
  });
  await page.waitForSelector('#g-plan:not([hidden])');
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'menu.set').at(-1).menus.find((m) => m.label === 'Draw').sub.some((e) => e.id === 'gen.plan'));
  await page.fill('#g-prompt', 'lighthouse, red');
  await page.click('#g-plan');
  await page.waitForSelector('#plan-dialog');
  assert.deepEqual(await page.$$eval('#plan-service option', (o) => o.map((x) => x.value)), ['openai'], 'Gemini has no key');
  await page.click('#plan-dialog button[data-value="plan"]');
  await page.waitForFunction(() => document.getElementById('plan-prompt').value);
  const [req] = await requests(page, 'aix.openai.text');
  assert.deepEqual({ ...req, id: typeof req.id, system: typeof req.system }, { cmd: 'aix.openai.text', id: 'string', models: ['gpt-4.1-mini', 'gpt-4o-mini'], system: 'string', prompt: 'Idea: lighthouse, red', json: true });
  assert.equal(await text(page, '#plan-note'), 'Planned by gpt-4.1-mini.');
  await shot(page, 'plan');
  await page.click('#plan-dialog button[data-value="use"]');
  assert.equal(await page.inputValue('#g-prompt'), 'A red lighthouse on black rocks at dusk, long exposure');
  assert.equal(await page.inputValue('#g-negative'), 'blur, text');

  // the provider's refusal, and an answer that holds no prompt
  await answer(page, 'aix.openai.text', { ok: false, http: 429, msg: 'Rate limit reached for gpt-4.1-mini.', code: 'rate_limit_exceeded' });
  await page.click('#g-plan');
  await page.waitForSelector('#plan-dialog');
  await page.click('#plan-dialog button[data-value="plan"]');
  await page.waitForFunction(() => /refused/.test(document.getElementById('plan-note').textContent));
  assert.equal(await text(page, '#plan-note'), 'OpenAI refused (429): Rate limit reached for gpt-4.1-mini.');
  await answer(page, 'aix.openai.text', { ok: true, model: 'gpt-4.1-mini', text: 'I cannot help with that.' });
  await page.click('#plan-dialog button[data-value="plan"]');
  await page.waitForFunction(() => /not with a prompt/.test(document.getElementById('plan-note').textContent));
  await page.click('#plan-dialog button[data-value="use"]');
  assert.equal(await text(page, '#plan-note'), 'Plan first; then the prompt can be used.');
  await page.click('#plan-dialog button[data-value="close"]');
  assert.deepEqual(errors, []);
  await context.close();

  // without any key there is no planning
  const p2 = await withJob(() => { window.__fake.answers['aix.openai.status'] = { ok: true, key: false }; window.__fake.answers['nb.status'] = { ok: true, key: false }; });
  await waitFor(p2.page, 'nb.status');
  assert.equal(await p2.page.isHidden('#g-plan'), true);
  assert.equal((await menuIds(p2.page, 'Draw')).includes('gen.plan'), false);
  // a key stored in the application's sheet: planning shows when the page has the focus back
  await answer(p2.page, 'nb.status', { ok: true, key: true, tail: 'abcd', service: 'gemini' });
  await p2.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await p2.page.waitForSelector('#g-plan:not([hidden])');
  await p2.page.click('#g-plan');
  await p2.page.waitForSelector('#plan-dialog');
  assert.deepEqual(await p2.page.$$eval('#plan-service option', (o) => o.map((x) => x.value)), ['gemini']);
  await answer(p2.page, 'aix.gemini.text', { ok: false, http: 403, msg: 'The caller does not have permission', reason: 'PERMISSION_DENIED', service: 'gemini' });
  await p2.page.fill('#plan-idea', 'a quiet bay');
  await p2.page.click('#plan-dialog button[data-value="plan"]');
  await p2.page.waitForFunction(() => /refused/.test(document.getElementById('plan-note').textContent));
  assert.equal(await text(p2.page, '#plan-note'), 'Gemini refused (403): The caller does not have permission.');
  const [g] = await requests(p2.page, 'aix.gemini.text');
  assert.deepEqual([g.models, g.prompt, g.json], [['gemini-2.5-flash', 'gemini-2.0-flash'], 'Idea: a quiet bay', true]);
  await p2.context.close();
});

test('the Draw menu installs the model and frees the engine; the brush picks a screen colour; the keyboard layout is asked at start', async () => {
  const { page, context, errors } = await withJob(() => {
    Object.assign(window.__fake.answers, {
      'kbd.state': { ok: true, name: 'Arabic', id: 'ara', lang: 'ar', rtl: true },
      'color.pick': { ok: true, hex: '#12AB34' },
      'gen.prepare': { ok: false, missing: true, msg: 'The drawing model is not on the USB (Ossel Brume/AI model/draw). Plug in the OSSEL USB - or find that folder.' },
      'gen.free': { ok: true },
      'save.where': { ok: true, path: '/home/u/Pictures', name: 'Pictures' },
    });
  });
  // without a save folder of the user's, Preferences names the one the application chooses
  await page.evaluate(() => window.Yusk.SH.preferences());
  await page.waitForFunction(() => document.getElementById('p-dir').textContent === 'Pictures (TALVORA’s choice)');
  await page.click('#prefs-dialog button[value="ok"]');
  assert.equal(await page.getAttribute('#g-prompt', 'dir'), 'rtl');
  await page.click('[data-cmd="brush.pick"]');
  await page.waitForFunction(() => document.getElementById('brush-color').value === '#12ab34');
  assert.equal(await page.evaluate(() => window.Yusk.state.brush.color), '#12ab34');
  await menu(page, 'gen.install');
  await page.waitForFunction(() => /not on the USB/.test(document.getElementById('g-label').textContent));
  assert.match(await toastText(page), /Plug in the OSSEL USB - or find that folder\./);
  await menu(page, 'gen.free');
  await waitFor(page, 'gen.free');
  await page.waitForFunction(() => /memory is free/.test(document.getElementById('st-msg').textContent));
  assert.deepEqual(await menuIds(page, 'Draw').then((ids) => ids.filter((i) => i.startsWith('gen.install') || i === 'gen.free')), ['gen.install', 'gen.installFrom', 'gen.free']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Help › Connect an Assistant tells whether the connector listens and shows its package; Edit › Re-type fixes a prompt typed on the Arabic layout', async () => {
  const { page, context, errors } = await withJob(() => {
    Object.assign(window.__fake.answers, {
      'connector.info': { ok: true, port: 51234, listening: true },
      'connector.install': { ok: true, claude: false, path: '/usr/share/talvora/TALVORA Connector.mcpb' },
      'kbd.fix': (r) => ({ ok: true, fixed: r.text === 'ش' ? 'a' : 'a red boat', en: 1, ar: 0, sure: true, layout: 'Arabic' }),
      'kbd.latin': { ok: true, name: 'English (US)' },
    });
  });
  await menu(page, 'help.connector');
  await page.waitForSelector('#connector-dialog');
  assert.equal(await text(page, '#connector-line'), 'The connector listens on 127.0.0.1:51234 for assistants on this computer.');
  await page.click('#connector-dialog button[data-value="install"]');
  await page.waitForFunction(() => /shown in Files/.test(document.getElementById('connector-note').textContent));
  assert.equal(await text(page, '#connector-note'), 'The package is shown in Files: /usr/share/talvora/TALVORA Connector.mcpb');
  await page.click('#connector-dialog button[data-value="close"]');
  await answer(page, 'connector.install', { ok: false, msg: 'The connector is not in this copy of TALVORA' });
  await answer(page, 'connector.info', { ok: true, port: 51234, listening: false });
  await menu(page, 'help.connector');
  await page.waitForSelector('#connector-dialog');
  assert.match(await text(page, '#connector-line'), /not listening/);
  await page.click('#connector-dialog button[data-value="install"]');
  await page.waitForFunction(() => document.getElementById('connector-note').textContent === 'The connector is not in this copy of TALVORA.');
  await page.click('#connector-dialog button[data-value="close"]');

  await page.fill('#g-prompt', 'ش ق.سي لخشف');
  await menu(page, 'edit.retype');
  await waitFor(page, 'kbd.latin');
  assert.deepEqual((await requests(page, 'kbd.fix'))[0], { cmd: 'kbd.fix', text: 'ش ق.سي لخشف' });
  assert.equal(await page.inputValue('#g-prompt'), 'a red boat');
  await page.waitForFunction(() => /English \(US\)/.test(document.getElementById('st-msg').textContent));
  await answer(page, 'kbd.fix', { ok: false, msg: 'no Arabic layout on this Mac' });
  await menu(page, 'edit.retype');
  await page.waitForFunction(() => /No Arabic layout on this Mac\./.test(document.getElementById('toasts').textContent));
  assert.deepEqual(await menuIds(page, 'Help'), ['help.shortcuts', 'help.connector', 'about']);
  assert.deepEqual(errors, []);
  await context.close();
});

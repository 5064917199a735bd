// The editor page in headless chromium against a fake bridge: opening, painting, selecting, drawing with
// streamed progress, cancelling, undo, layers, saving, pasting, dropping, the agent tools and the native menus.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launch, openPage, requests, pngFile, outDir, screenOf } from './harness.js';

let srv, browser;
const shots = process.env.PAGE_SHOTS === '1';

before(async () => {
  srv = await startServer();
  srv.files.set('/job/image', { type: 'image/png', body: pngFile(1200, 800, [40, 90, 160]) });
  srv.files.set('/job/big', { type: 'image/png', body: pngFile(4000, 3000, [10, 200, 60]) });
  srv.files.set('/tmp/PASTED-1', { type: 'image/png', body: pngFile(200, 100, [250, 0, 0]) });
  browser = await launch();
  if (shots) fs.mkdirSync(outDir, { recursive: true });
});

after(async () => { await browser?.close(); srv?.server.close(); });

async function shot(page, name) { if (shots) await page.screenshot({ path: path.join(outDir, `${name}.png`) }); }

async function withJob(opts = {}, image = '/job/image', name = 'coast.png') {
  const p = await openPage(browser, srv.base, {
    ...opts,
    setup: `window.__fake.job = { ok: true, mode: 'file', name: ${JSON.stringify(name)}, image: ${JSON.stringify(srv.base + image)} };`,
  });
  await p.page.waitForFunction(() => window.Yusk.state.doc);
  return p;
}

async function dragOnPicture(page, from, to, steps = 8) {
  const a = await screenOf(page, ...from), b = await screenOf(page, ...to);
  await page.mouse.move(a[0], a[1]);
  await page.mouse.down();
  await page.mouse.move(b[0], b[1], { steps });
  await page.mouse.up();
}

// RGBA of the flattened picture at picture pixel (x, y).
function flatPixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const d = window.Yusk.state.doc;
    const c = document.createElement('canvas'); c.width = d.width; c.height = d.height;
    const ctx = c.getContext('2d');
    for (const l of d.layers) if (l.visible) { ctx.globalAlpha = l.opacity; ctx.drawImage(l.surface.canvas, l.x, l.y); }
    return Array.from(ctx.getImageData(x, y, 1, 1).data);
  }, [x, y]);
}

const layerNames = (page) => page.evaluate(() => window.Yusk.state.doc.layers.map((l) => l.name));

test('an empty window asks for its job, says it is ready and sets the native menu', async () => {
  const { page, context, errors } = await openPage(browser, srv.base);
  const cmds = (await requests(page)).map((r) => r.cmd);
  for (const c of ['prefs.load', 'gen.status', 'recent.list', 'job', 'ready', 'menu.set']) assert.ok(cmds.includes(c), c);
  assert.ok(cmds.indexOf('job') < cmds.indexOf('ready'));
  const menu = (await requests(page, 'menu.set')).at(-1);
  assert.deepEqual(menu.menus.map((m) => m.label), ['File', 'Edit', 'Select', 'Layer', 'Image', 'Tools', 'Draw', 'View', 'Help']);
  assert.equal(await page.isVisible('#empty'), true);
  assert.match(await page.textContent('#recent-empty'), /beach\.png/);
  const gap = await page.$eval('#recent-empty li', (li) => li.querySelector('.dir').getBoundingClientRect().left - li.querySelector('.name').getBoundingClientRect().right);
  assert.ok(gap >= 4, `the folder stands apart from the name (${gap} px)`);
  assert.deepEqual(await page.$$eval('#g-engine > option', (o) => o.map((x) => x.value)), ['draw', 'sdxl']);
  await shot(page, 'editor-empty');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a page started again after its process ended says so and opens the job', async () => {
  const said = 'The editor page stopped unexpectedly and was started again: the changes not yet saved were lost.';
  const { page, context, errors } = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'file', name: 'coast.png', image: ${JSON.stringify(srv.base + '/job/image')}, restarted: ${JSON.stringify(said)} };`,
  });
  await page.waitForFunction(() => window.Yusk.state.doc);
  assert.deepEqual(await page.$$eval('.toast.error', (t) => t.map((x) => x.firstChild.textContent)), [said]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the job picture opens; brush strokes paint, undo and redo every step', async () => {
  const { page, context, errors } = await withJob();
  assert.deepEqual(await layerNames(page), ['Background']);
  const st = (await requests(page, 'doc.state')).at(-1);
  assert.deepEqual(st, { cmd: 'doc.state', dirty: false, open: true, name: 'coast.png' });
  const before = await flatPixel(page, 300, 300);
  const far = await flatPixel(page, 300, 500);
  await page.click('[data-tool=brush]');
  await page.fill('#brush-color', '#ff00ff');
  await page.$eval('#brush-size', (e) => { e.value = 40; e.dispatchEvent(new Event('input')); });
  await dragOnPicture(page, [200, 300], [400, 300]);
  const painted = await flatPixel(page, 300, 300);
  assert.ok(painted[0] > 240 && painted[1] < 20 && painted[2] > 240, `painted ${painted}`);
  assert.deepEqual(await flatPixel(page, 300, 500), far, 'the stroke stays where it was drawn');
  assert.equal((await requests(page, 'doc.state')).at(-1).dirty, true);
  // the eraser clears to transparent
  await page.keyboard.press('e');
  await dragOnPicture(page, [600, 100], [700, 100]);
  assert.equal((await flatPixel(page, 650, 100))[3], 0);
  await page.keyboard.press('Control+z');
  assert.equal((await flatPixel(page, 650, 100))[3], 255);
  await page.click('#undo-btn');
  assert.deepEqual(await flatPixel(page, 300, 300), before);
  await page.keyboard.press('Control+Shift+z');
  assert.deepEqual(await flatPixel(page, 300, 300), painted);
  // sixty short strokes, then sixty undos bring the picture back
  await page.evaluate(() => window.Yusk.state.history.clear());
  const untouched = await flatPixel(page, 102, 610);
  await page.keyboard.press('b');
  for (let i = 0; i < 52; i++) await dragOnPicture(page, [100 + i * 10, 600], [105 + i * 10, 620], 1);
  assert.equal(await page.evaluate(() => window.Yusk.state.history.done.length), 52);
  await page.evaluate(() => { for (let i = 0; i < 52; i++) window.Yusk.nativeMenu("undo"); });
  assert.deepEqual(await flatPixel(page, 102, 610), untouched);
  assert.equal(await page.evaluate(() => window.Yusk.state.history.canUndo), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a picture from a damaged file says so, is unsaved, and asks before it is saved over that file', async () => {
  const said = '“cut.psd” is damaged: the file ends too soon, inside its layers, at 60 % of their length. What could be read is shown.';
  const { page, context, errors } = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'file', name: 'cut.psd', image: ${JSON.stringify(srv.base + '/job/image')}, damaged: ${JSON.stringify(said)} };`,
  });
  await page.waitForSelector('#damaged-dialog[open]');
  assert.equal(await page.textContent('#damaged-text'), said);
  await page.click('#damaged-dialog button[data-value=ok]');
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'doc.state').at(-1).dirty === true);
  // under the damaged file's name: asked, and Cancel writes nothing
  await page.evaluate(() => { window.Yusk.menuInvoke({ id: 'save.psd' }); });
  await page.waitForSelector('#damaged-save-dialog[open]');
  assert.match(await page.textContent('#damaged-save-text'), /“cut\.psd” is damaged\. Saving under its name replaces the file/);
  await page.click('#damaged-save-dialog button[data-value=cancel]');
  await page.waitForTimeout(100);
  assert.equal((await requests(page, 'save.psd')).length, 0);
  // under another name (a flat PNG): not asked
  await page.evaluate(() => { window.Yusk.menuInvoke({ id: 'save.png' }); });
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'save'));
  assert.equal(await page.$('#damaged-save-dialog'), null);
  // writing over it when told to
  await page.evaluate(() => { window.Yusk.menuInvoke({ id: 'save.psd' }); });
  await page.waitForSelector('#damaged-save-dialog[open]');
  await page.click('#damaged-save-dialog button[data-value=replace]');
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'save.psd'));
  assert.equal((await requests(page, 'save.psd'))[0].name, 'cut.psd');
  assert.deepEqual(errors, []);
  await context.close();
});

test('layers: add, rename, hide, opacity, reorder, merge and delete, each undoable', async () => {
  const { page, context, errors } = await withJob();
  await page.click('[data-cmd="layer.new"]');
  await page.click('[data-cmd="layer.new"]');
  assert.deepEqual(await layerNames(page), ['Background', 'Layer 2', 'Layer 3']);
  await page.dblclick('#layer-list li:first-child .name');
  await page.fill('#rename-input', 'Sky');
  await page.click('#rename-dialog button[value=ok]');
  assert.deepEqual(await layerNames(page), ['Background', 'Layer 2', 'Sky']);
  await page.click('#layer-list li:last-child .eye');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.layers[0].visible), false);
  assert.equal((await flatPixel(page, 10, 10))[3], 0);
  await page.keyboard.press('Control+z');
  assert.equal((await flatPixel(page, 10, 10))[3], 255);
  await page.$eval('#layer-opacity', (e) => { e.value = 40; e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change')); });
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.active.opacity), 0.4);
  await page.click('[data-cmd="layer.down"]');
  assert.deepEqual(await layerNames(page), ['Background', 'Sky', 'Layer 2']);
  await page.click('[data-cmd="layer.merge"]');
  assert.deepEqual(await layerNames(page), ['Background', 'Layer 2']);
  await page.click('[data-cmd="layer.delete"]');
  assert.deepEqual(await layerNames(page), ['Layer 2']);
  // deleting the last layer is refused with a sentence
  await page.click('[data-cmd="layer.delete"]');
  assert.match(await page.textContent('#toasts'), /keeps at least one layer/);
  for (const want of [['Background', 'Layer 2'], ['Background', 'Sky', 'Layer 2'], ['Background', 'Layer 2', 'Sky']]) {
    await page.click('#undo-btn');
    assert.deepEqual(await layerNames(page), want);
  }
  // the rename dialog: Enter renames, Cancel and Escape leave the name
  for (const [close, want] of [['Enter', 'Clouds'], ['Cancel', 'Clouds'], ['Escape', 'Clouds']]) {
    await page.dblclick('#layer-list li:first-child .name');
    await page.fill('#rename-input', close === 'Enter' ? 'Clouds' : 'Rain');
    if (close === 'Cancel') await page.click('#rename-dialog button[value=cancel]');
    else await page.press('#rename-input', close);
    assert.deepEqual(await layerNames(page), ['Background', 'Layer 2', want], close);
    await page.waitForFunction(() => !document.getElementById('rename-dialog').open);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// The active layer's place, size and a digest of its pixels; `covers` tells whether it has opaque pixels
// at the given picture points.
function activeLayer(page, covers = []) {
  return page.evaluate((pts) => {
    const l = window.Yusk.state.doc.active, w = l.surface.width, h = l.surface.height;
    const px = l.surface.ctx.getImageData(0, 0, w, h).data;
    let sum = 0;
    for (let i = 0; i < px.length; i++) sum = (sum * 31 + px[i]) % 1000000007;
    const alpha = ([x, y]) => { const u = Math.floor(x - l.x), v = Math.floor(y - l.y); return u >= 0 && v >= 0 && u < w && v < h ? px[(v * w + u) * 4 + 3] : 0; };
    return { x: l.x, y: l.y, w, h, sum, covers: pts.map((p) => alpha(p) > 200) };
  }, covers);
}

const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got}, want ${want} ± ${tol}`);

test('free transform: a corner scales, outside the box rotates, inside moves; Apply keeps it, undoably', async () => {
  const { page, context, errors } = await withJob();
  await page.evaluate((base) => { window.__fake.answers.paste = { ok: true, url: `${base}/tmp/PASTED-1` }; }, srv.base);
  await page.click('#topbar [data-cmd=paste]');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);
  const start = await activeLayer(page, [[410, 310], [600, 310], [510, 400]]);
  assert.deepEqual([start.x, start.y, start.w, start.h, ...start.covers], [500, 350, 200, 100, false, false, true]);
  await page.click('[data-tool=transform]');
  // the layer is 200 × 100 at (500, 350), its centre at (600, 400)
  const cases = [
    { what: 'scale by the top left corner', from: [500, 350], to: [400, 300], apply: 'button',
      preview: (t) => near(t.sx, 2, 0.05, 'scale'),
      check: (l) => { near(l.x, 400, 2, 'x'); near(l.y, 300, 2, 'y'); near(l.w, 400, 3, 'w'); near(l.h, 200, 3, 'h'); assert.deepEqual(l.covers, [true, true, true]); } },
    { what: 'rotate by a quarter turn from outside the box', from: [800, 400], to: [600, 600], apply: 'Enter',
      preview: (t) => near(t.rot, Math.PI / 2, 0.03, 'rotation'),
      check: (l) => { near(l.x, 550, 2, 'x'); near(l.y, 300, 2, 'y'); near(l.w, 100, 3, 'w'); near(l.h, 200, 3, 'h'); assert.deepEqual(l.covers, [false, true, false]); } },
    { what: 'move from inside the box', from: [600, 400], to: [700, 480], apply: 'button',
      preview: (t) => { near(t.cx, 700, 1.5, 'centre x'); near(t.cy, 480, 1.5, 'centre y'); },
      check: (l) => { near(l.x, 600, 1, 'x'); near(l.y, 430, 1, 'y'); assert.deepEqual([l.w, l.h, l.sum], [200, 100, start.sum], 'a move keeps the pixels'); } },
  ];
  for (const c of cases) {
    await dragOnPicture(page, c.from, c.to);
    c.preview(await page.evaluate(() => window.Yusk.state.transform.t));
    await page.click('[data-tool=transform]'); // choosing the tool again keeps the transform in hand
    c.preview(await page.evaluate(() => window.Yusk.state.transform.t));
    assert.deepEqual((await activeLayer(page)).sum, start.sum, `${c.what}: nothing changes before Apply`);
    if (c.apply === 'button') await page.click('[data-cmd="transform.apply"]');
    else { await page.click('#stage', { position: { x: 5, y: 5 } }); await page.keyboard.press(c.apply); }
    c.check(await activeLayer(page, [[410, 310], [600, 310], [510, 400]]));
    assert.equal(await page.evaluate(() => window.Yusk.state.transform), null, `${c.what}: Apply puts the box away`);
    assert.equal(await page.evaluate(() => window.Yusk.state.history.undoLabel), 'Transform layer', c.what);
    await page.click('#undo-btn');
    const back = await activeLayer(page);
    assert.deepEqual([back.x, back.y, back.w, back.h, back.sum], [500, 350, 200, 100, start.sum], `${c.what}: undone`);
  }
  // Cancel drops a transform in hand
  await dragOnPicture(page, [500, 350], [400, 300]);
  await page.click('[data-cmd="transform.cancel"]');
  assert.equal(await page.evaluate(() => window.Yusk.state.transform.t.sx), 1);
  await page.click('[data-cmd="transform.apply"]');
  assert.deepEqual(await page.evaluate(() => window.Yusk.state.history.undoLabel), 'Add Pasted picture');
  await shot(page, 'editor-transform');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a selection becomes the mask: Draw streams progress and fills only the selected part', async () => {
  const { page, context, errors } = await withJob();
  await page.evaluate(() => { window.__fake.genDelay = 120; });
  await page.keyboard.press('m');
  await dragOnPicture(page, [500, 300], [700, 450]);
  const sel = await page.evaluate(() => window.Yusk.state.doc.selection.bounds(1200, 800));
  assert.deepEqual(sel, { x: 500, y: 300, w: 200, h: 150 });
  const outside = await flatPixel(page, 100, 100);
  await page.fill('#g-prompt', 'a small red boat');
  await page.fill('#g-negative', 'text');
  await page.selectOption('#g-sampler', 'euler_a');
  await page.click('#g-draw');
  await page.waitForFunction(() => /Step 2 of 4/.test(document.getElementById('g-label').textContent));
  assert.equal(await page.isEnabled('#g-cancel'), true);
  const width = await page.$eval('#g-bar', (e) => parseFloat(e.style.width));
  assert.ok(width >= 50 && width < 100, `bar ${width}`);
  await shot(page, 'editor-drawing');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);
  const [req] = await requests(page, 'gen.run');
  assert.equal(req.prompt, 'a small red boat');
  assert.equal(req.negative, 'text');
  assert.equal(req.sampler, 'euler_a');
  assert.equal(req.strength, 1);
  assert.equal(typeof req.mask, 'string');
  assert.ok(!req.image.startsWith('data:') && !req.mask.startsWith('data:'));
  assert.equal(req.w % 64, 0);
  assert.equal(Math.max(req.w, req.h), 512);
  assert.ok(Number.isInteger(req.seed));
  const names = await layerNames(page);
  assert.match(names[1], /^Fill: a small red boat/);
  const inside = await flatPixel(page, 600, 375);
  assert.deepEqual(inside.slice(0, 3), [0x22, 0xaa, 0x44]);
  assert.deepEqual(await flatPixel(page, 100, 100), outside);
  assert.deepEqual(await flatPixel(page, 480, 375), await page.evaluate(() => {
    const l = window.Yusk.state.doc.layers[0]; return Array.from(l.surface.ctx.getImageData(480, 375, 1, 1).data);
  }), 'just outside the selection the picture stays');
  assert.match(await page.textContent('#g-label'), /Drawing done/);
  assert.equal(await page.isEnabled('#g-cancel'), false);
  await page.click('#undo-btn');
  assert.equal((await layerNames(page)).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('drawing without a picture opens the drawing as a new picture; cancel stops a drawing', async () => {
  const { page, context, errors } = await openPage(browser, srv.base);
  await page.fill('#g-prompt', 'a lighthouse');
  await page.fill('#g-w', '256');
  await page.fill('#g-h', '192');
  await page.click('#g-draw');
  await page.waitForFunction(() => window.Yusk.state.doc);
  const req = (await requests(page, 'gen.run'))[0];
  assert.equal(req.no_init, true);
  assert.equal(req.w, 256); assert.equal(req.h, 192);
  assert.deepEqual(await page.evaluate(() => [window.Yusk.state.doc.width, window.Yusk.state.doc.height]), [256, 192]);
  // no file holds the drawing: it is unsaved, and closing it asks first (Cancel keeps it)
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'doc.state').at(-1).dirty === true);
  assert.match(await page.textContent('#doc-name'), /a lighthouse\.png •/);
  await page.evaluate(() => { window.Yusk.nativeMenu('close'); });
  await page.waitForSelector('#confirm-dialog[open]');
  assert.match(await page.textContent('#confirm-text'), /Save the changes to “a lighthouse\.png” before closing it\?/);
  await page.click('#confirm-dialog button[value=cancel]');
  assert.equal((await requests(page, 'close')).length, 0);
  assert.ok(await page.evaluate(() => window.Yusk.state.doc));
  await page.evaluate(() => { window.__fake.genDelay = 400; window.__fake.genSteps = 20; });
  await page.click('#g-draw');
  await page.waitForFunction(() => /Step 1 of 20/.test(document.getElementById('g-label').textContent));
  await page.click('#g-cancel');
  await page.waitForFunction(() => /stopped/.test(document.getElementById('g-label').textContent));
  assert.equal((await requests(page, 'gen.cancel')).length, 1);
  assert.equal((await layerNames(page)).length, 1);
  // an engine failure reaches the user as its sentence
  await page.evaluate(() => { window.__fake.answers['gen.run'] = { ok: false, msg: 'the draw model is not on this Mac', stopped: false }; });
  await page.click('#g-draw');
  await page.waitForFunction(() => /not on this Mac/.test(document.getElementById('toasts').textContent));
  // an Arabic prompt is translated first; a translation failure is told and nothing is drawn
  await page.evaluate(() => { window.__fake.answers['gen.run'] = undefined; window.__fake.genDelay = 5; window.__fake.genSteps = 2;
    window.__fake.answers['gen.translate'] = (r) => (r.text === 'قارب' ? { ok: true, text: 'a boat' } : { ok: false, msg: 'Arabic prompts need macOS 26 or later - type it in English.' }); });
  await page.fill('#g-prompt', 'قارب');
  await page.click('#g-draw');
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'gen.run').length === 4);
  assert.equal((await requests(page, 'gen.run'))[3].prompt, 'a boat');
  await page.fill('#g-prompt', 'بحر');
  await page.click('#g-draw');
  await page.waitForFunction(() => /need macOS 26/.test(document.getElementById('toasts').textContent));
  // a bad setting is refused before anything is sent
  await page.fill('#g-steps', '0');
  await page.click('#g-draw');
  assert.match(await page.textContent('#toasts'), /Steps is a whole number from 1 to 150/);
  assert.equal((await requests(page, 'gen.run')).length, 4);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the first drawing starts at the size the model was made for; far sizes get a note', async () => {
  const status = (extra) => `window.__fake.answers['gen.status'] = ${JSON.stringify({ ok: true, engine: true, installed: true, sdxl: { installed: true, native_size: [1024, 1024] }, ...extra })};`;
  const panel = (page) => page.evaluate(() => ({ w: document.getElementById('g-w').value, h: document.getElementById('g-h').value,
    note: document.getElementById('g-size').hidden ? '' : document.getElementById('g-size').textContent, far: document.getElementById('g-size').classList.contains('far') }));
  // a pack whose manifest tells no size keeps the panel's own
  const old = await openPage(browser, srv.base, { setup: status({}) });
  assert.deepEqual(await panel(old.page), { w: '512', h: '512', note: '', far: false });
  await old.context.close();

  const { page, context, errors } = await openPage(browser, srv.base, { setup: status({ native_size: [64, 64] }) });
  assert.deepEqual(await panel(page), { w: '64', h: '64', note: 'The model was made for 64 × 64 pictures.', far: false });
  for (const [w, h, far] of [['512', '512', /at 512 × 512 it draws slowly and poorly/], ['128', '64', null], ['64', '256', /slowly/]]) {
    await page.fill('#g-w', w);
    await page.fill('#g-h', h);
    const p = await panel(page);
    assert.equal(p.far, !!far, `${w} × ${h}`);
    if (far) assert.match(p.note, far);
  }
  await page.selectOption('#g-engine', 'sdxl');
  assert.match((await panel(page)).note, /made for 1024 × 1024: at 64 × 256 it draws poorly/);
  // a cloud engine's service picks its own sizes: no note of a local model's
  await page.selectOption('#g-engine', 'cloud:gpt');
  assert.equal((await panel(page)).note, '');
  await page.selectOption('#g-engine', 'draw');
  await page.fill('#g-w', '64');
  await page.fill('#g-h', '64');
  // a failure's sentence in the status line gives way to the next drawing that succeeds
  await page.fill('#g-prompt', 'a red circle');
  await page.evaluate(() => { window.__fake.answers['gen.run'] = { ok: false, msg: 'The drawing engine stopped.' }; });
  await page.click('#g-draw');
  await page.waitForFunction(() => document.getElementById('st-msg').classList.contains('error'));
  await page.evaluate(() => { window.__fake.answers['gen.run'] = undefined; });
  await page.click('#g-draw');
  await page.waitForFunction(() => window.Yusk.state.doc);
  const req = (await requests(page, 'gen.run')).at(-1);
  assert.deepEqual([req.w, req.h, req.steps], [64, 64, 20]);
  assert.deepEqual(await page.evaluate(() => [window.Yusk.state.doc.width, window.Yusk.state.doc.height]), [64, 64]);
  assert.deepEqual(await page.$eval('#st-msg', (e) => [e.textContent, e.classList.contains('error')]), ['Drawing done in 0.0 s.', false]);
  // ... and to the next action of any kind, which says nothing of its own here: a command, a tool chosen, a press on the picture
  for (const next of ['[data-cmd="view.fit"]', '[data-tool=brush]', '#stage']) {
    await page.evaluate(() => { window.__fake.answers['gen.run'] = { ok: false, msg: 'The drawing engine stopped (it was killed by signal 9)' }; });
    await page.click('#g-draw');
    await page.waitForFunction(() => document.getElementById('st-msg').classList.contains('error'));
    await page.evaluate(() => { window.__fake.answers['gen.run'] = undefined; });
    await page.click(next, next === '#stage' ? { position: { x: 5, y: 5 } } : {});
    assert.deepEqual(await page.$eval('#st-msg', (e) => [e.textContent, e.classList.contains('error')]), ['', false], next);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('upscaling enlarges the picture or one layer, undoably', async () => {
  const { page, context, errors } = await withJob();
  await page.click('[data-cmd="gen.upscale"]');
  await page.waitForFunction(() => window.Yusk.state.doc.width === 2400);
  const req = (await requests(page, 'gen.run'))[0];
  assert.equal(req.op, 'upscale');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.height), 1600);
  await page.click('#undo-btn');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.width), 1200);
  await page.click('[data-cmd="gen.upscale.layer"]');
  await page.waitForFunction(() => window.Yusk.state.doc.layers[0].surface.width === 2400);
  // the canvas grows with the layer, so that none of it lies off the canvas
  assert.deepEqual(await page.evaluate(() => [window.Yusk.state.doc.width, window.Yusk.state.doc.height]), [2400, 1600]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('saving sends flat PNG and JPEG through the bridge and shows failure sentences', async () => {
  const { page, context, errors } = await withJob();
  await page.evaluate(() => { window.__fake.answers.save = (r) => ({ ok: true, path: r.name, full: `/home/u/Pictures/${r.name}` }); });
  await page.keyboard.press('b');
  await dragOnPicture(page, [100, 100], [200, 200]);
  await page.click('[data-cmd="save.png"]');
  await page.waitForFunction(() => (window.__fake.requests.filter((r) => r.cmd === 'save').length === 1));
  const [png] = await requests(page, 'save');
  assert.equal(png.type, 'image/png');
  assert.equal(png.name, 'coast.png');
  assert.deepEqual(Array.from(Buffer.from(png.data, 'base64').subarray(0, 4)), [0x89, 0x50, 0x4e, 0x47]);
  await page.waitForFunction(() => /Saved as \/home\/u\/Pictures\/coast.png/.test(document.getElementById('toasts').textContent));
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'doc.state').at(-1).dirty === false);
  await page.click('[data-cmd="save.jpeg"]');
  await page.waitForFunction(() => (window.__fake.requests.filter((r) => r.cmd === 'save').length === 2));
  const jpg = (await requests(page, 'save'))[1];
  assert.equal(jpg.type, 'image/jpeg');
  assert.equal(jpg.name, 'coast.jpg');
  assert.deepEqual(Array.from(Buffer.from(jpg.data, 'base64').subarray(0, 2)), [0xff, 0xd8]);
  await page.evaluate(() => { window.__fake.answers.save = { ok: false, msg: 'Saving pictures is not built yet.' }; window.__fake.answers.copy = { ok: false, msg: 'Copying is not built yet.' }; });
  await page.click('[data-cmd="save.png"]');
  await page.waitForFunction(() => /Saving pictures is not built yet\./.test(document.getElementById('toasts').textContent));
  await page.click('[data-cmd="copy"]');
  await page.waitForFunction(() => /Copying is not built yet\./.test(document.getElementById('toasts').textContent));
  // layered saves that the application does not have yet answer their failure, which is shown
  await page.evaluate(() => { window.__fake.answers['save.psd'] = { ok: false, msg: 'unknown request save.psd' }; });
  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'save.psd' }));
  await page.waitForFunction(() => /Unknown request save\.psd\./.test(document.getElementById('toasts').textContent));
  const psd = (await requests(page, 'save.psd'))[0];
  assert.deepEqual([psd.name, psd.w, psd.h, psd.layers.length, psd.layers[0].name, typeof psd.layers[0].png], ['coast.psd', 1200, 800, 1, 'Background', 'string']);
  // a cancelled save panel says nothing
  await page.evaluate(() => { document.getElementById('toasts').textContent = ''; window.__fake.answers.save = { ok: false }; });
  await page.click('[data-cmd="save.png"]');
  await page.waitForTimeout(100);
  assert.equal(await page.textContent('#toasts'), '');
  assert.deepEqual(errors, []);
  await context.close();
});

test('pictures arrive by paste, by drop and from the open panel as layers', async () => {
  const { page, context, errors } = await withJob();
  await page.evaluate((base) => {
    window.__fake.answers.paste = { ok: true, url: `${base}/tmp/PASTED-1`, fromUs: false };
    window.__fake.answers.open = (r) => (r.layer ? { ok: true, files: [{ url: `${base}/tmp/PASTED-1`, name: 'red.png' }], url: `${base}/tmp/PASTED-1`, name: 'red.png' } : { ok: false, msg: 'That file is not a picture TALVORA can open.' });
  }, srv.base);
  await page.click('#topbar [data-cmd=paste]');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 2);
  const pasted = await page.evaluate(() => { const l = window.Yusk.state.doc.layers[1]; return [l.name, l.x, l.y, l.surface.width]; });
  assert.deepEqual(pasted, ['Pasted picture', 500, 350, 200]);
  assert.equal((await requests(page, 'file.release'))[0].url, `${srv.base}/tmp/PASTED-1`);
  await page.click('#topbar [data-cmd="open.layer"]');
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 3);
  await page.click('#topbar [data-cmd=open]');
  await page.waitForFunction(() => /not a picture TALVORA can open/.test(document.getElementById('toasts').textContent));
  // drop a picture file and a text file
  await page.evaluate(async () => {
    const c = document.createElement('canvas'); c.width = 30; c.height = 20;
    c.getContext('2d').fillRect(0, 0, 30, 20);
    const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'dot.png', { type: 'image/png' }));
    dt.items.add(new File(['hello'], 'notes.txt', { type: 'text/plain' }));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => window.Yusk.state.doc.layers.length === 4);
  assert.equal((await layerNames(page))[3], 'dot.png');
  await page.waitForFunction(() => /“notes.txt” is not a picture/.test(document.getElementById('toasts').textContent));
  // an empty clipboard
  await page.evaluate(() => { window.__fake.answers.paste = { ok: false }; });
  await page.click('#topbar [data-cmd=paste]');
  await page.waitForFunction(() => /no picture on the clipboard/.test(document.getElementById('toasts').textContent));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a 4000×3000 picture fits, zooms at the pointer and pans; the layout holds at 200%', async () => {
  const { page, context, errors } = await withJob({ width: 1280, height: 800, scale: 2 }, '/job/big', 'field.png');
  const z0 = await page.evaluate(() => window.Yusk.state.view.zoom);
  assert.ok(z0 < 0.3);
  const r = await page.$eval('#view', (e) => { const b = e.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; });
  await page.mouse.move(r[0], r[1]);
  const docBefore = await page.evaluate(([x, y]) => { const b = document.getElementById('view').getBoundingClientRect(); return window.Yusk.state.view.toDoc(x - b.left, y - b.top); }, r);
  await page.keyboard.down('Control');
  for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -120);
  await page.keyboard.up('Control');
  const z1 = await page.evaluate(() => window.Yusk.state.view.zoom);
  assert.ok(z1 > z0 * 2, `${z0} -> ${z1}`);
  const docAfter = await page.evaluate(([x, y]) => { const b = document.getElementById('view').getBoundingClientRect(); return window.Yusk.state.view.toDoc(x - b.left, y - b.top); }, r);
  assert.ok(Math.abs(docAfter[0] - docBefore[0]) < 1 && Math.abs(docAfter[1] - docBefore[1]) < 1);
  await page.mouse.wheel(200, 0);
  assert.ok(await page.evaluate(() => window.Yusk.state.view.panX) !== null);
  const layout = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, w: innerWidth, side: document.getElementById('side').getBoundingClientRect().right, canvas: document.getElementById('view').width }));
  assert.ok(layout.sw <= layout.w && layout.side <= layout.w, JSON.stringify(layout));
  assert.ok(layout.canvas > 1000, 'the view canvas is drawn at the screen\'s pixel density');
  await page.click('[data-cmd="view.fit"]');
  assert.equal(await page.evaluate(() => window.Yusk.state.view.zoom), z0);
  await shot(page, 'editor-200');
  assert.deepEqual(errors, []);
  await context.close();
  // a small window at 200%: every control stays on screen
  const small = await withJob({ width: 700, height: 450, scale: 2 });
  const off = await small.page.evaluate(() => [...document.querySelectorAll('#topbar button:not([hidden]), #options .opt-brush label, #tools button, #layers-panel header button')]
    .filter((b) => { const r = b.getBoundingClientRect(); return r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5; }).map((b) => b.textContent.trim()));
  assert.deepEqual(off, []);
  await shot(small.page, 'editor-small-200');
  await small.context.close();
});

test('at 1440 × 820 the side panel shows layers, the drawing settings, progress and recent pictures without scrolling', async () => {
  const recent = Array.from({ length: 12 }, (_, i) => ({ path: `/home/u/pics/gradient${i}.png`, name: `gradient${i}.png`, dir: 'pics' }));
  const { page, context, errors } = await withJob({ width: 1440, height: 820 });
  await page.evaluate((files) => { window.__fake.answers['recent.list'] = { ok: true, files }; }, recent);
  await page.click('[data-cmd="layer.new"]');
  await page.click('[data-cmd="layer.new"]');
  await page.click('[data-cmd="save.png"]'); // a save reloads the recent list
  await page.waitForFunction(() => document.querySelectorAll('#recent-list li').length === 12);
  await page.fill('#g-prompt', 'a blue square');
  await page.click('#g-draw');
  await page.waitForFunction(() => /Drawing done/.test(document.getElementById('g-label').textContent));
  const m = await page.evaluate(() => {
    const side = document.getElementById('side'), r = side.getBoundingClientRect();
    const inside = (sel) => { const b = document.querySelector(sel).getBoundingClientRect(); return b.top >= r.top && b.bottom <= r.bottom + 0.5; };
    return { scroll: side.scrollHeight - side.clientHeight, seen: ['#layer-list', '#g-draw', '[data-cmd="gen.upscale.layer"]', '#g-label', '#recent-panel h2', '#recent-list li'].filter((s) => !inside(s)) };
  });
  assert.deepEqual(m, { scroll: 0, seen: [] });
  await shot(page, 'editor-1440');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the agent tools: status, selection, generative fill, reading the picture back', async () => {
  const { page, context, errors } = await withJob();
  const call = (name, input) => page.evaluate(([n, i]) => window.Yusk.MCP.call(n, i), [name, input]);
  const s = await call('talvora_status', {});
  assert.equal(s.open, true);
  assert.equal(s.name, 'coast.png');
  assert.equal((await call('talvora_generative_fill', { prompt: 'a boat' })).ok, false);
  assert.deepEqual((await call('talvora_set_selection', { kind: 'ellipse', x: 100, y: 100, w: 200, h: 100 })).bounds, { x: 100, y: 100, w: 200, h: 100 });
  const fill = await call('talvora_generative_fill', { prompt: 'a boat', steps: 4, seed: 7 });
  assert.equal(fill.ok, true, JSON.stringify(fill));
  const req = (await requests(page, 'gen.run'))[0];
  assert.deepEqual([req.steps, req.seed, typeof req.mask], [4, 7, 'string']);
  const layers = await call('talvora_list_layers', {});
  assert.equal(layers.layers.length, 2);
  const pic = await call('talvora_get_picture', { max_side: 300 });
  assert.deepEqual([pic.width, pic.height], [300, 200]);
  assert.deepEqual(Array.from(Buffer.from(pic.png, 'base64').subarray(1, 4)), [0x50, 0x4e, 0x47]);
  const added = await call('talvora_add_layer', { png: pic.png, name: 'Thumb', x: 10, y: 20 });
  assert.equal(added.ok, true);
  assert.deepEqual(await page.evaluate(() => { const l = window.Yusk.state.doc.active; return [l.name, l.x, l.y]; }), ['Thumb', 10, 20]);
  assert.match((await call('talvora_add_layer', { png: 'not base64!' })).error, /damaged/);
  const drawn = await call('talvora_draw_prompt', { prompt: 'clouds', width: 320, height: 200 });
  assert.equal(drawn.ok, true);
  const dreq = (await requests(page, 'gen.run'))[1];
  assert.equal(dreq.no_init, true);
  assert.equal('mask' in dreq, false, 'drawing from a prompt ignores the selection');
  assert.equal((await call('talvora_undo', {})).ok, true);
  assert.equal((await call('talvora_nope', {})).ok, false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a picture from PowerPoint goes back with "apply"; typing a prompt warms the engine', async () => {
  const { page, context, errors } = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'ppt', name: 'Picture', image: '${srv.base}/job/image', where: 'Slide 3 of Deck' };
      window.__fake.answers.apply = { ok: true, msg: 'Done - the slide has the new picture' };`,
  });
  await page.waitForFunction(() => window.Yusk.state.doc);
  assert.equal(await page.isVisible('#apply-btn'), true);
  assert.equal(await page.textContent('#apply-btn'), 'Put back in PowerPoint');
  await page.click('#apply-btn');
  await page.waitForFunction(() => /the slide has the new picture/.test(document.getElementById('toasts').textContent));
  const [a] = await requests(page, 'apply');
  assert.deepEqual([a.mode, a.w, a.h, Buffer.from(a.png, 'base64').subarray(1, 4).toString()], ['replace', 1200, 800, 'PNG']);
  await page.fill('#g-prompt', 'sea');
  await page.type('#g-prompt', ' and sky');
  assert.deepEqual((await requests(page, 'gen.warm')).map((r) => r.engine), ['draw']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('native menus and shortcuts call the page; text fields keep their own editing keys', async () => {
  const { page, context, errors } = await withJob();
  assert.equal(await page.evaluate(() => window.Yusk.menuInvoke({ id: 'tool:lasso' })), 'ok');
  assert.equal(await page.evaluate(() => window.Yusk.state.tool), 'lasso');
  await page.focus('#g-prompt');
  assert.equal(await page.evaluate(() => window.Yusk.nativeKey({ id: 'copy', key: 'c', cmd: true })), 'text:copy');
  assert.equal(await page.evaluate(() => window.Yusk.nativeKey({ id: 'select.all', key: 'a', cmd: true })), 'text:selectAll');
  await page.keyboard.type('b');
  assert.equal(await page.evaluate(() => window.Yusk.state.tool), 'lasso', 'typing a letter in the prompt does not switch tools');
  await page.click('#stage', { position: { x: 5, y: 5 } });
  await page.keyboard.press('v');
  assert.equal(await page.evaluate(() => window.Yusk.state.tool), 'move');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.active.x), 1);
  const before = (await requests(page, 'menu.set')).length;
  await page.evaluate(() => window.Yusk.nativeMenuPush(true));
  const after = await requests(page, 'menu.set');
  assert.ok(after.length > before);
  const edit = after.at(-1).menus.find((m) => m.label === 'Edit').sub;
  assert.equal(edit.find((e) => e.id === 'undo').en, true);
  await page.evaluate(() => window.Yusk.shortcutsDialog());
  assert.equal(await page.isVisible('#shortcuts-dialog'), true);
  await page.keyboard.press('Escape');
  // closing with unsaved changes asks first; "Don't Save" lets it close
  const answer = page.evaluate(() => window.Yusk.confirmClose('close'));
  await page.click('#confirm-dialog button[value=discard]');
  assert.equal(await answer, true);
  const cancelled = page.evaluate(() => window.Yusk.confirmClose('close'));
  await page.click('#confirm-dialog button[value=cancel]');
  assert.equal(await cancelled, false);
  const closing = page.evaluate(() => window.Yusk.cmd.closeImage());
  await page.click('#confirm-dialog button[value=discard]');
  await closing;
  await page.waitForFunction(() => !window.Yusk.state.doc);
  assert.equal((await requests(page, 'close')).length, 1);
  assert.equal((await requests(page, 'doc.state')).at(-1).open, false);
  // the opening status and its failure
  await page.evaluate(() => window.Yusk.opening({ name: 'huge.tif', bytes: 10, step: 'read', k: 5, n: 10 }));
  assert.match(await page.textContent('#busy-text'), /Opening huge\.tif/);
  await page.evaluate(() => window.Yusk.opening({ done: true, error: 'huge.tif could not be read.' }));
  assert.equal(await page.isVisible('#busy'), false);
  assert.match(await page.textContent('#toasts'), /huge\.tif could not be read\./);
  assert.equal(await page.evaluate(() => window.Yusk.GEN.onEvent({ ev: 'step', id: 'nobody', i: 1, n: 2 })), undefined);
  // recent pictures: a picture that has gone tells why
  await page.evaluate(() => { window.__fake.answers['recent.open'] = { ok: false, failed: ['That file is not there any more (moved, renamed or on a disk that is not connected).'], files: [] }; });
  await page.click('#recent-empty li');
  await page.waitForFunction(() => /not there any more/.test(document.getElementById('toasts').textContent));
  assert.equal((await requests(page, 'recent.open'))[0].path, '/home/u/Pictures/beach.png');
  assert.equal(await page.textContent('#recent-list'), 'No recent pictures');
  // other windows ask for the flat picture; a picture from a provider's web app arrives as a layer
  assert.equal(await page.evaluate(() => window.Yusk.IO.flatForProcessor()), null);
  await page.evaluate((u) => window.Yusk.SN.result({ url: u, name: 'result.png' }), `${srv.base}/tmp/PASTED-1`);
  await page.waitForFunction(() => window.Yusk.state.doc && window.Yusk.state.doc.name === 'result.png');
  const flat = await page.evaluate(() => window.Yusk.IO.flatForProcessor());
  assert.deepEqual([flat.name, flat.w, flat.h, typeof flat.png], ['result.png', 200, 100, 'string']);
  assert.deepEqual(errors, []);
  await context.close();
});

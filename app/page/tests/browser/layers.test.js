// A layered document in headless chromium: the job names a Photoshop file's layers manifest, the page
// loads its layer and mask pictures, shows them in the layer panel with their groups, blend modes,
// opacity, masks and visibility, composites them, and sends the user's changes back with a layered save.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launch, openPage, requests, pngFile, outDir } from './harness.js';

let srv, browser;
const T = (json, name) => `\u0001TV${json}\u0001${name}`;

// 8 × 4: a grey backdrop, a red layer multiplied over it inside a group, a hidden layer, and a white
// layer whose mask shows only its right half.
const manifest = {
  v: 1, w: 8, h: 4,
  layers: [
    { file: 'layer0.png', name: 'Backdrop', named: true, visible: true, opacity: 1, blend: 'source-over', kind: 'pixel' },
    { file: 'layer1.png', name: T('{"i":1,"p":3}', 'Red'), named: true, visible: true, opacity: 1, blend: 'multiply', kind: 'pixel' },
    { file: 'layer2.png', name: T('{"i":2,"p":3}', 'Hidden'), named: true, visible: false, opacity: 1, blend: 'source-over', kind: 'pixel' },
    { file: 'layer3.png', name: T('{"b":"pass","g":1,"i":3}', 'Tints'), named: true, visible: true, opacity: 1, blend: 'source-over', kind: 'pixel' },
    { file: 'layer4.png', name: T('{"i":4}', 'Half white'), named: true, visible: true, opacity: 0.5, blend: 'source-over', kind: 'pixel', mask: 'mask4.png', maskOn: true },
  ],
};

function solidPng(w, h, rgb) { return pngFile(w, h, rgb); }

before(async () => {
  srv = await startServer();
  srv.files.set('/job/image', { type: 'image/png', body: solidPng(8, 4, [0, 0, 0]) });
  browser = await launch();
});

after(async () => { await browser?.close(); srv?.server.close(); });

// The pictures are made in the page (exact colours), served back by the test server.
async function servePictures(page) {
  const made = await page.evaluate(async () => {
    const png = async (draw) => {
      const c = document.createElement('canvas'); c.width = 8; c.height = 4;
      const x = c.getContext('2d'); draw(x);
      const b = await new Promise((r) => c.toBlob(r, 'image/png'));
      return Array.from(new Uint8Array(await b.arrayBuffer()));
    };
    return {
      'layer0.png': await png((x) => { x.fillStyle = 'rgb(128,128,128)'; x.fillRect(0, 0, 8, 4); }),
      'layer1.png': await png((x) => { x.fillStyle = 'rgb(255,0,0)'; x.fillRect(0, 0, 8, 4); }),
      'layer2.png': await png((x) => { x.fillStyle = 'rgb(0,0,255)'; x.fillRect(0, 0, 8, 4); }),
      'layer3.png': await png(() => {}),
      'layer4.png': await png((x) => { x.fillStyle = 'rgb(255,255,255)'; x.fillRect(0, 0, 8, 4); }),
      'mask4.png': await png((x) => { x.fillStyle = '#000'; x.fillRect(0, 0, 8, 4); x.fillStyle = '#fff'; x.fillRect(4, 0, 4, 4); }),
    };
  });
  for (const [name, bytes] of Object.entries(made)) srv.files.set(`/psd/${name}`, { type: 'image/png', body: Buffer.from(bytes) });
}

function flat(page, x, y) {
  return page.evaluate(async ([x, y]) => {
    const { drawLayers } = await import('/js/canvas.js');
    const d = window.Yusk.state.doc;
    const c = document.createElement('canvas'); c.width = d.width; c.height = d.height;
    drawLayers(c.getContext('2d'), d);
    return Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data);
  }, [x, y]);
}

const near = (got, want, tol = 2) => got.every((v, i) => Math.abs(v - want[i]) <= tol);

test('a Photoshop document opens with its layers, groups, modes and masks, and changes go back with the save', async () => {
  const warm = await openPage(browser, srv.base);
  await servePictures(warm.page);
  await warm.context.close();
  const job = { ok: true, mode: 'file', name: 'art.psd', image: `${srv.base}/job/image`, psd: { manifest, base: `${srv.base}/psd/` } };
  const { page, context, errors } = await openPage(browser, srv.base, { setup: `window.__fake.job = ${JSON.stringify(job)};` });
  await page.waitForFunction(() => window.Yusk.state.doc && window.Yusk.state.doc.layers.length === 5);

  // The panel: top first, the group's layers indented under it, modes and the mask shown.
  const rows = await page.$$eval('#layer-list li', (lis) => lis.map((li) => ({
    name: li.querySelector('.name').textContent, blend: li.querySelector('.blend').textContent, op: li.querySelector('.op').textContent,
    indent: parseInt(li.style.paddingLeft, 10), group: li.classList.contains('group'), hidden: li.classList.contains('hidden'),
    mask: !!li.querySelector('canvas.mask'),
  })));
  assert.deepEqual(rows.map((r) => r.name), ['Half white', 'Tints', 'Hidden', 'Red', 'Backdrop']);
  assert.deepEqual(rows.map((r) => r.blend), ['', 'Pass through', '', 'Multiply', '']);
  assert.deepEqual(rows.map((r) => r.group), [false, true, false, false, false]);
  assert.deepEqual(rows.map((r) => r.hidden), [false, false, true, false, false]);
  assert.deepEqual(rows.map((r) => r.mask), [true, false, false, false, false]);
  assert.equal(rows[2].indent - rows[1].indent, 16);
  assert.equal(rows[3].indent, rows[2].indent);
  assert.equal(rows[0].op, '50%');
  // The active layer is the top one; its mode menu has the sixteen modes.
  assert.equal(await page.$$eval('#layer-blend option', (o) => o.length), 16);
  assert.equal(await page.$eval('#layer-blend', (s) => s.value), 'source-over');

  // Composite: grey × red = (128, 0, 0) on the left; the masked white half at 50% on the right.
  assert.ok(near(await flat(page, 1, 1), [128, 0, 0, 255]), String(await flat(page, 1, 1)));
  assert.ok(near(await flat(page, 6, 1), [192, 128, 128, 255]), String(await flat(page, 6, 1)));

  // Change the red layer's mode to screen: grey screen red = (255, 128, 128).
  await page.click('#layer-list li:nth-child(4) .name');
  assert.equal(await page.$eval('#layer-blend', (s) => s.value), 'multiply');
  await page.selectOption('#layer-blend', 'screen');
  assert.ok(near(await flat(page, 1, 1), [255, 128, 128, 255]), String(await flat(page, 1, 1)));
  assert.equal(await page.$eval('#layer-list li:nth-child(4) .blend', (e) => e.textContent), 'Screen');
  // Opacity 40% and showing the hidden layer.
  await page.$eval('#layer-opacity', (e) => { e.value = 40; e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change')); });
  await page.click('#layer-list li:nth-child(3) .eye');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.layers[2].visible), true);
  // Hiding the group hides its layers.
  await page.click('#layer-list li:nth-child(2) .eye');
  assert.ok(near(await flat(page, 1, 1), [128, 128, 128, 255]), String(await flat(page, 1, 1)));
  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'undo' }));
  // The mask can be switched off: the white layer then covers the left half too.
  await page.click('#layer-list li:nth-child(1) canvas.mask');
  assert.equal(await page.evaluate(() => window.Yusk.state.doc.layers[4].maskOn), false);
  await page.click('#layer-list li:nth-child(1) canvas.mask');
  if (process.env.PAGE_SHOTS === '1') { fs.mkdirSync(outDir, { recursive: true }); await page.screenshot({ path: path.join(outDir, 'layers-panel.png') }); }

  // The save sends every layer at the picture's size with its mode, opacity, visibility, mask and group.
  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'save.psd' }));
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'save.psd'));
  const psd = (await requests(page, 'save.psd'))[0];
  assert.deepEqual([psd.w, psd.h, psd.layers.length], [8, 4, 5]);
  assert.deepEqual(psd.layers.map((l) => [l.name, l.blend, l.visible, l.opacity]), [
    ['Backdrop', 'source-over', true, 1],
    [T('{"i":1,"p":3}', 'Red'), 'screen', true, 0.4],
    [T('{"i":2,"p":3}', 'Hidden'), 'source-over', true, 1],
    [T('{"b":"pass","g":1,"i":3}', 'Tints'), 'source-over', true, 1],
    [T('{"i":4}', 'Half white'), 'source-over', true, 0.5],
  ]);
  assert.equal(psd.layers[4].maskOn, true);
  assert.equal(typeof psd.layers[4].mask, 'string');
  assert.equal(psd.layers.filter((l) => 'mask' in l).length, 1);
  const sizes = await page.evaluate((ls) => Promise.all(ls.map((l) => window.__fake.sizeOf(l.png))), psd.layers);
  assert.deepEqual(sizes, Array(5).fill([8, 4]));
  const maskPixels = await page.evaluate(async (b64) => {
    const bin = atob(b64); const u = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
    const bmp = await createImageBitmap(new Blob([u], { type: 'image/png' }));
    const c = document.createElement('canvas'); c.width = 8; c.height = 4;
    const x = c.getContext('2d'); x.drawImage(bmp, 0, 0);
    return [Array.from(x.getImageData(1, 1, 1, 1).data), Array.from(x.getImageData(6, 1, 1, 1).data)];
  }, psd.layers[4].mask);
  assert.deepEqual(maskPixels, [[0, 0, 0, 255], [255, 255, 255, 255]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a saved project\'s manifest opens its layers from the project folder', async () => {
  srv.files.set('/project/l0.png', srv.files.get('/psd/layer0.png'));
  srv.files.set('/project/l1.png', srv.files.get('/psd/layer1.png'));
  const project = { id: 'layers-X', base: `${srv.base}/project/`, hasOriginal: false, manifest: { v: 1, w: 8, h: 4, layers: [
    { file: 'l0.png', name: 'Under', visible: true, opacity: 1, blend: 'source-over' },
    { file: 'l1.png', name: 'Over', visible: true, opacity: 0.25, blend: 'darken' }] } };
  const job = { ok: true, mode: 'file', name: 'saved.tif', image: `${srv.base}/job/image`, project };
  const { page, context, errors } = await openPage(browser, srv.base, { setup: `window.__fake.job = ${JSON.stringify(job)};` });
  await page.waitForFunction(() => window.Yusk.state.doc && window.Yusk.state.doc.layers.length === 2);
  assert.deepEqual(await page.evaluate(() => window.Yusk.state.doc.layers.map((l) => [l.name, l.blend, l.opacity])), [['Under', 'source-over', 1], ['Over', 'darken', 0.25]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a manifest whose layer pictures do not load opens as the flat picture', async () => {
  const broken = { v: 1, w: 8, h: 4, layers: [{ file: 'gone.png', name: 'Gone', visible: true, opacity: 1, blend: 'source-over' }] };
  const job = { ok: true, mode: 'file', name: 'lost.psd', image: `${srv.base}/job/image`, psd: { manifest: broken, base: `${srv.base}/psd/` } };
  const { page, context } = await openPage(browser, srv.base, { setup: `window.__fake.job = ${JSON.stringify(job)};` });
  await page.waitForFunction(() => window.Yusk.state.doc);
  assert.deepEqual(await page.evaluate(() => window.Yusk.state.doc.layers.map((l) => l.name)), ['Background']);
  await context.close();
});

test('Save Project sends the manifest with every layer and mask picture, the original once; Save as Photoshop goes to the save folder', async () => {
  srv.files.set('/project/l0.png', srv.files.get('/psd/layer0.png'));
  srv.files.set('/project/l1.png', srv.files.get('/psd/layer1.png'));
  srv.files.set('/project/m1.png', srv.files.get('/psd/mask4.png'));
  const project = { id: 'p1', base: `${srv.base}/project/`, hasOriginal: false, manifest: { v: 1, w: 8, h: 4, layers: [
    { file: 'l0.png', name: 'Under', visible: true, opacity: 1, blend: 'source-over' },
    { file: 'l1.png', name: 'Over', visible: false, opacity: 0.25, blend: 'darken', mask: 'm1.png', maskOn: false }] } };
  const job = { ok: true, mode: 'ppt', name: 'slide', image: `${srv.base}/job/image`, ppi: 300, project };
  const setup = `window.__fake.job = ${JSON.stringify(job)}; window.__fake.answers['prefs.load'] = { ok: true, json: '{"dir":"/home/u/Pictures"}' };`;
  const { page, context, errors } = await openPage(browser, srv.base, { setup });
  await page.waitForFunction(() => window.Yusk.state.doc && window.Yusk.state.doc.layers.length === 2);

  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'project.save' }));
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'project.save'));
  const [first] = await requests(page, 'project.save');
  assert.equal(typeof first.manifest, 'string');
  const m = JSON.parse(first.manifest);
  assert.deepEqual([m.w, m.h], [8, 4]);
  assert.deepEqual(m.layers.map((l) => [l.file, l.mask, l.name, l.blend, l.visible, l.opacity, l.maskOn]), [
    ['layer0.png', undefined, 'Under', 'source-over', true, 1, undefined],
    ['layer1.png', 'mask1.png', 'Over', 'darken', false, 0.25, false],
  ]);
  assert.deepEqual(Object.keys(first.files).sort(), ['layer0.png', 'layer1.png', 'mask1.png', 'original.png']);
  const sizes = await page.evaluate((fs) => Promise.all(Object.values(fs).map((b) => window.__fake.sizeOf(b))), first.files);
  assert.deepEqual(sizes, Array(4).fill([8, 4]));
  await page.waitForFunction(() => document.body.textContent.includes('The layers are kept with the picture.'));

  // The original is in the folder now: the next save sends only the layers.
  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'project.save' }));
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'project.save').length === 2);
  assert.deepEqual(Object.keys((await requests(page, 'project.save'))[1].files).sort(), ['layer0.png', 'layer1.png', 'mask1.png']);

  // A refusal is shown as the sentence it is.
  await page.evaluate(() => { window.__fake.answers['project.save'] = { ok: false, msg: 'no project to save' }; window.Yusk.menuInvoke({ id: 'project.save' }); });
  await page.waitForFunction(() => document.body.textContent.includes('No project to save.'));

  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'save.psd' }));
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'save.psd'));
  const [psd] = await requests(page, 'save.psd');
  assert.deepEqual([psd.dir, psd.name, psd.ppi, psd.w, psd.h, psd.layers.length], ['/home/u/Pictures', 'slide.psd', 300, 8, 4, 2]);
  assert.equal(typeof psd.merged, 'string');
  assert.deepEqual(errors, []);
  await context.close();
});

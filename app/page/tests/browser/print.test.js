// Print, Page Setup and Duplicate in headless chromium against a fake bridge: what the page sends, what it
// says, and a duplicate's layers arriving in the copy.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, requests, pngFile } from './harness.js';

let srv, browser;

before(async () => {
  srv = await startServer();
  srv.files.set('/job/image', { type: 'image/png', body: pngFile(1200, 800, [40, 90, 160]) });
  srv.files.set('/psd/layer-1.png', { type: 'image/png', body: pngFile(1200, 800, [200, 200, 200]) });
  srv.files.set('/psd/layer-2.png', { type: 'image/png', body: pngFile(100, 50, [250, 0, 0]) });
  browser = await launch();
});

after(async () => { await browser?.close(); srv?.server.close(); });

const a4 = { ok: true, printers: ['PDF'], printer: 'PDF', paper: 'A4', w: 595.28, h: 841.89, ib: { x: 18, y: 18, w: 559.28, h: 783.57 }, orient: 'portrait' };

test('Print sends the flattened picture fitted to the paper; Page Setup and Duplicate reach the bridge', async () => {
  const { page, context, errors } = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'file', name: 'coast.png', image: ${JSON.stringify(srv.base + '/job/image')} };`,
  });
  await page.waitForFunction(() => window.Yusk.state.doc);
  const menu = (await requests(page, 'menu.set')).at(-1);
  const file = menu.menus.find((m) => m.label === 'File').sub.filter((e) => e.id).map((e) => e.id);
  for (const id of ['file.duplicate', 'file.pageSetup', 'file.print']) assert.ok(file.includes(id), id);

  await page.evaluate((info) => {
    window.__fake.answers['file.printInfo'] = info;
    window.__fake.answers['file.print'] = { ok: true, printed: true, printer: 'PDF' };
  }, a4);
  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'file.print' }));
  await page.waitForFunction(() => /Sent to PDF\./.test(document.getElementById('toasts').textContent));
  const [print] = await requests(page, 'file.print');
  assert.equal(print.fit, true); // 1200 pt does not fit A4's 559 pt
  assert.equal(print.name, 'coast');
  assert.deepEqual(Array.from(Buffer.from(print.png, 'base64').subarray(0, 4)), [0x89, 0x50, 0x4e, 0x47]);

  await page.evaluate(() => { window.__fake.answers['file.pageSetup'] = { ok: false, cancelled: true }; });
  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'file.pageSetup' }));
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'file.pageSetup'));

  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'file.duplicate' }));
  await page.waitForFunction(() => window.__fake.requests.some((r) => r.cmd === 'file.duplicate'));
  const [dup] = await requests(page, 'file.duplicate');
  const manifest = JSON.parse(dup.manifest);
  assert.deepEqual([manifest.w, manifest.h, manifest.layers.length, manifest.layers[0].file], [1200, 800, 1, 'layer-1.png']);
  assert.deepEqual(Object.keys(dup.files), ['layer-1.png']);
  assert.equal(dup.name, 'coast copy');
  assert.deepEqual(errors, []);
  await context.close();
});

// layers arrive picture-sized, as the page sends them for a duplicate
test('a duplicate opens with the layers its job names', async () => {
  const job = {
    ok: true, mode: 'file', name: 'coast copy', image: `${srv.base}/job/image`,
    psd: { base: `${srv.base}/psd/`, manifest: { w: 1200, h: 800, layers: [
      { name: 'Background', file: 'layer-1.png', opacity: 1, visible: true },
      { name: 'Boat', file: 'layer-2.png', opacity: 0.5, visible: false },
    ] } },
  };
  const { page, context, errors } = await openPage(browser, srv.base, { setup: `window.__fake.job = ${JSON.stringify(job)};` });
  await page.waitForFunction(() => window.Yusk.state.doc && window.Yusk.state.doc.layers.length === 2);
  const layers = await page.evaluate(() => window.Yusk.state.doc.layers.map((l) => [l.name, l.x, l.y, l.opacity, l.visible, l.surface.width]));
  assert.deepEqual(layers, [['Background', 0, 0, 1, true, 1200], ['Boat', 0, 0, 0.5, false, 1200]]);
  assert.equal(await page.evaluate(() => window.Yusk.state.history.canUndo), false);
  assert.deepEqual(errors, []);
  await context.close();
});

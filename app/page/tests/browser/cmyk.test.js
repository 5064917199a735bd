// CMYK export in headless chromium against a fake bridge: the picture flattened on white goes to
// "color.encodeCMYK", the answered file to "save" under the picture's name.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, openPage, requests, pngFile } from './harness.js';

let srv, browser;

before(async () => {
  srv = await startServer();
  srv.files.set('/job/image', { type: 'image/png', body: pngFile(300, 200, [40, 90, 160]) });
  browser = await launch();
});

after(async () => { await browser?.close(); srv?.server.close(); });

test('CMYK export converts through the application and saves the file it answers', async () => {
  const { page, context, errors } = await openPage(browser, srv.base, {
    setup: `window.__fake.job = { ok: true, mode: 'file', name: 'coast.png', image: ${JSON.stringify(srv.base + '/job/image')} };`,
  });
  await page.waitForFunction(() => window.Yusk.state.doc);
  await page.evaluate(() => {
    window.__fake.answers['color.encodeCMYK'] = (r) => ({ ok: true, data: r.fmt === 'jpeg' ? '/9j/4A==' : 'TU0AKg==', bytes: 4, profile: 'Artifex CMYK SWOP Profile' });
    window.__fake.answers.save = (r) => ({ ok: true, path: r.name, full: `/home/u/Pictures/${r.name}` });
  });
  const menu = (await requests(page, 'menu.set')).at(-1);
  const file = menu.menus.find((m) => m.label === 'File').sub.map((e) => e.id);
  assert.ok(file.includes('save.cmyk.tiff') && file.includes('save.cmyk.jpeg'));

  await page.click('[data-cmd="save.cmyk.tiff"]');
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'save').length === 1);
  const [enc] = await requests(page, 'color.encodeCMYK');
  assert.equal(enc.fmt, 'tiff');
  assert.equal(enc.cmyk, 'generic-cmyk');
  assert.equal(enc.bpc, true);
  assert.deepEqual(Array.from(Buffer.from(enc.png, 'base64').subarray(0, 4)), [0x89, 0x50, 0x4e, 0x47]);
  const [tif] = await requests(page, 'save');
  assert.deepEqual({ data: tif.data, type: tif.type, name: tif.name }, { data: 'TU0AKg==', type: 'image/tiff', name: 'coast CMYK.tif' });
  await page.waitForFunction(() => /Exported as \/home\/u\/Pictures\/coast CMYK\.tif \(Artifex CMYK SWOP Profile\)/.test(document.getElementById('toasts').textContent));

  await page.evaluate(() => window.Yusk.menuInvoke({ id: 'save.cmyk.jpeg' }));
  await page.waitForFunction(() => window.__fake.requests.filter((r) => r.cmd === 'save').length === 2);
  assert.equal((await requests(page, 'save'))[1].name, 'coast CMYK.jpg');

  // A failed conversion shows its sentence and saves nothing.
  await page.evaluate(() => { window.__fake.answers['color.encodeCMYK'] = { ok: false, msg: 'That CMYK profile could not be read.' }; });
  await page.click('[data-cmd="save.cmyk.tiff"]');
  await page.waitForFunction(() => /That CMYK profile could not be read\./.test(document.getElementById('toasts').textContent));
  assert.equal((await requests(page, 'save')).length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

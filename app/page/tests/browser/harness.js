// Serves the page folder over loopback HTTP and drives it in Debian's chromium with a fake bridge.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const pageDir = path.resolve(here, '../..');
export const outDir = path.join(pageDir, 'test-output');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json' };

// files: extra answers by path (e.g. "/job/image" -> {type, body}), changed by the tests.
export function startServer(files = new Map()) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const extra = files.get(url.pathname);
    if (extra) { res.writeHead(200, { 'Content-Type': extra.type, 'Cache-Control': 'no-store' }); res.end(extra.body); return; }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(pageDir, rel);
    if (!file.startsWith(pageDir + path.sep) || file.includes(`${path.sep}node_modules${path.sep}`) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('not found'); return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, files, base: `http://127.0.0.1:${server.address().port}` })));
}

export function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try { return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim(); } catch { /* next */ }
  }
  return null;
}

export async function launch() {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium is not on PATH (apt-get install chromium)');
  const args = ['--disable-gpu', '--force-device-scale-factor=1'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, headless: true, args });
}

// The fake bridge, run in the page before its scripts: records every request and answers it.
// Answers come from window.__fake.answers[cmd] (an object, or a function of the request), else the defaults.
export function fakeBridge() {
  const fake = {
    requests: [],
    answers: {},
    job: { ok: true, mode: 'none' },
    genDelay: 30,
    genSteps: 4,
    async pngOf(w, h, color) {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      const x = c.getContext('2d');
      x.fillStyle = color; x.fillRect(0, 0, w, h);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let s = '';
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(s);
    },
    async sizeOf(b64) {
      const bin = atob(b64); const u = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
      const bmp = await createImageBitmap(new Blob([u], { type: 'image/png' }));
      return [bmp.width, bmp.height];
    },
    cancelled: false,
    async gen(req) {
      const ev = (e) => window.Yusk && window.Yusk.GEN && window.Yusk.GEN.onEvent(e);
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      fake.cancelled = false;
      ev({ ev: 'start', id: req.id });
      for (let i = 1; i <= fake.genSteps; i++) {
        await wait(fake.genDelay);
        if (fake.cancelled) return { ok: false, msg: 'stopped', stopped: true };
        ev({ ev: 'step', id: req.id, i, n: fake.genSteps });
        ev({ ev: 'step', id: 'someone-else', i: 1, n: 99 });
      }
      if (req.op === 'upscale') {
        const [w, h] = await fake.sizeOf(req.image);
        return { ok: true, png: await fake.pngOf(w * 2, h * 2, '#3366cc'), ms: 12, w: w * 2, h: h * 2 };
      }
      return { ok: true, png: await fake.pngOf(req.w, req.h, '#22aa44'), ms: 34, w: 0, h: 0 };
    },
    async handle(text) {
      const req = JSON.parse(text);
      fake.requests.push(req);
      const a = fake.answers[req.cmd];
      let reply;
      if (typeof a === 'function') reply = await a(req);
      else if (a) reply = a;
      else if (req.cmd === 'job') reply = fake.job;
      else if (req.cmd === 'gen.run') reply = await fake.gen(req);
      else if (req.cmd === 'gen.cancel') { fake.cancelled = true; reply = { ok: true }; }
      else if (req.cmd === 'gen.status') reply = { ok: true, engine: true, installed: true, sdxl: { installed: true }, zimage: { installed: false } };
      else if (req.cmd === 'recent.list') reply = { ok: true, files: [{ path: '/home/u/Pictures/beach.png', name: 'beach.png', dir: 'Pictures' }] };
      else if (req.cmd === 'prefs.load') reply = { ok: true, json: '{}' };
      else reply = { ok: true };
      return JSON.stringify(reply);
    },
  };
  window.__fake = fake;
  window.webkit = { messageHandlers: { yusk: { postMessage: (text) => fake.handle(text) } } };
}

export async function openPage(browser, base, { width = 1400, height = 900, scale = 1, setup = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: scale });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.addInitScript(fakeBridge);
  if (setup) await page.addInitScript(setup);
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('body[data-ready="1"]');
  return { page, context, errors };
}

// Picture point -> page point.
export async function screenOf(page, x, y) {
  return page.evaluate(([x, y]) => {
    const r = document.getElementById('view').getBoundingClientRect();
    const [sx, sy] = window.Yusk.state.view.toScreen(x, y);
    return [r.left + sx, r.top + sy];
  }, [x, y]);
}

export function requests(page, cmd) {
  return page.evaluate((c) => window.__fake.requests.filter((r) => !c || r.cmd === c), cmd);
}

export function pngFile(w, h, rgb) {
  // a tiny uncompressed-deflate PNG made in node, for the job picture the server hands out
  return makePng(w, h, rgb);
}

import zlib from 'node:zlib';
function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function makePng(w, h, [r, g, b]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const o = y * (w * 3 + 1) + 1 + x * 3;
      // a gradient so the picture is not flat
      raw[o] = (r + x) & 255; raw[o + 1] = (g + y) & 255; raw[o + 2] = b;
    }
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

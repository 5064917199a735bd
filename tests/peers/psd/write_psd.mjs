// Writes Photoshop files with ag-psd for the reader's tests: `node write_psd.mjs OUT_DIR` writes
// layers-rle.psd (PackBits channels) and layers-zip.psd (ZIP channels) of the same document and prints
// what they hold as JSON: the layers bottom-most first with name, box, blend key and parent.
//
// The document: an opaque background, a multiply layer at 75 %, a pass-through group holding a screen
// layer and a masked normal layer, and a half-transparent normal layer on top. The merged picture is
// composited here by the W3C compositing formulas (an opaque backdrop throughout, so
// C = (1 - as) * Cb + as * B(Cb, Cs)), independently of the reader under test.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { writePsdUint8Array } from 'ag-psd';

const W = 48, H = 32;
const out = process.argv[2];

function pixels(w, h, f) {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; ++y)
    for (let x = 0; x < w; ++x) data.set(f(x, y), (y * w + x) * 4);
  return { width: w, height: h, data };
}

// name, box [left, top, right, bottom], blend (ag-psd name and file key), opacity, colour function, mask
const layers = [
  { name: 'Background', box: [0, 0, W, H], blend: ['normal', 'norm'], opacity: 1,
    colour: (x, y) => [x * 5, y * 7, 120, 255] },
  { name: 'Multiply \u2713', box: [4, 6, 28, 26], blend: ['multiply', 'mul '], opacity: 0.75,
    colour: (x, y) => [200, 90 + x * 4, 255 - y * 6, 255] },
  { name: 'Screen', box: [20, 2, 44, 20], blend: ['screen', 'scrn'], opacity: 1, group: 'Folder',
    colour: (x, y) => [30 + y * 5, 60, 20 + x * 8, 255] },
  { name: 'Masked', box: [10, 14, 40, 30], blend: ['normal', 'norm'], opacity: 1, group: 'Folder',
    colour: (x, y) => [250, 200 - x * 5, 40, 255],
    // Shows only a 12 × 6 window (canvas 16..28 × 18..24); hidden elsewhere by the default colour 0.
    mask: { box: [16, 18, 28, 24], def: 0 } },
  { name: 'Top', box: [30, 0, 48, 12], blend: ['normal', 'norm'], opacity: 1,
    colour: (x, y) => [10, 240, 250 - y * 10, 128] },
];

const blendOf = {
  normal: (b, s) => s,
  multiply: (b, s) => b * s,
  screen: (b, s) => b + s - b * s,
};

function composite() {
  const merged = new Float64Array(W * H * 3);
  for (const l of layers) {
    const [L, T, R, B] = l.box;
    for (let y = T; y < B; ++y)
      for (let x = L; x < R; ++x) {
        const c = l.colour(x - L, y - T);
        let as = (c[3] / 255) * l.opacity;
        if (l.mask) {
          const [ml, mt, mr, mb] = l.mask.box;
          const inside = x >= ml && x < mr && y >= mt && y < mb;
          as *= (inside ? 255 : l.mask.def) / 255;
        }
        for (let k = 0; k < 3; ++k) {
          const i = (y * W + x) * 3 + k;
          const cb = merged[i], cs = Math.min(255, Math.max(0, c[k])) / 255;
          merged[i] = (1 - as) * cb + as * blendOf[l.blend[0]](cb, cs);
        }
      }
  }
  return pixels(W, H, (x, y) => {
    const i = (y * W + x) * 3;
    return [Math.round(merged[i] * 255), Math.round(merged[i + 1] * 255), Math.round(merged[i + 2] * 255), 255];
  });
}

function agLayer(l) {
  const [L, T, R, B] = l.box;
  const layer = {
    name: l.name, left: L, top: T, opacity: l.opacity, blendMode: l.blend[0],
    imageData: pixels(R - L, B - T, l.colour),
  };
  if (l.mask) {
    const [ml, mt, mr, mb] = l.mask.box;
    layer.mask = { left: ml, top: mt, right: mr, bottom: mb, defaultColor: l.mask.def,
                   imageData: pixels(mr - ml, mb - mt, () => [255, 255, 255, 255]) };
  }
  return layer;
}

const folder = { name: 'Folder', opened: true, blendMode: 'pass through', children: [] };
const children = [];
for (const l of layers) {
  if (l.group) {
    folder.children.push(agLayer(l));
    if (!children.includes(folder)) children.push(folder);
  } else {
    children.push(agLayer(l));
  }
}
const psd = { width: W, height: H, imageData: composite(), children };
for (const [file, compress] of [['layers-rle.psd', false], ['layers-zip.psd', true]]) {
  writeFileSync(join(out, file), writePsdUint8Array(psd, { compress, noBackground: true }));
}

// What the reader should find, bottom-most first; the group's folder record comes after its members.
const listed = [];
for (const l of layers) {
  listed.push({ name: l.name, box: l.box, blend: l.blend[1], parent: l.group ?? null });
  if (l.group && l === layers.filter((m) => m.group).at(-1)) {
    listed.push({ name: 'Folder', box: null, blend: 'pass', parent: null });
  }
}
console.log(JSON.stringify({ width: W, height: H, layers: listed }));

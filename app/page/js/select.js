// Selections and corrections the application's picture analysis makes: the subject's and the people's
// masks become the selection; the horizon's tilt straightens the picture.

import { maskShape } from './selection.js';
import { failureText } from './bridge.js';

// ctx: {bridge, needDoc, flatCanvas, encode, bitmapFromBase64, canvasOf, makeSurface, status, toast, fail, EditError, busy(text), idle()}
export function analysisCommands(ctx) {
  const { bridge, needDoc, EditError } = ctx;

  // The flattened picture as the analysis commands read it.
  const picture = async () => ctx.encode(ctx.flatCanvas());

  async function maskToSelection(d, b64, label) {
    const bmp = await ctx.bitmapFromBase64(b64, 'The mask');
    const c = ctx.canvasOf(bmp.width, bmp.height);
    const g = c.getContext('2d');
    g.drawImage(bmp, 0, 0);
    const img = g.getImageData(0, 0, bmp.width, bmp.height);
    const shape = maskShape(img.data, bmp.width, bmp.height, d.width, d.height);
    d.setSelection(d.selection.with(shape, 'replace'), label);
  }

  async function ask(cmd, what) {
    const d = needDoc();
    ctx.busy(what);
    try {
      const png = await picture();
      return { d, r: await bridge.send(cmd, { png }) };
    } finally { ctx.idle(); }
  }

  return {
    'select.subject': async () => {
      const { d, r } = await ask('subject', 'Looking for the subject…');
      if (!r.ok) throw new EditError(failureText(r, 'The subject could not be found.'));
      if (typeof r.mask !== 'string' || !r.mask) throw new EditError('The subject’s mask did not arrive.');
      await maskToSelection(d, r.mask, 'Select subject');
      ctx.status('The subject is selected.');
    },
    'select.people': async () => {
      const { d, r } = await ask('select.people', 'Looking for people…');
      if (!r.ok) throw new EditError(failureText(r, 'People could not be looked for.'));
      if (r.none) { ctx.toast('No people were found in this picture.'); return; }
      if (typeof r.all !== 'string' || !r.all) throw new EditError('Faces were found, but no mask of the people could be made.');
      await maskToSelection(d, r.all, 'Select people');
      const n = Array.isArray(r.people) ? r.people.length : 0;
      ctx.status(n ? `${n} ${n === 1 ? 'person is' : 'people are'} selected.` : 'The people are selected.');
    },
    'image.straighten': async () => {
      const { d, r } = await ask('vision.horizon', 'Looking for the horizon…');
      if (!r.ok) throw new EditError(failureText(r, 'The horizon could not be found.'));
      const angle = Number(r.angle);
      if (!Number.isFinite(angle)) throw new EditError('The horizon arrived without an angle.');
      if (Math.abs(angle) < 0.01) { ctx.toast('The horizon is level already.'); return; }
      // "angle" is the horizon's tilt in the picture's own axes (y down, positive turns clockwise on
      // screen); turning every layer the other way about the picture's centre levels it
      const layers = d.layers.map((l) => {
        const s = ctx.makeSurface(d.width, d.height);
        s.ctx.imageSmoothingQuality = 'high';
        s.ctx.translate(d.width / 2, d.height / 2);
        s.ctx.rotate((-angle * Math.PI) / 180);
        s.ctx.translate(-d.width / 2, -d.height / 2);
        s.ctx.drawImage(l.surface.canvas, l.x, l.y);
        return { name: l.name, surface: s, x: 0, y: 0, opacity: l.opacity, visible: l.visible };
      });
      d.replaceAll({ width: d.width, height: d.height, layers }, `Straighten by ${Math.abs(angle).toFixed(2)}°`);
      ctx.status(`Straightened by ${(-angle).toFixed(2)}°${r.confidence < 1 ? ' (the horizon was not certain)' : ''}.`);
    },
  };
}

// The tool registry agents reach through the connector: Yusk.MCP.call(name, input) answers an object.
// Tools act through an editor interface (api), so the registry itself knows nothing of the page.

const drawProps = {
  prompt: { type: 'string', description: 'What to draw, in words.' },
  negative: { type: 'string', description: 'What to keep out of the drawing.' },
  steps: { type: 'integer', minimum: 1, maximum: 150 },
  guidance: { type: 'number', minimum: 0, maximum: 30 },
  seed: { type: ['integer', 'string'], description: 'A whole number, or "random".' },
  sampler: { type: 'string' },
  scheduler: { type: 'string' },
  engine: { type: 'string', enum: ['draw', 'sdxl', 'zimage'] },
};

export const TOOLS = [
  {
    name: 'talvora_status',
    description: 'Whether a picture is open, its name, size and layers, and whether a drawing is running.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'talvora_tools',
    description: 'The tools of this editor with their input schemas.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'talvora_list_layers',
    description: 'The layers of the open picture, bottom first: id, name, visibility, opacity, position and size.',
    inputSchema: { type: 'object', properties: {} },
  },
  {
    name: 'talvora_get_picture',
    description: 'The open picture (all visible layers, or one layer) as PNG in Base64, scaled down to max_side when larger.',
    inputSchema: {
      type: 'object',
      properties: {
        layer: { type: 'string', description: 'A layer id from talvora_list_layers; the whole picture when absent.' },
        max_side: { type: 'integer', minimum: 16, maximum: 8192, description: 'Longest side in pixels (default 1024).' },
      },
    },
  },
  {
    name: 'talvora_add_layer',
    description: 'Adds a layer from PNG data (Base64) on top of the picture; opens it as a new picture when none is open.',
    inputSchema: {
      type: 'object',
      properties: {
        png: { type: 'string', description: 'PNG bytes in Base64.' },
        name: { type: 'string' },
        x: { type: 'integer' },
        y: { type: 'integer' },
      },
      required: ['png'],
    },
  },
  {
    name: 'talvora_set_selection',
    description: 'Selects a rectangle, an ellipse or a polygon (picture pixels), everything, or nothing. The selection is the mask of generative fill.',
    inputSchema: {
      type: 'object',
      properties: {
        kind: { type: 'string', enum: ['rect', 'ellipse', 'polygon', 'all', 'none'] },
        x: { type: 'number' }, y: { type: 'number' }, w: { type: 'number' }, h: { type: 'number' },
        points: { type: 'array', items: { type: 'array', items: { type: 'number' } }, description: '[[x, y], …] for a polygon.' },
        mode: { type: 'string', enum: ['replace', 'add', 'sub'] },
      },
      required: ['kind'],
    },
  },
  {
    name: 'talvora_draw_prompt',
    description: 'Draws a picture from a prompt with the local engine and puts it in a new layer (a new picture when none is open).',
    inputSchema: {
      type: 'object',
      properties: {
        ...drawProps,
        width: { type: 'integer', minimum: 64, maximum: 2048 },
        height: { type: 'integer', minimum: 64, maximum: 2048 },
        strength: { type: 'number', minimum: 0.01, maximum: 1, description: 'Below 1: redraw the open picture (image to image).' },
      },
      required: ['prompt'],
    },
  },
  {
    name: 'talvora_generative_fill',
    description: 'Redraws the selected part of the picture from a prompt and keeps the rest; the result is a new layer.',
    inputSchema: {
      type: 'object',
      properties: { ...drawProps, strength: { type: 'number', minimum: 0.01, maximum: 1 } },
      required: ['prompt'],
    },
  },
  {
    name: 'talvora_upscale',
    description: 'Enlarges the whole picture, or one layer, with the local upscaler.',
    inputSchema: { type: 'object', properties: { layer: { type: 'string', description: 'A layer id; the whole picture when absent.' } } },
  },
  {
    name: 'talvora_save',
    description: 'Saves the flattened picture as PNG (.png) or JPEG (.jpg), into a folder or at a full path; a full path never replaces a file TALVORA did not write since it started.',
    inputSchema: {
      type: 'object',
      properties: {
        format: { type: 'string', enum: ['png', 'jpeg'] },
        name: { type: 'string' },
        dir: { type: 'string' },
        path: { type: 'string' },
      },
    },
  },
  {
    name: 'talvora_undo',
    description: 'Undoes the last step (or redoes it with redo true).',
    inputSchema: { type: 'object', properties: { redo: { type: 'boolean' } } },
  },
];

const article = (t) => `${/^[aeiou]/.test(t) ? 'an' : 'a'} ${t}`;

function typeOk(v, t) {
  if (Array.isArray(t)) return t.some((x) => typeOk(v, x));
  switch (t) {
    case 'string': return typeof v === 'string';
    case 'number': return typeof v === 'number' && Number.isFinite(v);
    case 'integer': return Number.isInteger(v);
    case 'boolean': return typeof v === 'boolean';
    case 'array': return Array.isArray(v);
    case 'object': return v && typeof v === 'object' && !Array.isArray(v);
    default: return true;
  }
}

// The first fault of input against a tool's schema, as a sentence, or ''.
export function checkInput(schema, input) {
  if (!typeOk(input, 'object')) return 'The input must be a JSON object.';
  for (const k of schema.required || []) if (input[k] === undefined) return `The input needs “${k}”.`;
  for (const [k, p] of Object.entries(schema.properties || {})) {
    const v = input[k];
    if (v === undefined) continue;
    if (p.type && !typeOk(v, p.type)) return `“${k}” must be ${Array.isArray(p.type) ? p.type.map(article).join(' or ') : article(p.type)}.`;
    if (p.enum && !p.enum.includes(v)) return `“${k}” must be one of ${p.enum.join(', ')}.`;
    if (typeof v === 'number' && p.minimum != null && v < p.minimum) return `“${k}” must be at least ${p.minimum}.`;
    if (typeof v === 'number' && p.maximum != null && v > p.maximum) return `“${k}” must be at most ${p.maximum}.`;
  }
  return '';
}

export function createRegistry(api) {
  const handlers = {
    talvora_status: () => api.status(),
    talvora_tools: () => ({ ok: true, tools: TOOLS }),
    talvora_list_layers: () => api.layers(),
    talvora_get_picture: (i) => api.picture(i),
    talvora_add_layer: (i) => api.addLayer(i),
    talvora_set_selection: (i) => api.select(i),
    talvora_draw_prompt: (i) => api.drawPrompt(i),
    talvora_generative_fill: (i) => api.generativeFill(i),
    talvora_upscale: (i) => api.upscale(i),
    talvora_save: (i) => api.save(i),
    talvora_undo: (i) => api.undo(i),
  };
  return {
    tools: TOOLS,
    list: () => TOOLS.map((t) => ({ ...t })),
    async call(name, input) {
      const tool = TOOLS.find((t) => t.name === name);
      if (!tool) return { ok: false, error: `TALVORA has no tool named “${name}”. Ask talvora_tools for the list.` };
      const args = input == null ? {} : input;
      const bad = checkInput(tool.inputSchema, args);
      if (bad) return { ok: false, error: bad };
      try {
        const out = await handlers[name](args);
        return out && typeof out === 'object' ? out : { ok: true };
      } catch (e) {
        return { ok: false, error: e?.message || String(e) };
      }
    },
  };
}

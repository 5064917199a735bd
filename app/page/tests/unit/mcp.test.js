import test from 'node:test';
import assert from 'node:assert/strict';
import { createRegistry, TOOLS, checkInput } from '../../js/mcp.js';

function fakeApi(over = {}) {
  const calls = [];
  const api = new Proxy({}, {
    get: (_, name) => over[name] || (async (i) => { calls.push([name, i]); return { ok: true, tool: name }; }),
  });
  return { api, calls };
}

test('the registry offers the tools agents rely on, each with an object schema', () => {
  const names = TOOLS.map((t) => t.name);
  assert.ok(names.includes('talvora_status'));
  assert.ok(names.some((n) => n.includes('prompt')));
  assert.ok(names.some((n) => n.includes('generative')));
  for (const want of ['talvora_get_picture', 'talvora_list_layers', 'talvora_add_layer', 'talvora_set_selection', 'talvora_upscale', 'talvora_save']) assert.ok(names.includes(want), want);
  assert.equal(new Set(names).size, names.length);
  assert.ok(!names.includes('talvora_open_file'), 'the connector answers that one itself');
  for (const t of TOOLS) {
    assert.equal(t.inputSchema.type, 'object', t.name);
    for (const r of t.inputSchema.required || []) assert.ok(r in t.inputSchema.properties, `${t.name}.${r}`);
    assert.ok(t.description.length > 10);
  }
});

test('calls reach the editor with their input; status keeps open and name', async () => {
  const { api, calls } = fakeApi({ status: () => ({ ok: true, open: true, name: 'coast.png' }) });
  const reg = createRegistry(api);
  assert.deepEqual(await reg.call('talvora_status', {}), { ok: true, open: true, name: 'coast.png' });
  assert.deepEqual(await reg.call('talvora_draw_prompt', { prompt: 'a cat', steps: 4 }), { ok: true, tool: 'drawPrompt' });
  assert.deepEqual(calls, [['drawPrompt', { prompt: 'a cat', steps: 4 }]]);
  assert.deepEqual(await reg.call('talvora_status', null), { ok: true, open: true, name: 'coast.png' });
  assert.equal((await reg.call('talvora_tools', {})).tools.length, TOOLS.length);
});

test('bad calls answer a sentence under "error" and never reach the editor', async () => {
  const { api, calls } = fakeApi();
  const reg = createRegistry(api);
  const cases = [
    ['talvora_nothing', {}, /no tool named “talvora_nothing”/],
    ['', {}, /no tool named/],
    ['talvora_draw_prompt', {}, /needs “prompt”/],
    ['talvora_draw_prompt', { prompt: 5 }, /“prompt” must be a string/],
    ['talvora_draw_prompt', { prompt: 'x', steps: 0 }, /at least 1/],
    ['talvora_draw_prompt', { prompt: 'x', steps: 2.5 }, /must be an integer/],
    ['talvora_set_selection', { kind: 'star' }, /one of rect, ellipse/],
    ['talvora_add_layer', [], /JSON object/],
    ['talvora_save', { format: 'gif' }, /one of png, jpeg/],
  ];
  for (const [name, input, re] of cases) {
    const r = await reg.call(name, input);
    assert.equal(r.ok, false, name);
    assert.match(r.error, re, `${name} ${JSON.stringify(input)}`);
  }
  assert.equal(calls.length, 0);
  assert.equal(checkInput({ type: 'object', properties: { seed: { type: ['integer', 'string'] } } }, { seed: 'random' }), '');
});

test('a tool that throws answers its message; one that returns nothing answers ok', async () => {
  const reg = createRegistry(fakeApi({ upscale: async () => { throw new Error('Open a picture first.'); }, undo: () => undefined }).api);
  assert.deepEqual(await reg.call('talvora_upscale', {}), { ok: false, error: 'Open a picture first.' });
  assert.deepEqual(await reg.call('talvora_undo', {}), { ok: true });
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { Bridge, parseReply, failureText, findHandler, sentence } from '../../js/bridge.js';

function recorder(answer) {
  const sent = [];
  return { sent, handler: { postMessage: async (text) => { sent.push(text); return typeof answer === 'function' ? answer(text) : answer; } } };
}

test('a request is one JSON object text whose "cmd" names the command', async () => {
  const { sent, handler } = recorder('{"ok":true,"x":1}');
  const b = new Bridge(handler);
  const r = await b.send('save', { data: 'AAA', name: 'a.png', cmd: 'not this' });
  assert.deepEqual(r, { ok: true, x: 1 });
  assert.equal(typeof sent[0], 'string');
  assert.deepEqual(JSON.parse(sent[0]), { data: 'AAA', name: 'a.png', cmd: 'save' });
  await assert.rejects(() => b.send(''), TypeError);
});

test('every way a reply can go wrong still gives a reply with a sentence', async () => {
  const cases = [
    ['not json', /could not be read/],
    ['[1,2]', /could not be read/],
    ['{}', /could not answer “gen.run”/],      // what the bridge sends when its reply could not be written
    ['{"ok":"yes"}', /could not answer/],
    [null, /could not be read/],
  ];
  for (const [raw, re] of cases) {
    const r = await new Bridge(recorder(raw).handler).send('gen.run', {});
    assert.equal(r.ok, false);
    assert.match(r.msg, re, String(raw));
  }
  const thrower = new Bridge({ postMessage: async () => { throw new Error('gone'); } });
  assert.match((await thrower.send('open')).msg, /did not take the request “open” \(gone\)/);
  const outside = new Bridge(null);
  assert.equal(outside.available, false);
  assert.match((await outside.send('open')).msg, /not running inside TALVORA/);
  const cyclic = {}; cyclic.self = cyclic;
  assert.match((await new Bridge(recorder('{"ok":true}').handler).send('log', { cyclic })).msg, /could not be written/);
});

test('replies given as objects are taken as they are', () => {
  assert.deepEqual(parseReply('x', { ok: true, png: 'A' }), { ok: true, png: 'A' });
});

test('the failure sentence comes from "msg", else "error"; cancels stay quiet', () => {
  const cases = [
    [{ ok: true, msg: 'fine' }, ''],
    [{ ok: false, msg: 'That file is not a picture TALVORA can open.' }, 'That file is not a picture TALVORA can open.'],
    [{ ok: false, error: 'Could not save.' }, 'Could not save.'],
    [{ ok: false, msg: '  ', error: 'Second.' }, 'Second.'],
    [{ ok: false }, 'fallback'],
    [{ ok: false, cancelled: true }, ''],
    [{ ok: false, stopped: true }, ''],
    [{ ok: false, msg: 'the draw model is not on this Mac' }, 'The draw model is not on this Mac.'],
    [{ ok: false, msg: 'unknown request save.psd' }, 'Unknown request save.psd.'],
  ];
  for (const [reply, want] of cases) assert.equal(failureText(reply, 'fallback'), want, JSON.stringify(reply));
});

test('the handler is the script message handler named yusk', () => {
  const h = { postMessage() {} };
  assert.equal(findHandler({ webkit: { messageHandlers: { yusk: h } } }), h);
  assert.equal(findHandler({}), null);
});

test('bare phrases become sentences; sentences stay as they are', () => {
  const cases = [['could not read the mask', 'Could not read the mask.'], ['Done.', 'Done.'], ['Is it there?', 'Is it there?'],
    ['The drawing engine stopped (out of memory)', 'The drawing engine stopped (out of memory)'], ['  ', ''], [null, '']];
  for (const [t, want] of cases) assert.equal(sentence(t), want);
});

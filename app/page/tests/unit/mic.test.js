import test from 'node:test';
import assert from 'node:assert/strict';
import { Dictation, promptLang, langList } from '../../js/mic.js';

// A dictation over a recording io: replies by command, the prompt field, what was shown and the errors.
function rig({ prompt = '', start = { ok: true, onDevice: true } } = {}) {
  const io = {
    sent: [], shown: [], errors: [], timers: [], value: prompt,
    async send(cmd, args) { io.sent.push({ cmd, ...args }); return cmd === 'mic.start' ? start : { ok: true }; },
    prompt: () => io.value,
    setPrompt(t) { io.value = t; },
    show(s) { io.shown.push(s); },
    error(text, settings) { io.errors.push({ text, settings }); },
    later(fn, ms) { io.timers.push({ fn, ms }); },
  };
  return { io, dict: new Dictation(io) };
}

test('messages of a run, step by step: state, prompt text and level', async () => {
  const { io, dict } = rig({ prompt: 'A cat' });
  await dict.press('de-DE');
  assert.deepEqual(io.sent, [{ cmd: 'mic.start', id: 1, lang: 'de-DE' }]);
  // [message, state after it, prompt after it, level after it]
  const table = [
    [{ id: 1, state: 'on' }, 'on', 'A cat', 0],
    [{ id: 1, level: 0.4 }, 'on', 'A cat', 0.4],
    [{ id: 1, level: 7 }, 'on', 'A cat', 1],
    [{ id: 1, text: 'on a', end: false, seg: 1 }, 'on', 'A cat on a', 0],
    [{ id: 1, text: 'on a roof', end: true, seg: 1 }, 'on', 'A cat on a roof', 0],
    [{ id: 1, text: '', end: true, seg: 1 }, 'on', 'A cat on a roof', 0],      // an empty segment end keeps the words
    [{ id: 2, text: 'someone else', seg: 1 }, 'on', 'A cat on a roof', 0],     // another run's message
    [{ id: 1, text: 'at night', end: false, seg: 2 }, 'on', 'A cat on a roof at night', 0],
    [{ id: 1, text: 'at night.', final: true, seg: 2 }, 'idle', 'A cat on a roof at night.', 0],
    [{ id: 1, text: 'late', seg: 3 }, 'idle', 'A cat on a roof at night.', 0], // after the end
  ];
  for (const [msg, state, prompt, level] of table) {
    dict.got(msg);
    assert.equal(dict.state, state, JSON.stringify(msg));
    assert.equal(io.value, prompt, JSON.stringify(msg));
    if (msg.level !== undefined) assert.equal(dict.level, level);
  }
  assert.deepEqual(io.errors, []);
  assert.equal(io.shown.at(-1).state, 'idle');
});

test('a second press stops the run; the final message or the fallback ends it', async () => {
  const { io, dict } = rig();
  await dict.press('en-US');
  dict.got({ id: 1, state: 'on' });
  dict.got({ id: 1, text: 'hello', seg: 1 });
  await dict.press('en-US');
  assert.equal(dict.state, 'stopping');
  assert.deepEqual(io.sent.map((r) => r.cmd), ['mic.start', 'mic.stop']);
  await dict.press('en-US'); // pressing while it stops does nothing
  assert.equal(io.sent.length, 2);
  dict.got({ id: 1, text: '', final: true, none: true });
  assert.equal(dict.state, 'idle');
  assert.equal(io.value, 'hello');
  io.timers[0].fn(); // the fallback of a run that ended already changes nothing
  assert.equal(dict.state, 'idle');

  await dict.press('en-US');
  assert.equal(io.sent.at(-1).id, 2, 'every run has a new id');
  await dict.press('en-US');
  assert.equal(dict.state, 'stopping');
  io.timers[1].fn(); // no last message came
  assert.equal(dict.state, 'idle');
});

test('failures: a refused start and a recogniser error are shown and end the run', async () => {
  const refused = { ok: false, msg: 'The microphone is not allowed.', settings: true };
  const a = rig({ start: refused });
  await a.dict.press('en-US');
  assert.equal(a.dict.state, 'idle');
  assert.deepEqual(a.io.errors, [{ text: 'The microphone is not allowed.', settings: true }]);

  const b = rig({ prompt: 'sky' });
  await b.dict.press('en-US');
  b.dict.got({ id: 1, text: 'blue', seg: 1 });
  b.dict.got({ id: 1, err: true, msg: 'The microphone stopped: no audio.' });
  assert.equal(b.dict.state, 'idle');
  assert.equal(b.io.value, 'sky blue', 'words heard before the error stay');
  assert.deepEqual(b.io.errors, [{ text: 'The microphone stopped: no audio.', settings: false }]);

  const c = rig();
  await c.dict.press('en-US');
  c.dict.got({ id: 1, text: '', final: true }); // the microphone gave up
  assert.equal(c.dict.state, 'idle');
  assert.equal(c.io.value, '');
  for (const junk of [null, 'x', 5, { id: 1, level: 'loud' }]) c.dict.got(junk);
});

test('the dictation language: picked, else the keyboard or page language matched to an offered one', () => {
  const langs = [{ id: 'en-US' }, { id: 'en-GB' }, { id: 'ar-SA' }, { id: 'de-DE' }];
  const cases = [
    [{ picked: 'de-DE', keyboard: 'ar', langs }, 'de-DE'],
    [{ picked: 'xx-YY', keyboard: 'ar', langs }, 'ar-SA'],
    [{ keyboard: 'en_GB', langs }, 'en-GB'],
    [{ keyboard: 'de-AT', langs }, 'de-DE'],
    [{ keyboard: 'fr', page: 'en-GB', langs }, 'en-GB'],
    [{ page: 'fr-FR', langs }, 'en-US'],
    [{ page: 'fr-FR' }, 'fr-FR'],                // nothing listed yet: the page's language as it is
    [{}, 'en-US'],
    [{ langs: [{ id: 'ar-SA' }] }, 'ar-SA'],
  ];
  for (const [args, want] of cases) assert.equal(promptLang(args), want, JSON.stringify(args));
  assert.deepEqual(langList({ ok: true, langs: [{ id: 'en-US', name: 'English (United States)', onDevice: true }, { id: '' }, null, { id: 'de-DE' }] }),
    [{ id: 'en-US', name: 'English (United States)', onDevice: true }, { id: 'de-DE', name: 'de-DE', onDevice: false }]);
  assert.deepEqual(langList({ ok: false }), []);
});

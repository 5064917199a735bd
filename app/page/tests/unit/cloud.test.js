import test from 'node:test';
import assert from 'node:assert/strict';
import {
  CLOUD_ENGINES, isCloudEngine, keyLine, tailOf, dollars, othersLine, creditsLine, nearestAspect, googleSize,
  nearestOpenAISize, buildCloudRequest, cancelRequest, cloudFailure, CloudError, handoverRequest, handoverLine,
} from '../../js/cloud.js';

test('the key line shows at most the last 4 characters, whatever the reply carries', () => {
  const cases = [
    ['google', { ok: true, key: true, tail: 'WXYZ', service: 'express', kid: 'abcdef012345' }, 'Google key …WXYZ (express mode).'],
    ['google', { ok: true, key: true, tail: 'AIzaSyLONGKEYWXYZ', service: 'gemini' }, 'Google key …WXYZ (Gemini API).'],
    ['google', { ok: true, key: true, tail: 'ab', service: 'other' }, 'Google key …ab (Gemini API).'],
    ['openai', { ok: true, key: true, tail: 'sk-0123456789😀xyz' }, 'OpenAI key …😀xyz.'],
    ['bfl', { ok: true, key: false }, 'No Black Forest Labs key yet.'],
    ['openai', { ok: false, msg: 'x' }, 'The OpenAI key could not be read.'],
    ['nobody', { ok: true, key: true, tail: 'abcd' }, ''],
  ];
  for (const [provider, status, want] of cases) assert.equal(keyLine(provider, status), want, JSON.stringify(status));
  assert.equal(tailOf(undefined), '');
  assert.equal(tailOf('12345'), '2345');
});

test('spend and credits lines', () => {
  assert.equal(dollars(0), '$0.00');
  assert.equal(dollars(-2), '$0.00');
  assert.equal(dollars('x'), '$0.00');
  assert.equal(dollars(0.004), 'less than $0.01');
  assert.equal(dollars(3.875), '$3.88');
  const since = Date.UTC(2025, 0, 2, 3, 4, 5);
  assert.equal(othersLine({ ok: true, usd: 2.375 }, since), 'ZANDREL spent $2.38 with this key since 2025-01-02.');
  assert.equal(othersLine({ ok: false }, since), '');
  assert.equal(creditsLine({ ok: true, credits: 1250, usd: 12.5 }), '1250 credits left ($12.50).');
  assert.equal(creditsLine({ ok: true }), '');
});

test('picture shapes map to the nearest the services offer', () => {
  assert.equal(nearestAspect(512, 512), '1:1');
  assert.equal(nearestAspect(1920, 1080), '16:9');
  assert.equal(nearestAspect(1080, 1920), '9:16');
  assert.equal(nearestAspect(2520, 1080), '21:9');
  assert.equal(nearestAspect(1000, 800), '5:4');
  assert.equal(googleSize(1024, 512), '1K');
  assert.equal(googleSize(1025, 512), '2K');
  assert.equal(googleSize(2048, 2049), '4K');
  assert.equal(nearestOpenAISize(512, 512), '1024x1024');
  assert.equal(nearestOpenAISize(1920, 1080), '1536x1024');
  assert.equal(nearestOpenAISize(700, 1000), '1024x1536');
});

test('each cloud engine sends its own command', () => {
  assert.ok(CLOUD_ENGINES.every((e) => isCloudEngine(e.key)));
  assert.equal(isCloudEngine('draw'), false);
  assert.equal(isCloudEngine(undefined), false);
  const s = { prompt: '  a fox  ', w: 1920, h: 1080, seed: 7 };
  assert.deepEqual(buildCloudRequest('cloud:nb', s, null, 'r1'), {
    cmd: 'nb.run',
    args: { id: 'r1', models: ['gemini-3-pro-image-preview', 'gemini-2.5-flash-image'], prompt: 'a fox', aspect: '16:9', size: '2K' },
  });
  assert.deepEqual(buildCloudRequest('cloud:nb', s, 'UE5H', 'r1').args.images, [{ b64: 'UE5H', mime: 'image/png' }]);
  assert.deepEqual(buildCloudRequest('cloud:gpt', s, null, 'r2'), {
    cmd: 'aix.openai.image', args: { id: 'r2', models: ['gpt-image-1', 'gpt-image-1-mini'], prompt: 'a fox', size: '1536x1024', quality: 'high' },
  });
  const edit = buildCloudRequest('cloud:gpt', s, 'UE5H', 'r2').args;
  assert.equal(edit.mode, 'edit');
  assert.deepEqual(edit.images, [{ b64: 'UE5H', mime: 'image/png' }]);
  assert.deepEqual(buildCloudRequest('cloud:flux', { ...s, w: 1000, h: 700 }, 'UE5H', 'r3'), {
    cmd: 'bfl.image', args: { id: 'r3', model: 'flux-2-pro', prompt: 'a fox', width: 1008, height: 704, seed: 7, images: ['UE5H'] },
  });
  assert.equal('seed' in buildCloudRequest('cloud:flux', { ...s, seed: null }, null, 'r3').args, false);
  assert.ok(buildCloudRequest('cloud:nb', s).args.id.startsWith('cloud-'));
  for (const [engine, over, re] of [['cloud:nb', { prompt: ' ' }, /Write what/], ['cloud:x', {}, /not known/], ['cloud:gpt', { w: 0 }, /size/]]) {
    assert.throws(() => buildCloudRequest(engine, { ...s, ...over }), (e) => e instanceof CloudError && re.test(e.message));
  }
  assert.deepEqual(cancelRequest('cloud:nb', 'r1'), { cmd: 'nb.cancel', args: {} });
  assert.deepEqual(cancelRequest('cloud:flux', 'r3'), { cmd: 'aix.cancel', args: { id: 'r3' } });
});

test('failed cloud replies become sentences; a stop says nothing', () => {
  const cases = [
    [{ ok: false, stopped: true }, ''],
    [{ ok: true }, ''],
    [{ ok: false, nokey: true, msg: 'There is no Google key yet' }, 'There is no Google key yet: enter one with “Key…”.'],
    [{ ok: false, net: true, msg: 'Could not connect' }, 'Google could not be reached (Could not connect).'],
    [{ ok: false, http: 429, msg: 'Resource exhausted' }, 'Google refused the drawing (HTTP 429: Resource exhausted).'],
    [{ ok: false, msg: 'No model' }, 'No model'],
    [{ ok: false }, 'Google gave no picture.'],
  ];
  for (const [r, want] of cases) assert.equal(cloudFailure('cloud:nb', r), want, JSON.stringify(r));
  assert.equal(cloudFailure('cloud:flux', { ok: false, moderated: true }), 'Black Forest Labs declined the prompt or the picture.');
});

test('the hand-over sends the picture as a PNG file, the trimmed prompt and opens the app', () => {
  const cases = [
    [['  a red kite ', 'UE5H', 'Coast.png'], { files: [{ name: 'Coast.png', b64: 'UE5H' }], prompt: 'a red kite', open: true }],
    [['boat', 'UE5H', 'Harbour.jpeg'], { files: [{ name: 'Harbour.png', b64: 'UE5H' }], prompt: 'boat', open: true }],
    [['boat', 'UE5H'], { files: [{ name: 'picture.png', b64: 'UE5H' }], prompt: 'boat', open: true }],
    [[undefined, null, 'x.png'], { files: [], prompt: '', open: true }],
    [['sea', '', 'x.png'], { files: [], prompt: 'sea', open: true }],
  ];
  for (const [args, want] of cases) assert.deepEqual(handoverRequest(...args), want, JSON.stringify(args));
  assert.match(handoverLine({ ok: true, folder: '/home/me/Downloads/Ossel Vavore Zadu' }), /clipboard/);
  assert.equal(handoverLine({ ok: false, msg: 'no' }), '');
  assert.equal(handoverLine(null), '');
});

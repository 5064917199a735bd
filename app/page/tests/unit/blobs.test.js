import test from 'node:test';
import assert from 'node:assert/strict';
import { heldByNative } from '../../js/blobs.js';

test('the addresses the native side hands out are the ones the page releases', () => {
  const cases = [
    ['drelm://app/tmp/0F8E2B1C-4A3D-4E5F-9A1B-2C3D4E5F6A7B', true],
    ['drelm://app/mem/0F8E2B1C-4A3D-4E5F-9A1B-2C3D4E5F6A7B', false],
    ['drelm://app/job/image', false],
    ['https://example.invalid/picture.png', false],
    ['', false],
    [undefined, false],
  ];
  for (const [url, want] of cases) assert.equal(heldByNative(url), want, String(url));
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setWords, localWords } from '../../js/words.js';
import { shortcutList } from '../../js/commands.js';

const TABLE = [['on this Mac', 'on this computer'], ['Ctrl/⌘', 'Ctrl'], ['⌘', 'Ctrl']];

test('texts stay as written until the application gives its words', () => {
  setWords(null);
  assert.equal(localWords('Ctrl/⌘+O'), 'Ctrl/⌘+O');
  assert.ok(shortcutList().some(([, k]) => k.includes('Ctrl/⌘')));
});

test('the shortcut list and texts take the words, whole words only', () => {
  setWords([...TABLE, 'broken', [3, 'x'], ['', 'y']]);
  const keys = shortcutList().map(([, k]) => k).join('\n');
  assert.ok(!keys.includes('⌘'), keys);
  assert.ok(keys.includes('Ctrl+O') && keys.includes('Ctrl + wheel'), keys);
  assert.equal(localWords('Only programs on this Mac may use it'), 'Only programs on this computer may use it');
  assert.equal(localWords('on this Macintosh, a $& sign'), 'on this Macintosh, a $& sign');
  assert.equal(localWords('⌘Z'), 'CtrlZ');
  setWords([]);
});

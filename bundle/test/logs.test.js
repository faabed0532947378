'use strict';
// The lifecycle log's tail, read by the one-shot operation as the core runs it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnce } = require('./helpers');
const { TAIL_BYTES } = require('../ops/logs');

function withLog(t, content) {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  if (content !== undefined) {
    const dir = path.join(box.home, '.dravik', 'logs');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'app-lifecycle.jsonl'), content);
  }
  return box;
}

function readLog(box) {
  const r = runOnce(box, ['read-log-file']);
  assert.equal(r.status, 0, r.stderr);
  return r.envelope;
}

test('a missing log reads as the empty text', (t) => {
  assert.deepEqual(readLog(withLog(t)), { success: true, data: '' });
});

test('a log within the limit comes whole', (t) => {
  const text = '{"event":"start"}\n{"event":"ready","note":"é"}\n';
  assert.deepEqual(readLog(withLog(t, text)).data, text);
});

test('a long log is cut to its newest whole lines', (t) => {
  // Lines of 100 bytes: the cut falls inside one, which is left out.
  const line = (i) => `{"n":${String(i).padStart(6, '0')},"pad":"${'x'.repeat(78)}"}\n`;
  assert.equal(line(0).length, 100);
  const lines = Array.from({ length: 3000 }, (_, i) => line(i));
  const data = readLog(withLog(t, lines.join(''))).data;
  assert.ok(data.length <= TAIL_BYTES);
  assert.ok(data.length > TAIL_BYTES - 100);
  assert.ok(data.startsWith('{"n":'), data.slice(0, 20));
  assert.ok(data.endsWith(line(2999)));
  assert.equal(data, lines.slice(3000 - data.length / 100).join(''));
});

test('a window that begins exactly at a line start keeps that line', (t) => {
  const first = 'a'.repeat(99) + '\n';
  const rest = 'b'.repeat(TAIL_BYTES - 1) + '\n';
  assert.equal(readLog(withLog(t, first + rest)).data, rest);
});

test('a log that cannot be read fails with the reason', (t) => {
  const box = withLog(t);
  fs.mkdirSync(path.join(box.home, '.dravik', 'logs', 'app-lifecycle.jsonl'), { recursive: true });
  const env = readLog(box);
  assert.equal(env.success, false);
  assert.match(env.error, /^Cannot read the log file: /);
});

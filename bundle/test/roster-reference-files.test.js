'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnce } = require('./helpers');

function reply(box, args) {
  const run = runOnce(box, args);
  assert.equal(run.status, 0, run.stderr);
  return run.envelope;
}

function data(box, args) {
  const env = reply(box, args);
  assert.equal(env.success, true, JSON.stringify(env));
  return env.data;
}

test('reference files are written, listed, read and deleted inside their folder', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const folder = data(box, ['reference-files-folder']);
  assert.equal(folder, path.join(box.home, '.dravik', 'reference-files'));
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  assert.deepEqual(data(box, ['reference-files-list']), []);

  const info = data(box, ['reference-files-write', 'notes.md', 'Grüße\n']);
  assert.deepEqual([info.filename, info.size], ['notes.md', Buffer.byteLength('Grüße\n')]);
  assert.ok(!Number.isNaN(Date.parse(info.modified)));
  data(box, ['reference-files-write', 'a b.txt', '']);
  fs.mkdirSync(path.join(folder, 'sub'));
  assert.deepEqual(data(box, ['reference-files-list']).map((f) => [f.filename, f.size]), [
    ['a b.txt', 0],
    ['notes.md', info.size],
  ]);
  assert.equal(data(box, ['reference-files-read', 'notes.md']), 'Grüße\n');
  assert.equal(data(box, ['reference-files-delete', 'notes.md']), true);
  assert.equal(data(box, ['reference-files-delete', 'notes.md']), false);
  assert.equal(reply(box, ['reference-files-read', 'notes.md']).error, 'Reference file not found: notes.md');
});

test('names that leave the folder are refused and nothing outside is touched', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const folder = data(box, ['reference-files-folder']);
  const outside = path.join(box.root, 'secret.txt');
  fs.writeFileSync(outside, 'secret');
  fs.writeFileSync(path.join(box.home, '.dravik', 'x'), 'beside the folder');
  // (A NUL cannot reach us through a command line; the check is shown on its own.)
  assert.throws(() => require('../ops/reference-files').checkName('x\0y'), /Invalid reference file name/);
  const names = ['../x', '/etc/passwd', outside, 'a/b', 'a\\b', '..', '.', '', '..secret'];
  for (const name of names) {
    for (const op of ['reference-files-read', 'reference-files-delete']) {
      const env = reply(box, [op, name]);
      assert.equal(env.success, false, `${op} ${JSON.stringify(name)}`);
      assert.match(env.error, /^Invalid reference file name: /);
    }
    assert.equal(reply(box, ['reference-files-write', name, 'x']).success, false, name);
  }
  // A link inside the folder leads nowhere.
  fs.symlinkSync(outside, path.join(folder, 'link.txt'));
  assert.equal(reply(box, ['reference-files-read', 'link.txt']).error, 'Reference file is a link: link.txt');
  assert.deepEqual(data(box, ['reference-files-list']), [], 'links are not listed');
  assert.equal(data(box, ['reference-files-delete', 'link.txt']), true);
  assert.equal(fs.readFileSync(outside, 'utf8'), 'secret', 'only the link went');
  assert.equal(fs.readFileSync(path.join(box.home, '.dravik', 'x'), 'utf8'), 'beside the folder');
});

test('a reference file too large for one reply is refused before it is read', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const folder = data(box, ['reference-files-folder']);
  const big = path.join(folder, 'big.bin');
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 40 * 1024 * 1024); // sparse: nothing to read in full
  assert.equal(reply(box, ['reference-files-read', 'big.bin']).error, 'Reference file is too large to read (16 MB max): big.bin');
});

test('names up to the file-system limit are written; the temporary file is gone after', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const folder = data(box, ['reference-files-folder']);
  for (const name of ['n'.repeat(230) + '.md', 'é'.repeat(127) + 'x']) {
    const info = data(box, ['reference-files-write', name, 'body']);
    assert.equal(info.filename, name);
    assert.equal(data(box, ['reference-files-read', name]), 'body');
  }
  assert.deepEqual(fs.readdirSync(folder).filter((f) => f.startsWith('.qv-')), []);
});

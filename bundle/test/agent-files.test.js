'use strict';
// The file tools against a folder that changes under them: a subfolder swapped
// for a link to an outside folder while they run, and links acted on as
// links. They run in this process while a second process swaps.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { makeSandbox } = require('./helpers');
const files = require('../lib/agent-files');

// Every file under `dir` with its content ("<dir>" for folders, "-> target" for links).
function snapshot(dir) {
  const out = {};
  const walk = (at, rel) => {
    for (const name of fs.readdirSync(at).sort()) {
      const full = path.join(at, name);
      const key = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(full);
      if (st.isSymbolicLink()) out[key] = `-> ${fs.readlinkSync(full)}`;
      else if (st.isDirectory()) {
        out[key] = '<dir>';
        walk(full, key);
      } else out[key] = fs.readFileSync(full, 'utf8');
    }
  };
  walk(dir, '');
  return out;
}

// A folder `work` with `sub` (inner.txt, victim.txt, deep/) and a folder
// `outside` holding the same names with other contents.
function fixture(t) {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const work = path.join(box.root, 'work');
  const outside = path.join(box.root, 'outside');
  for (const [dir, word] of [[path.join(work, 'sub'), 'inside'], [outside, 'OUTSIDE']]) {
    fs.mkdirSync(path.join(dir, 'deep'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'inner.txt'), word);
    fs.writeFileSync(path.join(dir, 'victim.txt'), word);
    fs.writeFileSync(path.join(dir, 'deep', 'kept.txt'), word);
  }
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'OUTSIDE');
  return { box, work, outside };
}

// A child process that swaps work/sub with a link to `outside` as fast as it can.
async function startSwapper(t, work, outside) {
  fs.symlinkSync(outside, path.join(work, '.link'));
  const script = `
    const fs = require('node:fs');
    const [sub, dir, link] = ['sub', '.dir', '.link'].map((n) => require('node:path').join(process.argv[1], n));
    const mv = (a, b) => { try { fs.renameSync(a, b); } catch {} };
    let swaps = 0;
    process.on('SIGTERM', () => { process.stdout.write(swaps + '\\n', () => process.exit(0)); });
    process.stdout.write('ready\\n');
    setImmediate(function loop() {
      for (let i = 0; i < 200; i += 1) { mv(sub, dir); mv(link, sub); mv(sub, link); mv(dir, sub); swaps += 1; }
      setImmediate(loop);
    });`;
  const child = spawn(process.execPath, ['-e', script, work], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const next = () => new Promise((resolve) => lines.once('line', resolve));
  assert.equal(await next(), 'ready');
  let stopped = false;
  t.after(() => stopped || child.kill('SIGKILL'));
  return {
    // Stops the swaps and puts the real folder back as work/sub; answers how many swaps ran.
    async stop() {
      const count = next();
      child.kill('SIGTERM');
      const swaps = Number(await count);
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      stopped = true;
      const sub = path.join(work, 'sub');
      if (fs.existsSync(path.join(work, '.dir'))) {
        if (fs.lstatSync(sub, { throwIfNoEntry: false })) fs.renameSync(sub, path.join(work, '.link'));
        fs.renameSync(path.join(work, '.dir'), sub);
      }
      return swaps;
    },
  };
}

test('no file tool reaches outside the working folder while a subfolder is swapped for a link out of it', async (t) => {
  const { work, outside } = fixture(t);
  const before = snapshot(outside);
  const swapper = await startSwapper(t, work, outside);
  const outcomes = { done: 0, refused: 0, link: 0 };
  const leaks = [];
  const attempt = (what, run, check = () => {}) => {
    let result;
    try {
      result = run();
    } catch (err) {
      assert.equal(err.name, 'OperationError', `${what}: ${err.stack}`);
      outcomes.refused += 1;
      if (/link/.test(err.message)) outcomes.link += 1;
      return;
    }
    outcomes.done += 1;
    const text = JSON.stringify(result);
    if (/OUTSIDE|secret\.txt/.test(text)) leaks.push(`${what}: ${text}`);
    check(result);
  };
  for (let round = 0; round < 200; round += 1) {
    attempt('write', () => files.writeFile(work, { path: `sub/deep/w${round}.txt`, content: 'written' }));
    attempt('write top', () => files.writeFile(work, { path: `sub/w${round}.txt`, content: 'written' }));
    attempt('read', () => files.readFile(work, { path: 'sub/inner.txt' }));
    attempt('read deep', () => files.readFile(work, { path: 'sub/deep/kept.txt' }));
    attempt('list', () => files.listFiles(work, { path: 'sub' }));
    attempt('search', () => files.searchFiles(work, { query: 'OUTSIDE' }));
    attempt('search sub', () => files.searchFiles(work, { path: 'sub', query: 'secret' }));
    attempt('move', () => files.moveFile(work, { from: 'sub/victim.txt', to: `sub/moved${round}.txt` }));
    attempt('move back', () => files.moveFile(work, { from: `sub/moved${round}.txt`, to: 'sub/victim.txt' }));
    attempt('delete', () => files.deleteFile(work, { path: `sub/w${round}.txt` }));
    attempt('delete folder', () => files.deleteFile(work, { path: 'sub/deep' }));
  }
  const swaps = await swapper.stop();
  assert.deepEqual(leaks, [], 'nothing outside was read or listed');
  assert.deepEqual(snapshot(outside), before, 'nothing outside was written, moved or deleted');
  assert.ok(swaps > 0 && outcomes.done > 0 && outcomes.link > 0, `the swaps raced the tools: ${swaps} swaps, ${JSON.stringify(outcomes)}`);
});

test('a link is acted on as a link: deleted or moved itself, never its target', (t) => {
  const { work, outside } = fixture(t);
  const sub = path.join(work, 'sub');
  fs.symlinkSync(path.join(sub, 'inner.txt'), path.join(work, 'link_in'));
  fs.symlinkSync(outside, path.join(work, 'link_out'));
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(sub, 'deep', 'link_file_out'));
  const before = snapshot(outside);
  const cases = [
    ['delete a link to a file inside', () => files.deleteFile(work, { path: 'link_in' }), ['link_in'], []],
    ['delete a link to a folder outside', () => files.deleteFile(work, { path: 'link_out' }), ['link_out'], []],
    ['move a link', () => files.moveFile(work, { from: 'sub/deep/link_file_out', to: 'sub/moved_link' }), ['sub/deep/link_file_out'], ['sub/moved_link']],
    ['delete a folder holding a link out', () => files.deleteFile(work, { path: 'sub/deep' }), ['sub/deep'], []],
  ];
  for (const [what, run, gone, made] of cases) {
    run();
    for (const p of gone) assert.equal(fs.lstatSync(path.join(work, p), { throwIfNoEntry: false }), undefined, `${what}: ${p} is gone`);
    for (const p of made) assert.ok(fs.lstatSync(path.join(work, p)).isSymbolicLink(), `${what}: ${p} is the link`);
  }
  assert.equal(fs.readFileSync(path.join(sub, 'inner.txt'), 'utf8'), 'inside', 'the target inside stays');
  assert.deepEqual(snapshot(outside), before, 'nothing outside went');
  assert.equal(fs.readlinkSync(path.join(sub, 'moved_link')), path.join(outside, 'secret.txt'));
});

test('paths that leave the folder or pass a link are refused with a sentence', (t) => {
  const { work, outside } = fixture(t);
  fs.symlinkSync(outside, path.join(work, 'up'));
  fs.symlinkSync(path.join(work, 'sub', 'inner.txt'), path.join(work, 'inner_link'));
  const cases = [
    [() => files.readFile(work, { path: '../outside/secret.txt' }), /outside the working folder/],
    [() => files.readFile(work, { path: path.join(outside, 'secret.txt') }), /outside the working folder/],
    [() => files.readFile(work, { path: 'up/secret.txt' }), /link.*outside the working folder/],
    [() => files.readFile(work, { path: 'inner_link' }), /link/],
    [() => files.readFile(work, { path: 'sub/nothing.txt' }), /No such file or folder in the working folder: sub\/nothing\.txt/],
    [() => files.readFile(work, { path: 'sub/inner.txt/x' }), /is not a folder/],
    [() => files.readFile(work, { path: 'sub' }), /is not a file/],
    [() => files.writeFile(work, { path: 'up/new.txt', content: 'x' }), /link/],
    [() => files.writeFile(work, { path: 'inner_link', content: 'x' }), /link/],
    [() => files.listFiles(work, { path: 'up' }), /link/],
    [() => files.moveFile(work, { from: 'sub/inner.txt', to: 'up/inner.txt' }), /link/],
    [() => files.moveFile(work, { from: 'sub/inner.txt', to: 'sub/victim.txt' }), /already exists/],
    [() => files.deleteFile(work, { path: 'up/secret.txt' }), /link/],
    [() => files.deleteFile(work, { path: '.' }), /working folder itself cannot be deleted/],
    [() => files.moveFile(work, { from: 'sub/..', to: 'x' }), /working folder itself cannot be moved/],
  ];
  for (const [run, words] of cases) assert.throws(run, (err) => err.name === 'OperationError' && words.test(err.message), String(run));
  assert.equal(fs.readFileSync(path.join(work, 'sub', 'inner.txt'), 'utf8'), 'inside');
  assert.equal(fs.existsSync(path.join(outside, 'new.txt')), false);
  // A path inside the folder, full or with "..", still works.
  assert.equal(files.readFile(work, { path: path.join(work, 'sub', 'inner.txt') }).content, 'inside');
  assert.equal(files.readFile(work, { path: 'sub/deep/../inner.txt' }).content, 'inside');
  assert.deepEqual(files.writeFile(work, { path: 'made/new/file.txt', content: 'new' }), { path: 'made/new/file.txt', bytes: 3 });
  assert.equal(fs.readFileSync(path.join(work, 'made', 'new', 'file.txt'), 'utf8'), 'new');
});

test('where a folder cannot be held for its entries the file tools refuse instead of using paths', (t) => {
  const { work } = fixture(t);
  const platform = Object.getOwnPropertyDescriptor(process, 'platform');
  Object.defineProperty(process, 'platform', { value: 'win32' });
  t.after(() => Object.defineProperty(process, 'platform', platform));
  for (const run of [() => files.readFile(work, { path: 'sub/inner.txt' }), () => files.writeFile(work, { path: 'new.txt', content: 'x' })]) {
    assert.throws(run, /File tools are not available on this system/);
  }
  assert.equal(fs.existsSync(path.join(work, 'new.txt')), false);
});

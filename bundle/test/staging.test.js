'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeSandbox, runOnce, Worker } = require('./helpers');
const { stagingDir } = require('../lib/staging');

test('the staging folder follows the core', () => {
  assert.equal(stagingDir({ XDG_RUNTIME_DIR: '/run/user/1000' }), '/run/user/1000/quorvel/staging');
  const fallback = path.join(os.tmpdir(), `quorvel-${process.getuid()}`, 'staging');
  assert.equal(stagingDir({}), fallback);
  assert.equal(stagingDir({ XDG_RUNTIME_DIR: '' }), fallback);
});

test('a staged file inside the staging folder stands for its text', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const long = 'ü'.repeat(3000) + '\nend';
  const file = path.join(box.staging, 'qvmsg_1700000000000_1.txt');
  fs.writeFileSync(file, long, { mode: 0o600 });

  const project = runOnce(box, ['create-project', 'Staged']).envelope.data;
  const topic = runOnce(box, ['create-topic', project.id, `@qvmsg:${file}`]).envelope.data;
  assert.equal(topic.name, long.trim());
  // The core removes the file itself once the call is over.
  assert.ok(fs.existsSync(file));

  const worker = new Worker(box);
  const reply = await worker.call(1, ['create-project', `@qvmsg:${file}`]);
  assert.equal(reply.result.data.name, long.trim());
  await worker.finish();

  // Only arguments are references; an operation name never is.
  const named = runOnce(box, [`@qvmsg:${file}`]);
  assert.equal(named.envelope.error, `Unknown operation: @qvmsg:${file}`);
});

test('references outside the staging folder are refused', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const secret = path.join(box.home, 'secret.txt');
  fs.writeFileSync(secret, 'do not read');
  fs.symlinkSync(secret, path.join(box.staging, 'link.txt'));
  fs.mkdirSync(path.join(box.staging, 'folder'));
  const project = runOnce(box, ['create-project', 'Target']).envelope.data;

  const cases = [
    [secret, /^Refused a message file outside the staging folder: /],
    [path.join(box.staging, 'link.txt'), /^Refused a message file outside the staging folder: /],
    [path.join(box.staging, '..', '..', '..', 'home', 'secret.txt'), /^Refused a message file outside the staging folder: /],
    ['secret.txt', /^(Message file not found|Refused a message file outside)/],
    [box.staging, /^Refused a message file outside the staging folder: /],
    [path.join(box.staging, 'folder'), /^Message reference is not a file: /],
    [path.join(box.staging, 'missing.txt'), /^Message file not found: /],
    ['', /^(Message file not found|Refused a message file outside)/],
  ];
  for (const [target, error] of cases) {
    const run = runOnce(box, ['create-topic', project.id, `@qvmsg:${target}`]);
    assert.equal(run.envelope.success, false, target);
    assert.match(run.envelope.error, error, target);
    assert.doesNotMatch(run.stdout, /do not read/);
  }
  assert.deepEqual(runOnce(box, ['list-topics', project.id]).envelope.data, []);
});

test('a staging folder others can write to is not trusted', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const file = path.join(box.staging, 'qvmsg_1.txt');
  fs.writeFileSync(file, 'Named');
  fs.chmodSync(box.staging, 0o777);
  const run = runOnce(box, ['create-project', `@qvmsg:${file}`]);
  assert.match(run.envelope.error, /^The staging folder is not private to this user: /);

  fs.rmSync(box.staging, { recursive: true });
  const missing = runOnce(box, ['create-project', `@qvmsg:${file}`]);
  assert.match(missing.envelope.error, /^The staging folder does not exist: /);
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { makeSandbox, runOnce } = require('./helpers');
const { ok, encodeReply } = require('../lib/envelope');

test('one-shot runs print exactly one envelope and exit 0', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());

  const cases = [
    { args: ['list-projects'], envelope: { success: true, data: [] } },
    { args: ['no-such-op'], exact: '{"success":false,"error":"Unknown operation: no-such-op"}' },
    // Lookup is exact: case and blanks matter, and object internals are no operations.
    { args: ['List-Projects'], envelope: { success: false, error: 'Unknown operation: List-Projects' } },
    { args: ['list-projects '], envelope: { success: false, error: 'Unknown operation: list-projects ' } },
    { args: ['constructor'], envelope: { success: false, error: 'Unknown operation: constructor' } },
    { args: ['__proto__'], envelope: { success: false, error: 'Unknown operation: __proto__' } },
    { args: [], envelope: { success: false, error: 'No operation given' } },
    { args: ['create-project'], envelope: { success: false, error: 'Missing argument: name' } },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.args), () => {
      const run = runOnce(box, c.args);
      assert.equal(run.status, 0, run.stderr);
      assert.ok(run.stdout.endsWith('\n'));
      assert.equal(run.stdout.indexOf('\n'), run.stdout.length - 1, 'one line only');
      if (c.exact) assert.equal(run.stdout.trim(), c.exact);
      else assert.deepEqual(run.envelope, c.envelope);
    });
  }
});

test('a streamed run that cannot start still answers one failure envelope', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  for (const args of [['send-agent-message-stream', 'a', 'b', 'c', 'd', 'e', 'nonesuch']]) {
    const run = runOnce(box, args);
    assert.notEqual(run.status, 0);
    assert.equal(run.envelope.success, false);
    assert.match(run.envelope.error, /cannot use provider "nonesuch"/);
  }
});

test('console output of modules goes to standard error', () => {
  const stdio = path.join(__dirname, '..', 'lib', 'stdio.js');
  const script = `require(${JSON.stringify(stdio)}).keepStdoutForReplies();
    console.log('log'); console.info('info'); console.table([1]); console.dir({ a: 1 });`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(run.status, 0);
  assert.equal(run.stdout, '');
  assert.match(run.stderr, /log[\s\S]*info/);
});

test('a result that is not JSON still gives a reply', () => {
  const frame = (envelope) => ({ id: 9, result: envelope });
  const reply = JSON.parse(encodeReply(ok({ count: 1n }), frame));
  assert.equal(reply.id, 9);
  assert.equal(reply.result.success, false);
  assert.match(reply.result.error, /^The reply could not be written as JSON: /);
  assert.equal(encodeReply(ok(undefined)), '{"success":true,"data":null}');
});

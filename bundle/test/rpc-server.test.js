'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeSandbox, Worker } = require('./helpers');

test('replies come in request order with the request ids', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const worker = new Worker(box);

  // All requests are written at once, as a pipelining caller would.
  const requests = [
    [1, ['list-projects']],
    [2, ['create-project', 'First']],
    [3, ['no-such-op', 'x']],
    [4, ['create-project', 'Second']],
    [5, ['list-projects']],
    [Number.MAX_SAFE_INTEGER, ['list-projects']],
  ];
  for (const [id, args] of requests) worker.send(id, args);
  const replies = [];
  for (let i = 0; i < requests.length; i++) replies.push(await worker.nextLine());

  const parsed = replies.map((line) => JSON.parse(line));
  assert.deepEqual(parsed.map((r) => r.id), requests.map(([id]) => id));
  for (const r of parsed) assert.deepEqual(Object.keys(r), ['id', 'result']);
  assert.deepEqual(parsed[0].result, { success: true, data: [] });
  assert.equal(parsed[1].result.data.name, 'First');
  assert.deepEqual(parsed[2].result, { success: false, error: 'Unknown operation: no-such-op' });
  assert.deepEqual(parsed[4].result.data.map((p) => p.name), ['First', 'Second']);

  const { code, rest } = await worker.finish();
  assert.equal(code, 0);
  assert.deepEqual(rest, []);
});

test('bad request lines never produce a stray reply', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const worker = new Worker(box);

  const ignored = ['garbage', '[1,2]', 'null', '"text"', '{"args":["list-projects"]}', '   ', '{"args":'];
  for (const line of ignored) worker.sendRaw(line + '\n');
  // Lines with an id but unusable args are answered, under their own id.
  const answered = [
    ['{"args":"list-projects","id":10}', 10],
    ['{"args":[1,2],"id":11}', 11],
    ['{"args":[],"id":12}', 12],
    ['{"id":13}', 13],
  ];
  for (const [line] of answered) worker.sendRaw(line + '\n');
  worker.sendRaw('  {"id":14,"args":["list-projects"]}  \r\n');

  for (const [, id] of answered) {
    const reply = JSON.parse(await worker.nextLine());
    assert.equal(reply.id, id);
    assert.equal(reply.result.success, false);
    assert.match(reply.result.error, /^Invalid request/);
  }
  assert.deepEqual(JSON.parse(await worker.nextLine()), { id: 14, result: { success: true, data: [] } });

  const { code, rest } = await worker.finish();
  assert.equal(code, 0);
  assert.deepEqual(rest, []);
  assert.match(worker.stderr, /ignored a line/);
});

test('a worker keeps serving after an operation fails', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const worker = new Worker(box);
  assert.equal((await worker.call(1, ['list-topics', 'missing'])).result.error, 'Unknown project: missing');
  assert.equal((await worker.call(2, ['create-project', ''])).result.error, 'Project name must not be empty');
  assert.equal((await worker.call(3, ['create-project', 'Still here'])).result.success, true);
  await worker.finish();
});

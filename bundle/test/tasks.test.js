'use strict';
// Business and personal tasks, the workflow and the business transfer, run
// in this process against a fresh store per test.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withStore, runOnce } = require('./helpers');

test('tasks are kept per business and apart from personal ones, and updates merge', async (t) => {
  const { data, json, reopen } = withStore(t);
  const none = await data('task-create', json({ title: ' Call the bank ', priority: 'high', id: 'x', history: [1] }), '');
  assert.equal(typeof none.id, 'string');
  assert.notEqual(none.id, 'x', 'the store makes the id');
  assert.deepEqual([none.title, none.status, none.businessId, none.priority, none.history], ['Call the bank', 'open', '', 'high', []]);
  assert.equal(none.createdAt, none.updatedAt);
  const acme = await data('task-create', json({ title: 'Ship', status: 'in_progress' }), 'acme');
  const mine = await data('personal-task-create', json({ title: 'Gym' }));

  assert.deepEqual((await data('tasks-list', '')).map((x) => x.id), [none.id]);
  assert.deepEqual((await data('tasks-list', 'acme')).map((x) => x.id), [acme.id]);
  assert.deepEqual((await data('personal-tasks-list')).map((x) => x.id), [mine.id]);

  const changed = await data('task-update', none.id, json({ notes: 'ask for Jo', createdAt: 'never' }));
  assert.deepEqual([changed.title, changed.priority, changed.notes, changed.createdAt], ['Call the bank', 'high', 'ask for Jo', none.createdAt]);
  const renamed = await data('personal-task-update', mine.id, json({ title: 'Gym at 7' }));
  assert.equal(renamed.title, 'Gym at 7');

  reopen();
  assert.deepEqual(await data('tasks-list', ''), [changed], 'kept across a restart, unknown members too');
  assert.equal(await data('task-delete', none.id), null);
  assert.equal(await data('personal-task-delete', mine.id), null);
  assert.deepEqual(await data('tasks-list', ''), []);
  assert.deepEqual(await data('personal-tasks-list'), []);
});

test('task refusals name what is wrong', async (t) => {
  const { data, failure, json } = withStore(t);
  const biz = await data('task-create', json({ title: 'B' }), 'b1');
  const mine = await data('personal-task-create', json({ title: 'P' }));
  for (const [args, error] of [
    [['task-create', json({ title: '  ' }), ''], 'A task needs a title'],
    [['task-create', json({}), ''], 'A task needs a title'],
    [['task-create', json({ title: 'T', status: 'later' }), ''], 'Unknown task status: later'],
    [['task-create', json([1]), ''], 'The task must be a JSON object'],
    [['task-create', '{', ''], /^The task is not valid JSON: /],
    [['task-update', 'ghost', json({ title: 'T' })], 'Unknown task: ghost'],
    [['task-update', mine.id, json({ title: 'T' })], `Unknown task: ${mine.id}`],
    [['task-update', biz.id, json({ title: '' })], 'A task needs a title'],
    [['task-update', biz.id, json({ status: 'done' })], "A task's status changes through the task workflow"],
    [['task-delete', 'ghost'], 'Unknown task: ghost'],
    [['personal-task-update', biz.id, json({ title: 'T' })], `Unknown personal task: ${biz.id}`],
    [['personal-task-delete', 'ghost'], 'Unknown personal task: ghost'],
    [['task-workflow', json({ status: 'done' })], 'The workflow input needs the task id'],
    [['task-workflow', json({ id: biz.id, status: 'finished' })], 'The workflow status must be one of open, in_progress, blocked, done'],
    [['task-workflow', json({ id: 'ghost', status: 'done' })], 'Unknown task: ghost'],
    [['task-workflow', 'null'], 'The workflow input must be a JSON object'],
    [['task-transfer-business', json({ id: biz.id })], 'The transfer input needs the business id'],
    [['task-transfer-business', json({ id: mine.id, businessId: 'b2' })], `Unknown task: ${mine.id}`],
    [['task-transfer-business', json({ id: biz.id, businessId: 'b1' })], 'The task is already in business b1'],
  ]) {
    const got = await failure(...args);
    if (error instanceof RegExp) assert.match(got, error, args[0]);
    else assert.equal(got, error, args.join(' '));
  }
});

test('the workflow allows the set of moves and keeps each in the history', async (t) => {
  const { data, failure, json } = withStore(t);
  const task = await data('personal-task-create', json({ title: 'Paint' }));
  // from, to, allowed
  const moves = [
    ['open', 'open', false],
    ['open', 'blocked', true],
    ['blocked', 'done', false],
    ['blocked', 'in_progress', true],
    ['in_progress', 'in_progress', false],
    ['in_progress', 'done', true],
    ['done', 'blocked', false],
    ['done', 'in_progress', false],
    ['done', 'open', true],
    ['open', 'done', true],
  ];
  const kept = [];
  for (const [from, to, allowed] of moves) {
    const input = json({ id: task.id, status: to, note: allowed ? `to ${to}` : undefined });
    if (!allowed) {
      assert.equal(await failure('task-workflow', input), `A task cannot move from ${from} to ${to}`);
      continue;
    }
    const moved = await data('task-workflow', input);
    kept.push({ type: 'status', from, to, note: `to ${to}` });
    assert.equal(moved.status, to);
    assert.deepEqual(moved.history.map(({ at, ...rest }) => rest), kept);
    assert.ok(moved.history.every((m) => typeof m.at === 'string'));
  }
  const [listed] = await data('personal-tasks-list');
  assert.equal(listed.history.length, kept.length);
});

test('a transfer moves the task to the other business and records it', async (t) => {
  const { data, json, reopen } = withStore(t);
  const task = await data('task-create', json({ title: 'Invoice' }), '');
  const moved = await data('task-transfer-business', json({ id: task.id, businessId: 'acme' }));
  assert.equal(moved.businessId, 'acme');
  assert.deepEqual(moved.history.map(({ at, ...rest }) => rest), [{ type: 'transfer', from: '', to: 'acme' }]);
  reopen();
  assert.deepEqual(await data('tasks-list', ''), []);
  assert.deepEqual(await data('tasks-list', 'acme'), [moved]);
});

test('the workflow reads its input from the staging file the core wrote', (t) => {
  const { box, data, json } = withStore(t);
  return (async () => {
    const task = await data('personal-task-create', json({ title: 'Long' }));
    const fs = require('node:fs');
    const path = require('node:path');
    const file = path.join(box.staging, 'qvmsg_1.txt');
    fs.writeFileSync(file, json({ id: task.id, status: 'done', note: 'n'.repeat(3000) }), { mode: 0o600 });
    const run = runOnce(box, ['task-workflow', `@qvmsg:${file}`]);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.envelope.success, true, run.stdout);
    assert.equal(run.envelope.data.status, 'done');
  })();
});

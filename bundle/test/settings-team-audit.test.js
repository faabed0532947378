'use strict';
// The backend-held settings, the Team connection store and the audit log,
// run in this process against a fresh store per test.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnce } = require('./helpers');
const { runOperation } = require('../lib/dispatch');
const { createContext } = require('../lib/context');

function withStore(t) {
  const box = makeSandbox();
  const oldHome = process.env.HOME;
  const oldRuntime = process.env.XDG_RUNTIME_DIR;
  process.env.HOME = box.home;
  process.env.XDG_RUNTIME_DIR = box.env.XDG_RUNTIME_DIR;
  const ctx = createContext();
  t.after(() => {
    ctx.close();
    process.env.HOME = oldHome;
    if (oldRuntime === undefined) delete process.env.XDG_RUNTIME_DIR;
    else process.env.XDG_RUNTIME_DIR = oldRuntime;
    box.cleanup();
  });
  const call = (...args) => runOperation(args, ctx);
  const data = async (...args) => {
    const reply = await call(...args);
    assert.equal(reply.success, true, JSON.stringify(reply));
    return reply.data;
  };
  return { box, ctx, call, data };
}

test('settings texts are kept by exact key', async (t) => {
  const { call, data } = withStore(t);
  assert.equal(await data('settings-kv-get', 'theme'), null, 'a missing key has no value');
  assert.equal(await data('settings-kv-set', 'theme', 'dark'), null);
  await data('settings-kv-set', 'Theme', 'light');
  await data('settings-kv-set', 'qv_gamification:acc-1', '{"xp":5}');
  assert.equal(await data('settings-kv-get', 'theme'), 'dark');
  assert.equal(await data('settings-kv-get', 'Theme'), 'light');
  await data('settings-kv-set', 'theme', '');
  assert.equal(await data('settings-kv-get', 'theme'), '', 'an empty text is a value');
  assert.equal(await data('settings-kv-get', 'qv_gamification:acc-1'), '{"xp":5}');
  assert.deepEqual(await call('settings-kv-get', ''), { success: false, error: 'Setting key must not be empty' });
  assert.deepEqual(await call('settings-kv-set', 'k'), { success: false, error: 'Missing argument: value' });
});

test('website targets are kept per business and migrated once', async (t) => {
  const { call, data } = withStore(t);
  const a = await data('settings-target-upsert', '{"id":"a","name":"Shop"}', 'biz_1');
  assert.deepEqual(a, { id: 'a', name: 'Shop' });
  const fresh = await data('settings-target-upsert', '{"name":"No id"}', '');
  assert.match(fresh.id, /^target_/);
  await data('settings-target-upsert', '{"id":"a","name":"Shop 2"}', 'biz_1');
  assert.deepEqual(await data('settings-targets-list', 'biz_1'), [{ id: 'a', name: 'Shop 2' }]);
  assert.deepEqual(await data('settings-targets-list', ''), [fresh]);
  assert.deepEqual(await data('settings-targets-list', 'biz_2'), []);

  assert.deepEqual(
    await data('settings-migrate-targets', JSON.stringify([{ id: 'a', name: 'old' }, { id: 'b', businessId: 'biz_2' }])),
    { migrated: 1, skipped: 1 },
  );
  assert.deepEqual(await data('settings-targets-list', 'biz_2'), [{ id: 'b', businessId: 'biz_2' }]);
  assert.deepEqual(await data('settings-migrate-targets', 'null'), { migrated: 0, skipped: 0 });

  assert.equal(await data('settings-target-delete', 'a'), null);
  assert.deepEqual(await call('settings-target-delete', 'a'), { success: false, error: 'Unknown website target: a' });
  for (const [args, error] of [
    [['settings-target-upsert', 'not json', ''], /^The website target is not valid JSON: /],
    [['settings-target-upsert', '[1]', ''], /^A website target must be a JSON object$/],
    [['settings-target-upsert', '{"id":5}', ''], /^A website target id must be a text$/],
    [['settings-migrate-targets', '{"id":"x"}'], /^Targets to migrate must be a JSON list$/],
  ]) {
    const reply = await call(...args);
    assert.equal(reply.success, false, args.join(' '));
    assert.match(reply.error, error);
  }
});

test('the Team store answers the whole store after every change', async (t) => {
  const { call, data } = withStore(t);
  assert.deepEqual(await data('team-store-get'), { teams: [], activeTeamId: null });
  await data('team-store-add', '{"teamId":"t1","name":"One"}');
  const two = await data('team-store-add', '{"id":"t2","name":"Two"}');
  assert.deepEqual(two, { teams: [{ teamId: 't1', name: 'One' }, { id: 't2', name: 'Two' }], activeTeamId: 't1' });
  const again = await data('team-store-add', '{"teamId":"t1","name":"One again"}');
  assert.deepEqual(again.teams.map((c) => c.name), ['One again', 'Two'], 'saved again in its place');
  assert.equal((await data('team-store-switch', 't2')).activeTeamId, 't2');
  assert.deepEqual(await data('team-store-remove', 't2'), { teams: [{ teamId: 't1', name: 'One again' }], activeTeamId: 't1' });
  assert.deepEqual(await data('team-store-remove', 't1'), { teams: [], activeTeamId: null });
  for (const [args, error] of [
    [['team-store-switch', 'nope'], /^Unknown Team connection: nope$/],
    [['team-store-remove', 'nope'], /^Unknown Team connection: nope$/],
    [['team-store-add', '{not json'], /^The Team connection is not valid JSON: /],
    [['team-store-add', '"t1"'], /^The Team connection must be a JSON object$/],
    [['team-store-add', '{"name":"x"}'], /^The Team connection has no teamId$/],
  ]) {
    const reply = await call(...args);
    assert.equal(reply.success, false, args.join(' '));
    assert.match(reply.error, error);
  }
});

test('the audit log lists changes newest first, without their arguments, until cleared', async (t) => {
  const { call, data } = withStore(t);
  await data('settings-kv-set', 'secret-key', 'hunter2');
  await data('settings-kv-get', 'secret-key');
  await call('team-store-switch', 'nope');
  await data('team-store-add', '{"teamId":"t1","token":"hunter2"}');
  const entries = await data('audit-read', '200');
  assert.deepEqual(
    entries.map((e) => [e.operation, e.success, e.error]),
    [
      ['team-store-add', true, null],
      ['team-store-switch', false, 'Unknown Team connection: nope'],
      ['settings-kv-set', true, null],
    ],
    'reads are not recorded',
  );
  assert.ok(entries.every((e) => typeof e.timestamp === 'string' && Number.isInteger(e.id)));
  assert.ok(!JSON.stringify(entries).includes('hunter2'), 'no argument reaches the log');
  assert.deepEqual((await data('audit-read', '1')).map((e) => e.operation), ['team-store-add']);
  assert.deepEqual(await data('audit-read', '0'), []);
  for (const bad of ['-1', '1.5', 'ten', '4294967296']) {
    const reply = await call('audit-read', bad);
    assert.equal(reply.success, false, bad);
  }
  assert.deepEqual(await data('audit-clear'), { cleared: 3 });
  assert.deepEqual(await data('audit-read', '200'), []);
});

test('a one-shot run reads a staged Team connection of 200 KiB', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const connection = JSON.stringify({ teamId: 'big', blob: 'x'.repeat(200 * 1024) });
  const file = path.join(box.staging, 'qvmsg_test.txt');
  fs.writeFileSync(file, connection, { mode: 0o600 });
  const run = runOnce(box, ['team-store-add', `@qvmsg:${file}`]);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.envelope.success, true, run.stdout.slice(0, 200));
  assert.equal(run.envelope.data.teams[0].blob.length, 200 * 1024);
});

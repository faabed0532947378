'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnce } = require('./helpers');
const store = require('../lib/store');
const agents = require('../ops/agents');

function data(box, args) {
  const run = runOnce(box, args);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.envelope.success, true, run.stdout);
  return run.envelope.data;
}

function failure(box, args) {
  const run = runOnce(box, args);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.envelope.success, false, run.stdout);
  return run.envelope.error;
}

// The eleven texts of "agent-create" after the name, as the core sends them.
function createArgs(over = {}) {
  const a = { name: 'Ada', model: 'm1', persona: 'You help.', allowedTools: '', role: '', provider: '', avatarUrl: '', gender: '', voice: '', title: '', preset: '', ...over };
  return ['agent-create', a.name, a.model, a.persona, a.allowedTools, a.role, a.provider, a.avatarUrl, a.gender, a.voice, a.title, a.preset];
}

// "agent-update": id and eleven texts, empty meaning unchanged.
function updateArgs(id, over = {}) {
  const order = ['model', 'provider', 'persona', 'allowedTools', 'avatarUrl', 'gender', 'voice', 'title', 'name', 'referenceFiles', 'heygenAvatarVariants'];
  return ['agent-update', id, ...order.map((k) => over[k] ?? '')];
}

test('agents are created, listed, updated and deleted, and survive the process', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());

  const bare = data(box, createArgs());
  assert.deepEqual(Object.keys(bare), ['id', 'name', 'model', 'persona', 'createdAt'], 'absent fields are left out');
  const full = data(
    box,
    createArgs({ name: ' Bo ', allowedTools: '["search","mail"]', role: 'r', provider: 'openai', avatarUrl: 'data:image/png;base64,AA==', gender: 'f', voice: 'v', title: 'Chief', preset: 'true' }),
  );
  assert.equal(full.name, 'Bo');
  assert.deepEqual(full.allowedTools, ['search', 'mail']);
  assert.equal(full.preset, true);
  assert.equal(full.title, 'Chief');
  assert.deepEqual(data(box, ['agent-list']).map((a) => a.id), [bare.id, full.id]);

  const updated = data(box, updateArgs(bare.id, { model: 'm2', allowedTools: '[]', referenceFiles: '["a.md"]', heygenAvatarVariants: '"plain"', name: 'Ada Two' }));
  assert.equal(updated.model, 'm2');
  assert.deepEqual(updated.allowedTools, []);
  assert.deepEqual(updated.referenceFiles, ['a.md']);
  assert.equal(updated.heygenAvatarVariants, 'plain');
  assert.equal(updated.name, 'Ada Two');
  assert.equal(updated.persona, 'You help.', 'empty texts leave fields as they were');

  const heygen = data(box, ['agent-set-heygen', bare.id, 'av1', 'vo1']);
  assert.deepEqual([heygen.heygenAvatarId, heygen.heygenVoiceId], ['av1', 'vo1']);
  assert.deepEqual(data(box, ['agent-history', bare.id]), []);

  assert.deepEqual(data(box, ['agent-delete', full.id]), { deleted: full.id });
  assert.deepEqual(data(box, ['agent-list']), [heygen]);

  assert.equal(failure(box, ['agent-delete', full.id]), `Unknown agent: ${full.id}`);
  assert.equal(failure(box, ['agent-history', 'nope']), 'Unknown agent: nope');
  assert.equal(failure(box, createArgs({ name: '  ' })), 'Agent name must not be empty');
  assert.equal(failure(box, createArgs({ allowedTools: '[1]' })), 'allowedTools must be a JSON list of texts');
  assert.equal(failure(box, updateArgs(bare.id, { heygenAvatarVariants: '{' })), 'heygenAvatarVariants must be JSON');
  assert.equal(failure(box, ['agent-create', 'x']), 'Missing argument: model');
});

test('a business agent list is mirrored whole from a staged file', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const stash = path.join(box.staging, 'qv_agents_mirror_1.tmp');
  fs.writeFileSync(stash, JSON.stringify([{ id: 'a' }, { id: 'b', name: 'B' }]), { mode: 0o600 });
  assert.deepEqual(data(box, ['agents-write-local', 'biz_1', `@qvmsg:${stash}`]), { count: 2 });
  fs.writeFileSync(stash, '[{"id":"c"}]');
  assert.deepEqual(data(box, ['agents-write-local', 'biz_1', `@qvmsg:${stash}`]), { count: 1 });
  const db = store.open(box.dbFile);
  t.after(() => db.close());
  assert.deepEqual(agents.mirroredAgents(db, 'biz_1'), [{ id: 'c' }], 'the new list replaces the old');
  for (const bad of ['{"id":"a"}', '[1]', 'nope']) {
    const run = runOnce(box, ['agents-write-local', 'biz_1', bad]);
    assert.equal(run.envelope.success, false, bad);
  }
});

function withStore(t) {
  const box = makeSandbox();
  const db = store.open(box.dbFile);
  t.after(() => {
    db.close();
    box.cleanup();
  });
  return db;
}

test('a dispatch runs one agent turn with the agent persona, model, provider and images', async (t) => {
  const db = withStore(t);
  const agent = agents.createAgent(db, { name: 'Ada', model: 'm-7', persona: 'Be brief.', provider: 'openai' });
  const calls = [];
  const ctx = {
    db: () => db,
    agentRuntime: {
      async runAgentTurn(opts) {
        calls.push(opts);
        opts.onStep({ id: 's1', type: 'model_request' });
        return { response: `done: ${opts.message}` };
      },
    },
  };
  const images = [{ data: 'iVBORw0=', mimeType: 'image/png' }, { data: '/9j/', mimeType: 'image/jpeg' }];
  const text = `Compare these\n__QV_IMAGES__:${JSON.stringify(images)}`;
  const structured = await agents.dispatch(ctx, agent.id, text, true);
  assert.equal(structured.message, 'done: Compare these');
  assert.equal(structured.imageCount, 2);
  assert.equal(structured.steps.length, 1);
  const turn = calls[0];
  assert.deepEqual([turn.persona, turn.model, turn.provider, turn.projectId, turn.topicId], ['Be brief.', 'm-7', 'openai', '', '']);
  assert.deepEqual(turn.images, images);

  // A plain dispatch takes the text as it is, marker and all.
  const plain = await agents.dispatch(ctx, agent.id, text, false);
  assert.equal(plain.message, `done: ${text}`);
  assert.deepEqual(calls[1].images, []);

  const kept = agents.history(db, agent.id);
  assert.deepEqual(kept.map((h) => [h.task, h.result]), [
    ['Compare these', 'done: Compare these'],
    [text, `done: ${text}`],
  ]);
  assert.equal(kept[0].id, structured.dispatchId);

  await assert.rejects(agents.dispatch(ctx, 'nope', 'x', false), /Unknown agent: nope/);
  await assert.rejects(agents.dispatch(ctx, agent.id, '  ', false), /The task must not be empty/);
  const failing = { db: () => db, agentRuntime: { runAgentTurn: async () => { throw new Error('Provider said 500'); } } };
  await assert.rejects(agents.dispatch(failing, agent.id, 'x', false), /Provider said 500/);
  assert.equal(agents.history(db, agent.id).length, 2, 'a failed turn leaves no history entry');
});

test('an image block the core did not write is refused', () => {
  const cases = [
    '[{"data":"AA==","mimeType":"image/gif"}]',
    '[{"data":1,"mimeType":"image/png"}]',
    JSON.stringify(Array(7).fill({ data: 'AA==', mimeType: 'image/png' })),
    '{"data":"AA=="}',
    '[',
  ];
  for (const block of cases) assert.throws(() => agents.splitImages(`t\n__QV_IMAGES__:${block}`), /reference image block/, block);
  assert.deepEqual(agents.splitImages('no images'), { task: 'no images', images: [] });
});

'use strict';
// Growth campaigns on a temporary store; the daily run drafts through the
// fake model server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withStore } = require('./helpers');
const { startFakeServer, writeConfig } = require('./agent-support');

const json = JSON.stringify;

// A store whose settings send the model runtime to the fake server.
async function modelStore(t, extra = {}) {
  const server = await startFakeServer(extra.serverArgs || ['--delay-ms', '1']);
  t.after(() => server.stop());
  const s = withStore(t, { QV_OLLAMA_BASE_URL: server.baseUrl, QV_LLM_IDLE_TIMEOUT_MS: '5000' });
  writeConfig(s.box, { llmProvider: 'ollama', llmModel: 'fake-model' });
  return { ...s, server };
}

function count(s, table) {
  return s.ctx.db().prepare(`SELECT COUNT(*) AS n FROM ${table}`).get().n;
}

const TABLES = [
  'growth_campaigns',
  'growth_events',
  'growth_artifacts',
  'growth_artifact_versions',
  'growth_source_materials',
  'growth_source_picks',
  'growth_review_items',
  'growth_metric_snapshots',
];

function counts(s) {
  return Object.fromEntries(TABLES.map((table) => [table, count(s, table)]));
}

test('campaigns are saved, merged, narrowed by filter and refused with a sentence', async (t) => {
  const { data, failure } = withStore(t);
  const a = await data('growth-campaign-save', json({ name: ' Launch ', businessId: 'biz_1', channels: ['x', 'blog'], extra: { k: 1 } }));
  assert.match(a.id, /^[0-9a-f-]{36}$/);
  assert.deepEqual([a.name, a.status, a.dailyLimit, a.extra], ['Launch', 'active', 1, { k: 1 }]);
  const b = await data('growth-campaign-save', json({ name: 'Other', status: 'Paused' }));
  assert.equal(b.status, 'paused');
  const merged = await data('growth-campaign-save', json({ id: a.id, dailyLimit: 3, createdAt: 'forged' }));
  assert.deepEqual([merged.name, merged.dailyLimit, merged.createdAt, merged.extra], ['Launch', 3, a.createdAt, { k: 1 }]);

  const names = async (filter) => (await data('growth-campaigns-list', filter)).map((c) => c.name);
  assert.deepEqual(await names('{}'), ['Launch', 'Other']);
  assert.deepEqual(await names(json({ businessId: 'biz_1' })), ['Launch']);
  assert.deepEqual(await names(json({ status: 'paused', unknown: 5 })), ['Other']);
  // A filter value is bound, never part of the statement.
  assert.deepEqual(await names(json({ status: "x' OR '1'='1" })), []);

  const cases = [
    [['growth-campaign-save', json({ name: '  ' })], /^A campaign needs a name$/],
    [['growth-campaign-save', '[1]'], /^The campaign must be a JSON object$/],
    [['growth-campaign-save', 'nope'], /^The campaign is not valid JSON/],
    [['growth-campaign-save', json({ name: 'x', dailyLimit: 51 })], /dailyLimit must be a whole number from 0 to 50/],
    [['growth-campaign-save', json({ name: 'x', channels: 'x' })], /channels must be a list of texts/],
    [['growth-campaign-save', json({ id: 'ghost', name: 'x' })], /^Unknown growth campaign: ghost$/],
    [['growth-campaigns-list', '"{}"'], /^The campaign filter must be a JSON object$/],
    [['growth-campaigns-list', ''], /^The campaign filter is not valid JSON/],
    [['growth-campaigns-list', json({ businessId: 3 })], /^The filter member businessId must be a text$/],
    [['growth-campaign-harvest', 'ghost'], /^Unknown growth campaign: ghost$/],
    [['growth-campaign-evidence-handoff', ''], /^Unknown growth campaign: $/],
  ];
  for (const [args, error] of cases) assert.match(await failure(...args), error, args.join(' '));
  assert.equal((await data('growth-campaigns-list', '{}')).length, 2, 'nothing was written by a refusal');
});

test('a campaign delete takes its records with it and answers false the second time', async (t) => {
  const s = withStore(t);
  const { data } = s;
  const c = await data('growth-campaign-save', json({ name: 'C', businessId: 'b' }));
  const keep = await data('growth-campaign-save', json({ name: 'Keep', businessId: 'b' }));
  for (const campaign of [c, keep]) {
    const art = await data('growth-campaign-artifact-save', json({ campaignId: campaign.id, body: 'v1' }));
    await data('growth-campaign-artifact-save', json({ id: art.id, body: 'v2' }));
    await data('growth-campaign-event-save', json({ campaignId: campaign.id, type: 'note' }));
    await data('growth-review-item-save', json({ campaignId: campaign.id, artifactId: art.id }));
    await data('growth-metric-snapshot-save', json({ campaignId: campaign.id, metrics: { reach: 1 } }));
  }
  const own = await data('growth-source-material-save', json({ title: 'Own', campaignId: c.id }));
  await data('growth-campaign-source-rotation', c.id);
  assert.equal(await data('growth-campaign-delete', c.id), true);
  assert.equal(await data('growth-campaign-delete', c.id), false);
  assert.deepEqual(counts(s), {
    growth_campaigns: 1,
    growth_events: 1,
    growth_artifacts: 1,
    growth_artifact_versions: 2,
    growth_source_materials: 1,
    growth_source_picks: 0,
    growth_review_items: 1,
    growth_metric_snapshots: 1,
  });
  const [left] = await data('growth-source-materials-list', '{}');
  assert.deepEqual([left.id, left.campaignId, left.businessId], [own.id, '', 'b'], 'the material stays in the library');
  for (const [list, n] of [
    ['growth-campaign-events-list', 1],
    ['growth-campaign-artifacts-list', 1],
    ['growth-review-items-list', 1],
    ['growth-metric-snapshots-list', 1],
  ]) {
    assert.equal((await data(list, json({ campaignId: keep.id }))).length, n, list);
    assert.equal((await data(list, json({ campaignId: c.id }))).length, 0, list);
  }
});

test('every artefact save is a version, newest first, and lists narrow by campaign and status', async (t) => {
  const { data, failure } = withStore(t);
  const c = await data('growth-campaign-save', json({ name: 'C', businessId: 'b' }));
  const other = await data('growth-campaign-save', json({ name: 'D' }));
  const a1 = await data('growth-campaign-artifact-save', json({ campaignId: c.id, title: 'T', body: 'first' }));
  assert.deepEqual([a1.version, a1.status, a1.kind, a1.businessId], [1, 'draft', 'post', 'b']);
  const a2 = await data('growth-campaign-artifact-save', json({ id: a1.id, body: 'second', version: 99 }));
  const a3 = await data('growth-campaign-artifact-save', json({ id: a1.id, status: 'Approved' }));
  assert.deepEqual([a2.version, a3.version, a3.body, a3.title, a3.status], [2, 3, 'second', 'T', 'approved']);
  await data('growth-campaign-artifact-save', json({ campaignId: other.id, body: 'x' }));
  const versions = await data('growth-campaign-artifact-versions', a1.id);
  assert.deepEqual(versions.map((v) => [v.version, v.body]), [[3, 'second'], [2, 'second'], [1, 'first']]);
  assert.deepEqual((await data('growth-campaign-artifacts-list', json({ status: 'approved' }))).map((a) => a.id), [a1.id]);
  assert.equal((await data('growth-campaign-artifacts-list', json({ campaignId: other.id }))).length, 1);
  assert.equal((await data('growth-campaign-artifacts-list', json({ businessId: 'b' }))).length, 1);
  const cases = [
    [['growth-campaign-artifact-versions', 'ghost'], /^Unknown growth campaign artifact: ghost$/],
    [['growth-campaign-artifact-save', json({ body: 'x' })], /^A campaign artifact needs a campaignId$/],
    [['growth-campaign-artifact-save', json({ campaignId: 'ghost' })], /^Unknown growth campaign: ghost$/],
    [['growth-campaign-artifact-save', json({ id: 7, campaignId: c.id })], /^The campaign artifact id must be a text$/],
    [['growth-campaign-artifact-save', json({ campaignId: c.id, body: 5 })], /body must be a text/],
    [['growth-campaign-event-save', json({ campaignId: 'ghost' })], /^Unknown growth campaign: ghost$/],
    [['growth-review-item-save', json({ campaignId: other.id, artifactId: a1.id })], /belongs to another campaign/],
    [['growth-review-item-save', json({ campaignId: c.id, artifactId: 'ghost' })], /^Unknown growth campaign artifact: ghost$/],
    [['growth-metric-snapshot-save', json({ campaignId: c.id, metrics: [1] })], /metrics must be a JSON object/],
    [['growth-metric-snapshot-save', json({ id: 'ghost', campaignId: c.id })], /^Unknown growth metric snapshot: ghost$/],
  ];
  for (const [args, error] of cases) assert.match(await failure(...args), error, args.join(' '));
});

test('events, review items and snapshots save, merge, list and delete', async (t) => {
  const { data } = withStore(t);
  const c = await data('growth-campaign-save', json({ name: 'C', businessId: 'b' }));
  const e1 = await data('growth-campaign-event-save', json({ campaignId: c.id, type: 'launch', note: 'go' }));
  const e2 = await data('growth-campaign-event-save', json({ campaignId: c.id }));
  assert.deepEqual([e1.type, e2.type, e1.businessId], ['launch', 'note', 'b']);
  const e1b = await data('growth-campaign-event-save', json({ id: e1.id, note: 'went' }));
  assert.deepEqual([e1b.type, e1b.note, e1b.createdAt], ['launch', 'went', e1.createdAt]);
  assert.deepEqual((await data('growth-campaign-events-list', json({ businessId: 'b' }))).map((e) => e.id), [e2.id, e1.id], 'newest first');

  const r = await data('growth-review-item-save', json({ campaignId: c.id, note: 'look' }));
  assert.equal(r.status, 'pending');
  const approved = await data('growth-review-item-save', json({ id: r.id, status: 'approved' }));
  assert.equal(approved.note, 'look');
  assert.equal((await data('growth-review-items-list', json({ status: 'pending' }))).length, 0);
  assert.equal((await data('growth-review-items-list', json({ status: 'approved' }))).length, 1);
  assert.equal(await data('growth-review-item-delete', r.id), true);
  assert.equal(await data('growth-review-item-delete', r.id), false);

  const sn = await data('growth-metric-snapshot-save', json({ campaignId: c.id, metrics: { reach: 10 }, at: '2026-01-01T00:00:00Z' }));
  assert.deepEqual([sn.metrics, sn.at], [{ reach: 10 }, '2026-01-01T00:00:00Z']);
  assert.equal((await data('growth-metric-snapshots-list', json({ campaignId: c.id }))).length, 1);
  assert.equal(await data('growth-metric-snapshot-delete', sn.id), true);
  assert.equal(await data('growth-metric-snapshot-delete', sn.id), false);
});

test('source materials: the rotation takes the least recently used, unused first, and records the pick', async (t) => {
  const s = withStore(t);
  const { data, failure } = s;
  const c = await data('growth-campaign-save', json({ name: 'C', businessId: 'b' }));
  assert.equal(await data('growth-campaign-source-rotation', c.id), null, 'nothing to pick');
  const a = await data('growth-source-material-save', json({ title: 'A', businessId: 'b' }));
  const b = await data('growth-source-material-save', json({ title: 'B', campaignId: c.id }));
  const m = await data('growth-source-material-save', json({ title: 'C', businessId: 'b' }));
  await data('growth-source-material-save', json({ title: 'Elsewhere', businessId: 'other' }));
  await data('growth-source-material-save', json({ title: 'Old', businessId: 'b', status: 'archived' }));
  assert.equal(b.businessId, 'b', 'a campaign material takes its business');
  // C was marked used by hand, so A and B come before it.
  const marked = await data('growth-source-material-mark-used', m.id, 'true');
  assert.equal(marked.used, true);
  assert.ok(Date.parse(marked.usedAt) > 0);
  const picks = [];
  for (let i = 0; i < 5; i += 1) picks.push((await data('growth-campaign-source-rotation', c.id)).title);
  assert.deepEqual(picks, ['A', 'B', 'C', 'A', 'B']);
  assert.equal(count(s, 'growth_source_picks'), 5);
  const [first] = await data('growth-source-materials-list', json({ campaignId: '', businessId: 'b', status: 'active' }));
  assert.deepEqual([first.title, first.used, first.useCount], ['A', true, 2]);
  const unmarked = await data('growth-source-material-mark-used', b.id, 'false');
  assert.deepEqual([unmarked.used, unmarked.usedAt], [false, null]);
  assert.equal((await data('growth-campaign-source-rotation', c.id)).title, 'B', 'unused again comes first');
  // A save keeps what the store owns.
  const edited = await data('growth-source-material-save', json({ id: a.id, content: 'text', used: false, useCount: 0 }));
  assert.deepEqual([edited.title, edited.content, edited.used, edited.useCount], ['A', 'text', true, 2]);
  assert.equal(await data('growth-source-material-delete', a.id), true);
  assert.equal(await data('growth-source-material-delete', a.id), false);
  for (const [args, error] of [
    [['growth-source-material-mark-used', 'ghost', 'true'], /^Unknown growth source material: ghost$/],
    [['growth-source-material-mark-used', b.id, 'yes'], /^The used flag must be true or false/],
    [['growth-source-material-save', json({ businessId: 'b' })], /needs a title, a content or a url/],
    [['growth-source-material-save', json({ title: 'x', campaignId: 'ghost' })], /^Unknown growth campaign: ghost$/],
    [['growth-source-materials-list', 'null'], /must be a JSON object/],
  ]) {
    assert.match(await failure(...args), error);
  }
});

test('a daily run drafts through the model with a review item each and records its event', async (t) => {
  const s = await modelStore(t);
  const { data, server } = s;
  const c = await data('growth-campaign-save', json({ name: 'Spring', goal: 'Sign-ups', channels: ['x', 'blog'], dailyLimit: 2 }));
  const m = await data('growth-source-material-save', json({ title: 'Case study', content: 'Acme doubled sales.' }));
  const run = await data('growth-campaign-daily-run', c.id, 'manual', '', '', '');
  assert.equal(run.artifacts.length, 2, 'the campaign daily limit');
  assert.deepEqual(run.artifacts.map((a) => [a.kind, a.status, a.version, a.sourceMaterialId]), [
    ['x', 'draft', 1, m.id],
    ['blog', 'draft', 1, m.id],
  ]);
  assert.match(run.artifacts[0].body, /^Echo: Campaign: Spring\nGoal: Sign-ups\nChannel: x/);
  assert.match(run.artifacts[0].body, /Acme doubled sales\./);
  assert.deepEqual(run.reviewItems.map((r) => [r.artifactId, r.status]), run.artifacts.map((a) => [a.id, 'pending']));
  assert.deepEqual([run.event.type, run.event.reason, run.event.mode, run.event.counts], ['daily-run', 'manual', 'draft', { drafted: 2, reviewItems: 2 }]);
  assert.deepEqual([run.sourceMaterial.id, run.sourceMaterial.useCount], [m.id, 1]);
  const requests = await server.requests();
  assert.equal(requests.length, 2);
  for (const r of requests) {
    assert.equal(r.model, 'fake-model');
    assert.deepEqual(r.messages.map((x) => x.role), ['system', 'user'], 'one-off turns without history');
  }
  assert.equal((await data('growth-review-items-list', json({ campaignId: c.id, status: 'pending' }))).length, 2);
  assert.equal((await data('growth-campaign-events-list', json({ campaignId: c.id })))[0].id, run.event.id);

  // maxAssets wins over the limit; an empty reason stays empty.
  const one = await data('growth-campaign-daily-run', c.id, '', 'draft', '1', m.id);
  assert.deepEqual([one.artifacts.length, one.event.reason], [1, '']);
  const none = await data('growth-campaign-daily-run', c.id, 'manual', '', '0', '');
  assert.deepEqual([none.artifacts.length, none.sourceMaterial, none.event.counts.drafted], [0, null, 0]);
  assert.equal((await server.requests()).length, 3);
});

test('the daily run rotates its material over several days and refuses bad requests', async (t) => {
  const s = await modelStore(t);
  const { data, failure } = s;
  const c = await data('growth-campaign-save', json({ name: 'Daily' }));
  const titles = ['One', 'Two', 'Three'];
  for (const title of titles) await data('growth-source-material-save', json({ title }));
  const used = [];
  for (let day = 0; day < 5; day += 1) used.push((await data('growth-campaign-daily-run', c.id, 'schedule', '', '', '')).sourceMaterial.title);
  assert.deepEqual(used, ['One', 'Two', 'Three', 'One', 'Two']);
  const paused = await data('growth-campaign-save', json({ name: 'Stopped', status: 'paused' }));
  const other = await data('growth-campaign-save', json({ name: 'Elsewhere', businessId: 'biz_9' }));
  const foreign = await data('growth-source-material-save', json({ title: 'F', campaignId: other.id }));
  const before = counts(s);
  for (const [args, error] of [
    [['ghost', 'manual', '', '', ''], /^Unknown growth campaign: ghost$/],
    [[paused.id, 'manual', '', '', ''], /^The growth campaign Stopped is paused$/],
    [[c.id, 'manual', 'live', '', ''], /^Unknown daily run mode: live/],
    [[c.id, 'manual', '', '51', ''], /at most 50 assets/],
    [[c.id, 'manual', '', 'x', ''], /must be a whole number/],
    [[c.id, 'manual', '', '', 'ghost'], /^Unknown growth source material: ghost$/],
    [[c.id, 'manual', '', '', foreign.id], /belongs to another campaign or business/],
    [[c.id, 'manual', ''], /^Missing argument: maxAssets$/],
  ]) {
    assert.match(await failure('growth-campaign-daily-run', ...args), error, args.join(' '));
  }
  assert.deepEqual(counts(s), before, 'a refused run writes nothing');
});

test('a dry run answers the plan and writes nothing', async (t) => {
  const s = await modelStore(t);
  const { data, server } = s;
  const c = await data('growth-campaign-save', json({ name: 'Plan', channels: ['email'] }));
  const m = await data('growth-source-material-save', json({ title: 'Guide', content: 'How to.' }));
  const before = counts(s);
  const plan = await data('growth-campaign-daily-run', c.id, 'manual', 'dry-run', '3', '');
  assert.deepEqual([plan.mode, plan.maxAssets, plan.sourceMaterial.id, plan.plan.length], ['dry-run', 3, m.id, 3]);
  assert.equal(plan.plan[2].kind, 'email');
  assert.match(plan.plan[2].prompt, /draft 3 of 3/);
  assert.deepEqual(counts(s), before);
  assert.equal((await server.requests()).length, 0, 'no model turn');
  const [material] = await data('growth-source-materials-list', '{}');
  assert.deepEqual([material.used, material.useCount], [false, 0]);
});

test('a failed model turn leaves no half-written run and frees the material', async (t) => {
  const s = await modelStore(t);
  const { data, failure, server } = s;
  const c = await data('growth-campaign-save', json({ name: 'Fail', dailyLimit: 3 }));
  await data('growth-source-material-save', json({ title: 'Only' }));
  const before = counts(s);
  await server.next({});
  await server.next({ status: 500, error: 'model exploded' });
  const error = await failure('growth-campaign-daily-run', c.id, 'manual', '', '', '');
  assert.match(error, /model exploded|500/);
  assert.equal((await server.requests()).length, 2, 'the first turn went through, the second failed');
  assert.deepEqual(counts(s), before);
  // The claim is gone, so the next run draws on the same material.
  const again = await data('growth-campaign-daily-run', c.id, 'retry', '', '1', '');
  assert.equal(again.sourceMaterial.title, 'Only');
  assert.equal(again.sourceMaterial.useCount, 1);
});

test('two daily runs of one campaign at once never draft from the same material', async (t) => {
  const s = await modelStore(t, { serverArgs: ['--delay-ms', '40'] });
  const { data, call } = s;
  const c = await data('growth-campaign-save', json({ name: 'Twice' }));
  await data('growth-source-material-save', json({ title: 'M1' }));
  await data('growth-source-material-save', json({ title: 'M2' }));
  const [r1, r2] = await Promise.all([
    call('growth-campaign-daily-run', c.id, 'manual', '', '', ''),
    call('growth-campaign-daily-run', c.id, 'manual', '', '', ''),
  ]);
  assert.equal(r1.success && r2.success, true, json([r1, r2]));
  assert.deepEqual([r1.data.sourceMaterial.title, r2.data.sourceMaterial.title].sort(), ['M1', 'M2']);
  // Given explicitly, a material another run holds is refused.
  const held = s.ctx.db().prepare('SELECT id FROM growth_source_materials ORDER BY seq LIMIT 1').get().id;
  const [a, b] = await Promise.all([
    call('growth-campaign-daily-run', c.id, 'manual', '', '', held),
    call('growth-campaign-daily-run', c.id, 'manual', '', '', held),
  ]);
  assert.deepEqual([a.success, b.success], [true, false]);
  assert.match(b.error, /Another daily run of this campaign is drafting from the source material/);
});

test('harvest readies approved drafts and snapshots the counts; insights and the hand-off read them', async (t) => {
  const s = await modelStore(t);
  const { data } = s;
  const c = await data('growth-campaign-save', json({ name: 'Harvest', businessId: 'b', dailyLimit: 2 }));
  const quiet = await data('growth-campaign-save', json({ name: 'Quiet', businessId: 'b' }));
  await data('growth-campaign-save', json({ name: 'Elsewhere', businessId: 'z' }));
  const run = await data('growth-campaign-daily-run', c.id, 'manual', '', '', '');
  await data('growth-review-item-save', json({ id: run.reviewItems[0].id, status: 'approved' }));
  await data('growth-review-item-save', json({ id: run.reviewItems[1].id, status: 'rejected' }));
  const h = await data('growth-campaign-harvest', c.id);
  assert.deepEqual(h.harvested.map((a) => [a.id, a.status, a.version]), [[run.artifacts[0].id, 'ready', 2]]);
  assert.deepEqual(h.snapshot.metrics.artifactsByStatus, { draft: 1, ready: 1 });
  assert.deepEqual(h.snapshot.metrics.reviewItemsByStatus, { approved: 1, rejected: 1 });
  assert.deepEqual([h.snapshot.metrics.dailyRuns, h.snapshot.metrics.drafted], [1, 2]);
  assert.equal((await data('growth-campaign-harvest', c.id)).harvested.length, 0, 'a ready artefact is not harvested twice');

  const ins = await data('growth-campaign-insights', json({ businessId: 'b' }));
  assert.deepEqual(ins.campaigns.map((x) => [x.name, x.dailyRuns, x.drafted, x.snapshots]), [
    ['Harvest', 1, 2, 2],
    ['Quiet', 0, 0, 0],
  ]);
  assert.equal(ins.campaigns[0].lastRunAt, run.event.at);
  assert.deepEqual(ins.campaigns[0].metricChange.artifacts, 0);
  assert.deepEqual(ins.totals, { campaigns: 2, events: 1, dailyRuns: 1, drafted: 2, snapshots: 2 });
  assert.equal((await data('growth-campaign-insights', json({ campaignId: quiet.id }))).campaigns.length, 1);

  const hand = await data('growth-campaign-evidence-handoff', c.id);
  assert.deepEqual(hand.approvedArtifacts.map((a) => a.id), [run.artifacts[0].id]);
  assert.equal(hand.latestSnapshot.id, (await data('growth-metric-snapshots-list', json({ campaignId: c.id })))[0].id);
  assert.deepEqual(hand.events.map((e) => e.type), ['daily-run']);
  assert.equal(hand.handoff.type, 'evidence-handoff');
  const events = await data('growth-campaign-events-list', json({ campaignId: c.id }));
  assert.deepEqual(events.map((e) => e.type), ['evidence-handoff', 'daily-run']);
});

test("insights change each metric from its own first value, whichever snapshots hold it", async (t) => {
  const { data } = withStore(t);
  const cases = [
    // snapshots' metrics, oldest first -> the change shown
    [[{ artifacts: 2 }, { followers: 10 }, { followers: 25 }], { artifacts: 0, followers: 15 }],
    [[{ followers: 40, reach: 5 }, { reach: 9 }, { followers: 31 }], { followers: -9, reach: 4 }],
    [[{ followers: 7 }], { followers: 0 }],
    [[{ note: 'text' }, { followers: 'many' }], {}],
    [[], {}],
  ];
  for (const [i, [snapshots, change]] of cases.entries()) {
    const c = await data('growth-campaign-save', json({ name: `Case ${i}`, businessId: 'b' }));
    for (const metrics of snapshots) await data('growth-metric-snapshot-save', json({ campaignId: c.id, metrics }));
    const ins = await data('growth-campaign-insights', json({ campaignId: c.id }));
    assert.deepEqual(ins.campaigns[0].metricChange, change, JSON.stringify(snapshots));
  }
});

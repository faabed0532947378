// The growth views (campaigns, strategy, review queue, analytics) on a fake core.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page, mounted, buttonOf, callsOf, answerConfirm } from './support.mjs';

const production = await import(page('views/marketing-production.js'));
const plan = await import(page('views/growth-plan.js'));
const review = await import(page('views/review-queue.js'));
const analytics = await import(page('views/analytics.js'));



const SPRING = { id: 'c1', name: 'Spring', status: 'active', dailyLimit: 2, channels: ['x', 'blog'], businessId: 'b1' };
const campaigns = (rows = [SPRING]) => () => rows;

test('the daily run can only draft after a dry run of the same choices has shown its plan', async () => {
  const { core, root } = await mounted(production, {
    growth_campaigns_list: campaigns(),
    growth_source_materials_list: () => [
      { id: 'm1', title: 'Case study', campaignId: '', businessId: 'b1', status: 'active' },
      { id: 'm2', title: 'Other business', campaignId: '', businessId: 'b2', status: 'active' },
    ],
    growth_campaign_daily_run: (a) => (a.mode === 'dry-run'
      ? { mode: 'dry-run', sourceMaterial: { id: 'm1', title: 'Case study' }, plan: [{ kind: 'x', prompt: 'Campaign: Spring\nChannel: x' }, { kind: 'blog', prompt: 'Campaign: Spring\nChannel: blog' }] }
      : { artifacts: [{ id: 'a1', kind: 'x', body: 'Spring is here' }], reviewItems: [{}] }),
  }, { tab: 'run' });
  assert.deepEqual(all(root, '#run-material option'), ['Next in the rotation', 'Case study'], "only this business's materials");
  const run = root.querySelector('#run-now');
  assert.equal(run.disabled, true);
  root.querySelector('#run-max').value = '2';
  root.querySelector('#run-dry').click();
  await settle(10);
  assert.deepEqual(callsOf(core, 'growth_campaign_daily_run'), [{ campaignId: 'c1', reason: 'manual', mode: 'dry-run', maxAssets: 2 }]);
  assert.deepEqual(all(root, '#run-plan-steps > li > strong'), ['x', 'blog']);
  assert.match(text(root, '#run-plan'), /2 drafts from “Case study”/);
  assert.equal(run.disabled, false);
  const why = run.parentNode.querySelector('.action-why');
  assert.equal(why.hidden, true, 'no reason against a run that may go');
  assert.equal(why.textContent, '');
  // Another choice makes the plan stale.
  const max = root.querySelector('#run-max');
  max.value = '3';
  max.dispatchEvent(new Event('input'));
  assert.equal(run.disabled, true);
  assert.equal(text(root, '#run-plan'), '');
  assert.equal(why.textContent, 'Make a dry run of this choice first.');
  assert.equal(why.hidden, false);
  max.value = '2';
  max.dispatchEvent(new Event('input'));
  root.querySelector('#run-dry').click();
  await settle(10);
  run.click();
  await settle(10);
  assert.deepEqual(callsOf(core, 'growth_campaign_daily_run')[2], { campaignId: 'c1', reason: 'manual', mode: 'draft', maxAssets: 2 });
  assert.match(text(root, '#run-outcome'), /^Drafted 1 artefact; they wait in the review queue\.$/);
  assert.equal(root.querySelector('#run-outcome a').getAttribute('href'), '#/view/review-queue');
  assert.equal(run.disabled, true, 'the next run needs its own dry run');
  assert.equal(text(root, '#run-drafts'), 'x Spring is here');
});

test("a refused daily run shows the core's sentence unchanged", async () => {
  const { root } = await mounted(production, {
    growth_campaigns_list: campaigns(),
    growth_source_materials_list: () => [],
    growth_campaign_daily_run: () => { throw 'The growth campaign Spring is paused'; },
  }, { tab: 'run' });
  root.querySelector('#run-dry').click();
  await settle(10);
  assert.equal(text(root, '#run-dry + .action-error'), 'The growth campaign Spring is paused');
  assert.equal(root.querySelector('#run-now').disabled, true);
});

test('campaigns are created with their channels, paused, and deleted only when confirmed', async () => {
  let rows = [SPRING];
  const { core, root } = await mounted(production, {
    growth_campaigns_list: () => rows,
    growth_campaign_save: (a) => JSON.parse(a.rowJson),
    growth_campaign_delete: () => { rows = []; return true; },
  });
  root.querySelector('#mp-new-name').value = 'Summer';
  root.querySelector('#mp-new-dailyLimit').value = '3';
  root.querySelector('#mp-new-channels').value = ' x, newsletter ,';
  root.querySelector('#mp-new').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_campaign_save')[0].rowJson), { name: 'Summer', channels: ['x', 'newsletter'], goal: '', dailyLimit: 3 });
  buttonOf(root, 'Pause').click();
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_campaign_save')[1].rowJson), { id: 'c1', status: 'paused' });
  buttonOf(root, 'Delete').click();
  await answerConfirm(false);
  assert.equal(callsOf(core, 'growth_campaign_delete').length, 0);
  buttonOf(root, 'Delete').click();
  await answerConfirm(true);
  assert.deepEqual(callsOf(core, 'growth_campaign_delete'), [{ id: 'c1' }]);
  assert.equal(text(root, '#mp-campaigns + .hint'), 'No campaigns yet. Create one above.');
});

test("an artefact's versions are listed newest first and an edit saves a new version", async () => {
  const { core, root } = await mounted(production, {
    growth_campaigns_list: campaigns(),
    growth_campaign_artifacts_list: (a) => (JSON.parse(a.filterJson).campaignId === 'c1' ? [{ id: 'a1', title: 'Spring: x', kind: 'x', status: 'draft', version: 2, body: 'Edited' }] : []),
    growth_campaign_events_list: () => [{ type: 'daily-run', at: '2026-03-01T09:00:00Z', counts: { drafted: 1, reviewItems: 2 }, mode: 'draft' }],
    growth_campaign_artifact_versions: () => [{ version: 2, status: 'draft', body: 'Edited' }, { version: 1, status: 'draft', body: 'First' }],
    growth_campaign_artifact_save: (a) => JSON.parse(a.rowJson),
  }, { tab: 'artefacts' });
  assert.match(text(root, '#mp-events'), /^Daily run .* 1 drafted, 2 for review \(draft\)$/);
  buttonOf(root, 'Versions').click();
  await settle(10);
  assert.deepEqual(all(root, '.version-list .body'), ['Edited', 'First']);
  buttonOf(root, 'Edit').click();
  root.querySelector('#mp-artefact-a1-body').value = 'Third';
  root.querySelector('#mp-artefact-a1').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_campaign_artifact_save')[0].rowJson), { id: 'a1', title: 'Spring: x', body: 'Third' });
});

test('the e-mail campaign is made, tested and sent by the id the service gave it', async () => {
  const { core, root } = await mounted(production, {
    marketing_brevo_create_campaign: () => ({ id: 'u1', campaignId: 17, name: 'News', status: 'draft' }),
    marketing_brevo_send_test: () => ({ sentTo: ['me@example.com'] }),
    marketing_brevo_send_now: () => ({ name: 'News', status: 'sent' }),
  }, { tab: 'email' });
  for (const [k, v] of [['name', 'News'], ['subject', 'Hello'], ['senderEmail', 'shop@example.com'], ['text', 'Line one']]) root.querySelector(`#mail-new-${k}`).value = v;
  root.querySelector('#mail-new').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(callsOf(core, 'marketing_brevo_create_campaign')[0], { data: { name: 'News', subject: 'Hello', senderEmail: 'shop@example.com', senderName: '', text: 'Line one' } });
  assert.equal(root.querySelector('#mail-campaign-id').value, '17');
  root.querySelector('#mail-test-to').value = 'me@example.com';
  root.querySelector('#mail-send-test').click();
  await settle(10);
  assert.deepEqual(callsOf(core, 'marketing_brevo_send_test')[0], { data: { campaignId: '17', emailTo: 'me@example.com' } });
  root.querySelector('#mail-send-now').click();
  await answerConfirm(true);
  assert.deepEqual(callsOf(core, 'marketing_brevo_send_now')[0], { data: { campaignId: '17' } });
  assert.equal(text(root, '#mail-outcome'), '“News” is sent.');
});

test("the strategy saves the plan on the campaign and lists its own and its business's materials", async () => {
  const { core, root } = await mounted(plan, {
    growth_campaigns_list: campaigns([{ ...SPRING, goal: 'Sign-ups', audience: 'Gardeners' }]),
    growth_campaign_save: (a) => JSON.parse(a.rowJson),
    growth_source_materials_list: () => [
      { id: 'm1', title: 'Mine', campaignId: 'c1', businessId: 'b1', used: false },
      { id: 'm2', title: 'Library', campaignId: '', businessId: 'b1', used: true, useCount: 2, usedAt: '2026-01-01T00:00:00Z' },
      { id: 'm3', title: 'Elsewhere', campaignId: 'c9', businessId: 'b1' },
    ],
    growth_source_material_save: (a) => JSON.parse(a.rowJson),
    growth_source_material_mark_used: () => ({}),
  });
  assert.equal(root.querySelector('#plan-form-goal').value, 'Sign-ups');
  assert.deepEqual(all(root, '#plan-materials .record-main strong'), ['Mine', 'Library']);
  root.querySelector('#plan-form-brief').value = 'Lead with the seed kit';
  root.querySelector('#plan-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_campaign_save')[0].rowJson), { id: 'c1', goal: 'Sign-ups', audience: 'Gardeners', tone: '', brief: 'Lead with the seed kit' });
  root.querySelector('#plan-material-title').value = 'Press note';
  root.querySelector('#plan-material').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_source_material_save')[0].rowJson), { title: 'Press note', url: '', content: '', campaignId: 'c1' });
  buttonOf(root, 'Mark unused').click();
  await settle(10);
  assert.deepEqual(callsOf(core, 'growth_source_material_mark_used')[0], { id: 'm2', used: false });
});

test('the review queue shows each artefact, approves and rejects, and harvests a campaign', async () => {
  const items = [{ id: 'r1', campaignId: 'c1', artifactId: 'a1', status: 'pending' }];
  const { core, root } = await mounted(review, {
    growth_campaigns_list: campaigns(),
    growth_review_items_list: (a) => items.filter((i) => !JSON.parse(a.filterJson).status || i.status === JSON.parse(a.filterJson).status),
    growth_campaign_artifacts_list: () => [{ id: 'a1', title: 'Spring: x', kind: 'x', body: 'Spring is here', version: 1 }],
    growth_review_item_save: (a) => { const row = JSON.parse(a.rowJson); items[0].status = row.status; return items[0]; },
    growth_campaign_harvest: () => { throw 'Unknown growth campaign: '; },
  });
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_review_items_list')[0].filterJson), { status: 'pending' });
  assert.equal(text(root, '#rq-items .body'), 'Spring is here');
  assert.equal(root.querySelector('#rq-harvest').disabled, true, 'harvest needs one campaign');
  buttonOf(root, 'Approve').click();
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_review_item_save')[0].rowJson), { id: 'r1', status: 'approved' });
  assert.equal(text(root, '#rq-outcome'), 'Approved: Spring: x.');
  assert.equal(text(root, '#rq-items + .hint'), 'Nothing waits for review.');
  const picker = root.querySelector('#rq-campaign');
  picker.value = 'c1';
  picker.dispatchEvent(new Event('change'));
  await settle(10);
  root.querySelector('#rq-harvest').click();
  await settle(10);
  assert.equal(text(root, '#rq-harvest + .action-error'), 'Unknown growth campaign: ');
});

test('an approved review item is scheduled as a post on its network at the time chosen', async () => {
  const items = [{ id: 'r1', campaignId: 'c1', artifactId: 'a1', status: 'approved' }];
  const { core, root } = await mounted(review, {
    growth_campaigns_list: campaigns(),
    growth_review_items_list: () => items,
    growth_campaign_artifacts_list: () => [{ id: 'a1', title: 'Spring: discord', kind: 'discord', body: 'Spring is here', version: 1 }],
    social_posts_save: (a) => ({ id: 'p1', ...JSON.parse(a.rowJson) }),
  }, { status: 'approved' });
  const row = root.querySelector('#rq-items > li');
  assert.equal(row.querySelector('.rq-post-network').value, 'discord', 'the artefact\'s own network first');
  buttonOf(row, 'Schedule as post').click();
  await settle(10);
  assert.equal(callsOf(core, 'social_posts_save').length, 0, 'nothing is saved without a time');
  assert.match(row.textContent, /Choose when the post goes out first\./);
  row.querySelector('.rq-post-at').value = '2030-05-01T09:00';
  buttonOf(row, 'Schedule as post').click();
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'social_posts_save')[0].rowJson),
    { network: 'discord', text: 'Spring is here', scheduledAt: new Date('2030-05-01T09:00').toISOString(), status: 'scheduled' });
  assert.match(text(root, '#rq-outcome'), /^Scheduled “Spring: discord” on discord for /);
});

test('snapshots become one series per numeric metric, in time order, with gaps as null', () => {
  const data = analytics.snapshotSeries([
    { at: '2026-03-02T00:00:00Z', metrics: { followers: 12, artifactsByStatus: { draft: 1 } } },
    { at: '2026-03-01T00:00:00Z', metrics: { followers: 10, clicks: 4 } },
    { at: 'not a time', metrics: { followers: 99 } },
  ]);
  assert.deepEqual(data.x, [Date.parse('2026-03-01T00:00:00Z') / 1000, Date.parse('2026-03-02T00:00:00Z') / 1000]);
  assert.deepEqual(data.series, [{ label: 'clicks', values: [4, null] }, { label: 'followers', values: [10, 12] }]);
  assert.deepEqual(analytics.snapshotSeries([{ at: '2026-03-01T00:00:00Z', metrics: { note: 'x' } }]).series, []);
});

test('analytics shows insights, records a snapshot, counts posts and looks up followers', async () => {
  const snapshots = [{ id: 's1', at: '2026-03-01T00:00:00Z', source: 'harvest', metrics: { artifacts: 2 } }];
  const { core, root } = await mounted(analytics, {
    growth_campaigns_list: campaigns(),
    growth_campaign_insights: () => ({ totals: { campaigns: 1, dailyRuns: 3, drafted: 6, events: 4, snapshots: 1 }, campaigns: [{ name: 'Spring', status: 'active', dailyRuns: 3, drafted: 6, lastRunAt: null, metricChange: { artifacts: 2 } }] }),
    growth_metric_snapshots_list: () => snapshots,
    growth_metric_snapshot_save: (a) => { const row = JSON.parse(a.rowJson); snapshots.unshift({ id: 's2', at: '2026-03-02T00:00:00Z', ...row }); return row; },
    social_posts_counts: () => ({ scheduled: 2, draft: 1, sent: 0, failed: 0, cancelled: 0, total: 3 }),
    reddit_public_user_karma: () => ({ followers: 1234, source: 'reddit-about-json', subscribers: 5 }),
  });
  assert.equal(text(root, '[data-total="dailyRuns"]'), 'Daily runs: 3');
  assert.match(text(root, '#an-insights table'), /artifacts \+2/);
  assert.equal(text(root, '[data-count="scheduled"]'), 'scheduled: 2');
  root.querySelector('#an-snapshot-metric').value = 'followers';
  root.querySelector('#an-snapshot-value').value = '40';
  root.querySelector('#an-snapshot').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(JSON.parse(callsOf(core, 'growth_metric_snapshot_save')[0].rowJson), { campaignId: 'c1', source: 'manual', metrics: { followers: 40 } });
  assert.equal(all(root, '#an-snapshot-list > li').length, 2);
  root.querySelector('#an-network').value = 'reddit';
  root.querySelector('#an-handle').value = ' gardener ';
  root.querySelector('#an-look').click();
  await settle(10);
  assert.deepEqual(callsOf(core, 'reddit_public_user_karma'), [{ username: 'gardener' }]);
  assert.match(text(root, '#an-follower'), /^Reddit karma of gardener: 1,?234 \(5 subscribers\)$/);
});

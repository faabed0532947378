'use strict';
// Video research on a temporary store: the model is the fake model server,
// HeyGen the fake video services, its key from a fake credential server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withStore } = require('./helpers');
const { startServices, startCredentials } = require('./video-support');
const { startFakeServer, writeConfig } = require('./agent-support');
const { ACTIONS } = require('../ops/video-research');

const json = JSON.stringify;

async function researchStore(t) {
  const model = await startFakeServer(['--delay-ms', '1']);
  t.after(() => model.stop());
  const services = await startServices(t);
  const creds = await startCredentials(t, { '/HEYGEN_API_KEY': 'hg-key' });
  const s = withStore(t, { ...creds, DRAVIK_HEYGEN_API_URL: services.base, QV_OLLAMA_BASE_URL: model.baseUrl, QV_LLM_IDLE_TIMEOUT_MS: '5000' });
  writeConfig(s.box, { llmProvider: 'ollama', llmModel: 'fake-model' });
  const vr = (action, payload = {}) => s.data('video-research', action, typeof payload === 'string' ? payload : json(payload));
  const vrFails = (action, payload = {}) => s.failure('video-research', action, typeof payload === 'string' ? payload : json(payload));
  return { ...s, model, vr, vrFails };
}

test('a whole research session: references, plans, drafts, a reviewed and approved script and its adaptations', async (t) => {
  const { vr, model, ctx } = await researchStore(t);
  const a = await vr('add', { url: 'https://video.example/a', title: 'Hook demo' });
  const b = await vr('add', { url: 'https://video.example/b', notes: 'fast cuts' });
  const gone = await vr('add', { url: 'https://video.example/c' });
  assert.equal((await vr('dismiss', { id: gone.id })).status, 'dismissed');
  assert.deepEqual((await vr('list')).map((r) => r.id), [a.id, b.id]);
  assert.deepEqual((await vr('list', { status: 'dismissed' })).map((r) => r.id), [gone.id]);

  const studied = await vr('research', { id: a.id });
  assert.equal(studied.plan.kind, 'research');
  assert.match(studied.plan.text, /^Echo: Reference video: https:\/\/video\.example\/a\nTitle: Hook demo/);
  const emulated = await vr('emulate', { id: b.id, format: 'short' });
  assert.deepEqual([emulated.plan.kind, emulated.plan.format], ['emulation', 'short']);
  assert.match(emulated.plan.text, /as a short/);

  const session = await vr('start-session', { referenceIds: [a.id, b.id], title: 'Week 1' });
  assert.equal(session.status, 'pending');
  const ran = await vr('run-session', { id: session.id });
  assert.equal(ran.status, 'done');
  assert.deepEqual(ran.steps.map((x) => [x.plan, x.draft]), [['done', 'done'], ['done', 'done']]);
  assert.deepEqual((await vr('list-sessions')).map((x) => x.status), ['done']);
  const status = await vr('scan-status');
  assert.deepEqual(status[0].preparations.map((p) => p.state), ['done', 'done']);
  // Each preparation names its reference as the person added it: a title, else the link.
  assert.deepEqual(status[0].preparations.map((p) => p.referenceName), ['Hook demo', 'https://video.example/b']);

  const drafts = await vr('list-drafts', { sessionId: session.id });
  assert.equal(drafts.length, 2);
  const opened = await vr('open-draft', { id: drafts[0].id });
  assert.equal(opened.scripts.length, 1);
  assert.match(opened.scripts[0].text, /^Echo: Plan:/);
  const v2 = await vr('save-script', { draftId: drafts[0].id, text: 'Hello from our shop.' });
  assert.equal(v2.version, 2);
  assert.deepEqual((await vr('open-draft', { id: drafts[0].id })).scripts.map((x) => x.version), [2, 1]);
  const reviewed = await vr('review-script', { id: v2.id });
  assert.equal(reviewed.status, 'reviewed');
  assert.match(reviewed.review.notes, /Hello from our shop\./);
  const revised = await vr('revise-plan', { id: drafts[0].id, feedback: 'Shorter intro' });
  assert.deepEqual([revised.plan.kind, revised.plan.feedback], ['revision', 'Shorter intro']);
  const spoken = await vr('set-draft-spokesperson', { id: drafts[0].id, avatarId: 'av_anna', voiceId: 'vo_warm' });
  assert.deepEqual(spoken.spokesperson, { avatarId: 'av_anna', avatarName: 'Anna', voiceId: 'vo_warm', voiceName: 'Warm' });
  const approved = await vr('approve-script', { id: v2.id });
  assert.equal(approved.status, 'approved');
  assert.equal((await vr('open-draft', { id: drafts[0].id })).draft.status, 'approved');

  const adapted = await vr('run-adaptation-drafts', { scriptId: v2.id, formats: ['vertical', 'square'] });
  assert.deepEqual(adapted.drafts.map((d) => [d.format, d.parentScriptId]), [['vertical', v2.id], ['square', v2.id]]);
  const again = await vr('run-adaptation-drafts', { scriptId: v2.id, formats: ['square', 'story'] });
  assert.deepEqual([again.drafts.map((d) => d.format), again.skipped], [['story'], ['square']]);
  const vertical = await vr('open-draft', { id: adapted.drafts[0].id });
  assert.match(vertical.scripts[0].text, /format: vertical/);

  assert.equal((await vr('archive-draft', { id: drafts[1].id })).archived, true);
  assert.deepEqual((await vr('list-drafts', { archived: true })).map((d) => d.id), [drafts[1].id]);
  assert.equal((await vr('restore-draft', { id: drafts[1].id })).archived, false);
  assert.equal((await vr('list-drafts', {})).length, 5);

  ctx.db().prepare("INSERT INTO agents (id, name, model, persona, heygen_avatar_id, created_at) VALUES ('ag1', 'Nova', 'm', 'p', 'av_ben', 'now')").run();
  const presenters = await vr('list-presenters');
  assert.deepEqual(presenters.map((p) => [p.avatarId, p.agents.map((x) => x.name)]), [['av_anna', []], ['av_ben', ['Nova']]]);
  // research, emulate, 2 x (plan + script), review, revise, 3 adaptations
  assert.equal((await model.requests()).length, 11);
});

test('a run that fails midway stays failed at its step, and the retry carries on without repeating a step', async (t) => {
  const { vr, vrFails, model } = await researchStore(t);
  const a = await vr('add', { url: 'https://video.example/a' });
  const b = await vr('add', { url: 'https://video.example/b' });
  const session = await vr('start-session', { referenceIds: [a.id, b.id] });
  assert.match(await vrFails('retry-preparation', { id: session.id }), /has not failed \(it is pending\)/);
  // a's plan and script, b's plan, then b's script fails.
  for (let i = 0; i < 3; i += 1) await model.next({});
  await model.next({ status: 500, error: 'overloaded' });
  assert.match(await vrFails('run-session', { id: session.id }), /overloaded|500/);
  const [failed] = await vr('scan-status');
  assert.equal(failed.status, 'failed');
  assert.deepEqual(failed.failedStep, { index: 1, referenceId: b.id, step: 'draft' });
  assert.deepEqual(failed.preparations.map((p) => p.state), ['done', 'planned']);
  assert.equal((await vr('list-drafts')).length, 1);
  const before = (await model.requests()).length;
  const done = await vr('retry-preparation', { id: session.id });
  assert.equal(done.status, 'done');
  assert.equal((await model.requests()).length - before, 1, 'only the failed step ran again');
  assert.equal((await vr('list-drafts')).length, 2);
  assert.deepEqual(await vr('run-session', { id: session.id }), done, 'a finished session is left as it is');
});

test('every action names its payload members; bad payloads and unknown ids get a sentence', async (t) => {
  const { vrFails, failure } = await researchStore(t);
  assert.equal(Object.keys(ACTIONS).length, 21);
  const cases = [
    ['add', {}, /^The add payload needs url$/],
    ['add', { url: 'ftp://x.example/v' }, /must be a web link/],
    ['add', { url: 'not a link' }, /^Not a link: not a link$/],
    ['list', 'hello', /^The list payload is not valid JSON/],
    ['list', '[1]', /^The list payload must be a JSON object$/],
    ['dismiss', { id: 'ghost' }, /^Unknown video reference: ghost$/],
    ['research', { id: 7 }, /member id must be a text/],
    ['start-session', { referenceIds: [] }, /referenceIds must be a list of texts/],
    ['start-session', { referenceIds: ['ghost'] }, /^Unknown video reference: ghost$/],
    ['run-session', {}, /^The run-session payload needs id$/],
    ['open-draft', { id: 'ghost' }, /^Unknown video draft: ghost$/],
    ['list-drafts', { archived: 'yes' }, /archived must be true or false/],
    ['save-script', { draftId: 'ghost', text: 'x' }, /^Unknown video draft: ghost$/],
    ['save-script', { draftId: 'd' }, /needs text/],
    ['approve-script', { id: 'ghost' }, /^Unknown video script: ghost$/],
    ['revise-plan', { id: 'd' }, /needs feedback/],
    ['run-adaptation-drafts', { scriptId: 'ghost', formats: ['x'] }, /^Unknown video script: ghost$/],
    ['set-draft-spokesperson', { id: 'd', avatarId: 'a' }, /needs voiceId/],
  ];
  for (const [action, payload, error] of cases) assert.match(await vrFails(action, payload), error, action);
  assert.match(await failure('video-research', 'Research', '{}'), /^Unknown video research action: Research$/);
});

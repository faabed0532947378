'use strict';
// Scheduled jobs: the schedule texts, the store and the firing of due jobs.
process.env.TZ = 'Europe/Berlin';
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseSchedule, nextRun } = require('../lib/schedule-text');
const { makeSandbox, runOnce } = require('./helpers');
const { startFakeServer, agentSandbox } = require('./agent-support');
const store = require('../lib/store');
const schedule = require('../ops/schedule');
const { callTool } = require('../ops/tool-call-proxy');

// Local Berlin wall-clock time to milliseconds.
const at = (text) => new Date(text).getTime();

test('schedule texts give their next run in local time, across midnight and daylight saving', () => {
  const cases = [
    ['every 15 minutes', '2026-06-10T23:50:00+02:00', '2026-06-11T00:05:00+02:00'],
    ['every minute', '2026-06-10T10:00:30+02:00', '2026-06-10T10:01:30+02:00'],
    ['Every 2 Hours', '2026-06-10T23:00:00+02:00', '2026-06-11T01:00:00+02:00'],
    ['every day at 00:15', '2026-06-10T23:50:00+02:00', '2026-06-11T00:15:00+02:00'],
    ['every day at 07:30', '2026-06-10T07:30:00+02:00', '2026-06-11T07:30:00+02:00'],
    // Spring forward: the next 07:30 is only 23.5 hours away.
    ['every day at 07:30', '2026-03-28T08:00:00+01:00', '2026-03-29T07:30:00+02:00'],
    // 02:30 does not exist that night; the run comes right after the gap.
    ['every day at 02:30', '2026-03-28T12:00:00+01:00', '2026-03-29T03:30:00+02:00'],
    // Fall back: the next 07:30 is 24.5 hours away.
    ['every day at 07:30', '2026-10-24T07:00:00+02:00', '2026-10-24T07:30:00+02:00'],
    ['every day at 07:30', '2026-10-24T08:00:00+02:00', '2026-10-25T07:30:00+01:00'],
    ['every weekday at 09:00', '2026-06-12T10:00:00+02:00', '2026-06-15T09:00:00+02:00'],
    ['every weekend day at 09:00', '2026-06-12T10:00:00+02:00', '2026-06-13T09:00:00+02:00'],
    ['every sunday at 10:00', '2026-06-14T10:00:00+02:00', '2026-06-21T10:00:00+02:00'],
  ];
  for (const [text, from, next] of cases) {
    assert.equal(new Date(nextRun(parseSchedule(text), at(from))).toISOString(), new Date(next).toISOString(), `${text} from ${from}`);
  }
});

test('schedule texts outside the accepted forms are refused with a sentence', () => {
  for (const [text, words] of [
    ['every fortnight', /Unknown schedule "every fortnight": use "every N minutes"/],
    ['daily', /Unknown schedule "daily"/],
    ['every day at 24:00', /must be HH:MM from 00:00 to 23:59/],
    ['every day at 7', /must be HH:MM/],
    ['every 0 minutes', /at least 1/],
  ]) {
    assert.throws(() => parseSchedule(text), words, text);
  }
});

function openDb(t) {
  const box = makeSandbox();
  const db = store.open(box.dbFile);
  t.after(() => {
    db.close();
    box.cleanup();
  });
  return db;
}

const job = (over = {}) => ({ name: 'Daily note', scheduleText: 'every 5 minutes', actionKind: 'prompt', actionContent: 'Write the note', businessId: '', visibility: 'always', ...over });

test('a job that missed many runs fires once and then counts from now', async (t) => {
  const db = openDb(t);
  const t0 = Date.now();
  const id = schedule.createJob(db, job(), t0);
  const prompts = [];
  const turn = async ({ message }) => {
    prompts.push(message);
    return { response: 'done' };
  };
  const later = t0 + 3 * 3_600_000;
  const { firedJobs } = await schedule.tick(db, turn, later);
  assert.deepEqual(firedJobs.map((j) => [j.id, j.name, j.status, j.response]), [[id, 'Daily note', 'ok', 'done']]);
  assert.deepEqual(prompts, ['Write the note']);
  const [listed] = schedule.listJobs(db);
  assert.equal(listed.next_run_ms, later + 5 * 60_000);
  assert.equal(listed.last_status, 'ok');
  assert.equal(listed.running_at_ms, null);
  // Nothing more is due until then.
  assert.deepEqual((await schedule.tick(db, turn, later + 60_000)).firedJobs, []);
  // A failing turn is recorded, and the job still moves on.
  const failed = await schedule.tick(db, async () => { throw new Error('model away'); }, later + 5 * 60_000);
  assert.equal(failed.firedJobs[0].status, 'error: model away');
  assert.equal(schedule.listJobs(db)[0].next_run_ms, later + 10 * 60_000);
  // A firing cut short by the end of its process is retried once it is stale, not before.
  const cut = later + 10 * 60_000;
  db.prepare('UPDATE scheduled_jobs SET running_at_ms = ?').run(cut);
  assert.deepEqual((await schedule.tick(db, turn, cut + 60_000)).firedJobs, []);
  assert.equal((await schedule.tick(db, turn, cut + 30 * 60_000)).firedJobs.length, 1);
});

test('jobs are switched off and on, deleted, and unknown kinds and ids refused', async (t) => {
  const db = openDb(t);
  const t0 = Date.now();
  const id = schedule.createJob(db, job(), t0);
  schedule.toggleJob(db, id, false, t0);
  assert.deepEqual((await schedule.tick(db, async () => ({ response: '' }), t0 + 3_600_000)).firedJobs, []);
  schedule.toggleJob(db, id, true, t0 + 3_600_000);
  assert.equal(schedule.listJobs(db)[0].next_run_ms, t0 + 3_600_000 + 5 * 60_000);
  assert.throws(() => schedule.createJob(db, job({ actionKind: 'shell' })), /Unknown action kind "shell": use "prompt"/);
  schedule.deleteJob(db, id);
  assert.deepEqual(schedule.listJobs(db), []);
  assert.throws(() => schedule.deleteJob(db, id), new RegExp(`No scheduled job with id ${id}`));
});

test('the wake file beside the store says when the next job is due and follows every change', async (t) => {
  const fs = require('node:fs');
  const path = require('node:path');
  const co = require('../lib/continuous-ops');
  const db = openDb(t);
  const file = path.join(path.dirname(db.name), 'scheduler-wake.json');
  const wake = () => JSON.parse(fs.readFileSync(file, 'utf8'));
  // Written when the store is opened.
  assert.deepEqual(wake(), { jobsDueAt: null, continuousOps: false, supervisorDueAt: null });
  const t0 = Date.now();
  const first = schedule.createJob(db, job(), t0);
  assert.equal(wake().jobsDueAt, t0 + 5 * 60_000);
  const second = schedule.createJob(db, job({ scheduleText: 'every 2 minutes' }), t0);
  assert.equal(wake().jobsDueAt, t0 + 2 * 60_000, 'the earliest job');
  schedule.toggleJob(db, second, false, t0);
  assert.equal(wake().jobsDueAt, t0 + 5 * 60_000, 'a job switched off is not due');
  // A firing moves the due time on; one cut short is due again once stale.
  const later = t0 + 3_600_000;
  await schedule.tick(db, async () => ({ response: '' }), later);
  assert.equal(wake().jobsDueAt, later + 5 * 60_000);
  db.prepare('UPDATE scheduled_jobs SET running_at_ms = ?').run(later + 5 * 60_000);
  schedule.toggleJob(db, second, false, later);
  assert.equal(wake().jobsDueAt, later + 35 * 60_000);
  schedule.deleteJob(db, first);
  schedule.deleteJob(db, second);
  assert.equal(wake().jobsDueAt, null);
  // The continuous operations: switched on, and work left running.
  co.updateSettings(db, { enabled: true });
  assert.equal(wake().continuousOps, true);
  const item = co.createWorkItem(db, { title: 'Look around' });
  co.move(db, item.id, 'start', {}, t0);
  assert.equal(wake().supervisorDueAt, t0 + 30 * 60_000);
  co.updateSettings(db, { enabled: false });
  assert.deepEqual(wake(), { jobsDueAt: null, continuousOps: false, supervisorDueAt: t0 + 30 * 60_000 });
  // A missing file is written again by the next process that opens the store.
  fs.rmSync(file);
  store.open(db.name).close();
  assert.equal(wake().supervisorDueAt, t0 + 30 * 60_000);
});

test('the tool table runs the scheduling tools and names the known ones for an unknown tool', (t) => {
  const db = openDb(t);
  const { id } = callTool(db, 'schedule_create', JSON.stringify({ name: 'n', schedule: 'every hour', prompt: 'p' }), 'biz');
  assert.equal(callTool(db, 'schedule_list', '')[0].business_id, 'biz');
  assert.deepEqual(callTool(db, 'schedule_toggle', JSON.stringify({ id, enabled: false })), { id, enabled: false });
  assert.equal(schedule.listJobs(db)[0].enabled, false);
  for (const [name, params, words] of [
    ['nope', '{}', /Unknown tool "nope": known tools are schedule_list, schedule_create, schedule_toggle, schedule_delete/],
    ['schedule_delete', '[1]', /must be a JSON object/],
    ['schedule_delete', '{', /are not JSON/],
    ['schedule_delete', '{}', /text parameter "id"/],
    ['constructor', '{}', /Unknown tool "constructor"/],
  ]) {
    assert.throws(() => callTool(db, name, params), words, name);
  }
});

test('the operations over the real bundle, a prompt job running one agent turn', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const id = box.data(['schedule-create', 'Morning', 'every 1 minutes', 'prompt', 'Say hello', '', '']);
  assert.equal(box.data(['schedule-list'])[0].visibility, 'always');
  // Make it due without waiting a minute.
  const db = store.open(box.dbFile);
  db.prepare('UPDATE scheduled_jobs SET next_run_ms = 0').run();
  db.close();
  const fired = box.data(['schedule-tick']).firedJobs;
  assert.deepEqual(fired.map((j) => [j.id, j.status, j.response]), [[id, 'ok', 'Echo: Say hello']]);
  assert.equal(box.data(['schedule-toggle', id, 'false']), null);
  const refused = runOnce(box, ['schedule-toggle', id, 'yes']);
  assert.equal(refused.envelope.error, 'enabled must be "true" or "false", not "yes"');
  assert.equal(box.data(['schedule-delete', id]), null);
});

test('a job runs now through the tool table, on or off, and keeps its next run; a running one is refused', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const tool = (name, params) => runOnce(box, ['tool-call-proxy', name, JSON.stringify(params)]).envelope;
  const id = box.data(['schedule-create', 'Morning', 'every day at 07:30', 'prompt', 'Say hello', '', '']);
  assert.equal(box.data(['schedule-toggle', id, 'false']), null);
  const [before] = box.data(['schedule-list']);
  const ran = tool('schedule_run', { id });
  assert.equal(ran.success, true, ran.error);
  assert.deepEqual([ran.data.id, ran.data.name, ran.data.status, ran.data.response], [id, 'Morning', 'ok', 'Echo: Say hello']);
  const [after] = box.data(['schedule-list']);
  assert.deepEqual([after.last_status, after.running_at_ms, after.next_run_ms, after.enabled], ['ok', null, before.next_run_ms, false]);
  const db = store.open(box.dbFile);
  db.prepare('UPDATE scheduled_jobs SET running_at_ms = ?').run(Date.now());
  db.close();
  assert.equal(tool('schedule_run', { id }).error, 'The job "Morning" is running now; wait until it has finished');
  assert.match(tool('schedule_run', { id: 'nope' }).error, /No scheduled job with id nope/);
});

test('a job is changed in place: its id, switch and last outcome stay; a new schedule counts from now', (t) => {
  const db = openDb(t);
  const t0 = at('2026-03-02T10:00:00');
  const id = schedule.createJob(db, job({ scheduleText: 'every day at 07:30' }), t0);
  db.prepare("UPDATE scheduled_jobs SET last_status = 'ok'").run();
  schedule.toggleJob(db, id, false, t0);
  const kept = schedule.updateJob(db, id, { name: ' Evening note ', actionContent: 'Write the evening note' }, t0 + 1000);
  assert.deepEqual([kept.id, kept.name, kept.action_text, kept.schedule_text, kept.next_run_ms, kept.enabled, kept.last_status],
    [id, 'Evening note', 'prompt: Write the evening note', 'every day at 07:30', at('2026-03-03T07:30:00'), false, 'ok']);
  const moved = callTool(db, 'schedule_update', JSON.stringify({ id, schedule: 'every day at 18:00' }));
  assert.equal(moved.schedule_text, 'every day at 18:00');
  assert.ok(moved.next_run_ms > Date.now() && moved.next_run_ms - Date.now() <= 86_400_000, 'counted from now');
  for (const [changes, words] of [
    [{ scheduleText: 'daily' }, /Unknown schedule "daily"/],
    [{ name: '  ' }, /A job name must not be empty/],
    [{ actionContent: ' ' }, /nothing to do/],
  ]) {
    assert.throws(() => schedule.updateJob(db, id, changes), words);
  }
  assert.throws(() => callTool(db, 'schedule_update', JSON.stringify({ id, name: 3 })), /"name" of schedule_update must be a text/);
  assert.equal(schedule.listJobs(db)[0].name, 'Evening note', 'a refused change changes nothing');
});

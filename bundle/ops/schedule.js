'use strict';
// Scheduled jobs: created, listed, switched on and off, deleted, and fired
// by "schedule-tick" when due. A job that missed several runs (the computer
// slept or was off) fires once, and its next run counts from now.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, requireName, objectArg } = require('../lib/args');
const { register } = require('../lib/registry');
const { parseSchedule, nextRun } = require('../lib/schedule-text');
// A firing still marked as running after STALE_RUN_MS was cut short (the
// process ended mid-run); the job becomes due again.
const { STALE_RUN_MS, publishWake } = require('../lib/scheduler-wake');

const ACTION_KINDS = ['prompt'];

function jobRecord(row) {
  return {
    id: row.id,
    name: row.name,
    description: row.description,
    enabled: row.enabled === 1,
    schedule_text: row.schedule_text,
    action_text: `${row.action_kind}: ${row.action_content}`,
    next_run_ms: row.next_run_ms,
    running_at_ms: row.running_at_ms,
    last_status: row.last_status,
    business_id: row.business_id,
    visibility: row.visibility,
  };
}

function jobRow(db, id) {
  const row = db.prepare('SELECT * FROM scheduled_jobs WHERE id = ?').get(id);
  if (!row) throw new OperationError(`No scheduled job with id ${id}`);
  return row;
}

function createJob(db, fields, nowMs = Date.now()) {
  const schedule = parseSchedule(fields.scheduleText);
  if (!ACTION_KINDS.includes(fields.actionKind)) {
    throw new OperationError(`Unknown action kind "${fields.actionKind}": use ${ACTION_KINDS.map((k) => `"${k}"`).join(', ')}`);
  }
  if (fields.actionContent.trim() === '') throw new OperationError('The job has nothing to do: its action content is empty');
  const id = randomUUID();
  db.prepare(
    `INSERT INTO scheduled_jobs (id, name, enabled, schedule_text, action_kind, action_content, next_run_ms,
       business_id, visibility, created_at) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?)`,
  ).run(id, fields.name, fields.scheduleText.trim(), fields.actionKind, fields.actionContent, nextRun(schedule, nowMs),
    fields.businessId, fields.visibility || 'always', new Date(nowMs).toISOString());
  publishWake(db);
  return id;
}

function listJobs(db) {
  return db.prepare('SELECT * FROM scheduled_jobs ORDER BY seq').all().map(jobRecord);
}

function toggleJob(db, id, enabled, nowMs = Date.now()) {
  const row = jobRow(db, id);
  // Switched back on, a job waits for its next run from now rather than firing for the time it was off.
  const next = enabled ? nextRun(parseSchedule(row.schedule_text), nowMs) : row.next_run_ms;
  db.prepare('UPDATE scheduled_jobs SET enabled = ?, next_run_ms = ? WHERE id = ?').run(enabled ? 1 : 0, next, id);
  publishWake(db);
}

function deleteJob(db, id) {
  jobRow(db, id);
  db.prepare('DELETE FROM scheduled_jobs WHERE id = ?').run(id);
  publishWake(db);
}

// Runs one job's action; the text is its outcome.
async function runAction(row, runTurn) {
  const result = await runTurn({ message: row.action_content });
  return typeof result.response === 'string' ? result.response : '';
}

// Fires one job: marks it running, runs its action and records the outcome.
// `next` gives its next run from the moment it finished.
async function fire(db, row, runTurn, nowMs, next) {
  db.prepare('UPDATE scheduled_jobs SET running_at_ms = ? WHERE id = ?').run(nowMs, row.id);
  let status;
  let response = null;
  try {
    response = await runAction(row, runTurn);
    status = 'ok';
  } catch (e) {
    status = `error: ${e && e.message ? e.message : String(e)}`;
  }
  const finished = Math.max(Date.now(), nowMs);
  db.prepare('UPDATE scheduled_jobs SET running_at_ms = NULL, last_status = ?, next_run_ms = ? WHERE id = ?').run(status, next(finished), row.id);
  return { id: row.id, name: row.name, status, response, businessId: row.business_id };
}

// Fires every enabled job that is due; `runTurn` runs one agent turn.
async function tick(db, runTurn, nowMs = Date.now()) {
  const due = db
    .prepare(
      `SELECT * FROM scheduled_jobs WHERE enabled = 1 AND next_run_ms <= ?
         AND (running_at_ms IS NULL OR running_at_ms <= ?) ORDER BY next_run_ms, seq`,
    )
    .all(nowMs, nowMs - STALE_RUN_MS);
  const firedJobs = [];
  for (const row of due) {
    firedJobs.push(await fire(db, row, runTurn, nowMs, (finished) => nextRun(parseSchedule(row.schedule_text), finished)));
  }
  publishWake(db);
  return { firedJobs };
}

// Runs one job at once, switched on or off, as an extra run: its next
// scheduled run stays where it was.
async function runJobNow(db, id, runTurn, nowMs = Date.now()) {
  const row = jobRow(db, id);
  if (row.running_at_ms !== null && row.running_at_ms > nowMs - STALE_RUN_MS) {
    throw new OperationError(`The job "${row.name}" is running now; wait until it has finished`);
  }
  const fired = await fire(db, row, runTurn, nowMs, () => row.next_run_ms);
  publishWake(db);
  return fired;
}

// Changes a job's name, schedule or prompt; a changed schedule counts its
// next run from now. The job keeps its id, switch and last outcome.
function updateJob(db, id, changes, nowMs = Date.now()) {
  const row = jobRow(db, id);
  const name = changes.name === undefined ? row.name : String(changes.name).trim();
  if (name === '') throw new OperationError('A job name must not be empty');
  let scheduleText = row.schedule_text;
  let next = row.next_run_ms;
  if (changes.scheduleText !== undefined && String(changes.scheduleText).trim() !== row.schedule_text) {
    scheduleText = String(changes.scheduleText).trim();
    next = nextRun(parseSchedule(scheduleText), nowMs);
  }
  const content = changes.actionContent === undefined ? row.action_content : String(changes.actionContent);
  if (content.trim() === '') throw new OperationError('The job has nothing to do: its action content is empty');
  db.prepare('UPDATE scheduled_jobs SET name = ?, schedule_text = ?, action_content = ?, next_run_ms = ? WHERE id = ?').run(
    name, scheduleText, content, next, id);
  publishWake(db);
  return jobRecord(jobRow(db, id));
}

function defaultTurn(options) {
  return require('../lib/agent-runtime').runAgentTurn(options);
}

register('schedule-create', (args, ctx) =>
  createJob(ctx.db(), {
    name: requireName(args, 0, 'name', 'A job'),
    scheduleText: requireText(args, 1, 'schedule'),
    actionKind: requireText(args, 2, 'actionKind'),
    actionContent: requireText(args, 3, 'actionContent'),
    businessId: args[4] || '',
    visibility: args[5] || 'always',
  }),
);

register('schedule-list', (args, ctx) => listJobs(ctx.db()));

register('schedule-toggle', (args, ctx) => {
  const id = requireText(args, 0, 'jobId');
  const flag = requireText(args, 1, 'enabled');
  if (flag !== 'true' && flag !== 'false') throw new OperationError(`enabled must be "true" or "false", not "${flag}"`);
  toggleJob(ctx.db(), id, flag === 'true');
  return null;
});

register('schedule-delete', (args, ctx) => {
  deleteJob(ctx.db(), requireText(args, 0, 'jobId'));
  return null;
});

register('schedule-tick', (args, ctx) => tick(ctx.db(), defaultTurn));

register('schedule-run-now', (args, ctx) => runJobNow(ctx.db(), requireText(args, 0, 'jobId'), defaultTurn));

// The changes as a JSON object of name, schedule and prompt; a member left
// out stays as it is.
register('schedule-update', (args, ctx) => {
  const id = requireText(args, 0, 'jobId');
  const changes = objectArg(args, 1, 'changes', 'job changes');
  for (const key of ['name', 'schedule', 'prompt']) {
    if (changes[key] !== undefined && typeof changes[key] !== 'string') throw new OperationError(`The job's ${key} must be a text`);
  }
  return updateJob(ctx.db(), id, { name: changes.name, scheduleText: changes.schedule, actionContent: changes.prompt });
});

module.exports = { createJob, listJobs, toggleJob, deleteJob, tick, runJobNow, updateJob };

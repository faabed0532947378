'use strict';
// The continuous-operations supervisor as a small state machine over the
// store. Work items move between these states, and only along MOVES:
//   queued, waiting_for_owner, approved, working, blocked, done, declined,
//   cancelled, retired.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('./envelope');
// A cycle that has not finished after STALE_WORK_MS is taken for dead.
const { STALE_WORK_MS, publishWake } = require('./scheduler-wake');

const MODES = ['observe', 'draft', 'governed'];
const ACTION_CLASSES = ['observe', 'internal_draft', 'external'];
const WEEK_MS = 7 * 24 * 3_600_000;

// Each action: the states it starts from and the state it ends in.
const MOVES = {
  approve: { from: ['waiting_for_owner'], to: 'approved' },
  respond: { from: ['waiting_for_owner'], to: 'queued' },
  'request changes for': { from: ['waiting_for_owner'], to: 'queued' },
  decline: { from: ['waiting_for_owner'], to: 'declined' },
  repair: { from: ['blocked'], to: 'queued' },
  retire: { from: ['blocked'], to: 'retired' },
  cancel: { from: ['queued', 'waiting_for_owner', 'approved', 'blocked'], to: 'cancelled' },
  'retire queued': { from: ['queued'], to: 'retired' },
  start: { from: ['queued', 'approved'], to: 'working' },
  finish: { from: ['working'], to: 'done' },
  block: { from: ['working'], to: 'blocked' },
};

function fail(message) {
  throw new OperationError(message);
}

function readSettings(db) {
  const row = db.prepare('SELECT * FROM co_settings WHERE id = 1').get();
  return { mode: row.mode, enabled: row.enabled === 1, maxConcurrency: row.max_concurrency };
}

function updateSettings(db, patch) {
  if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) fail('The settings change must be a JSON object');
  const next = readSettings(db);
  for (const [key, value] of Object.entries(patch)) {
    if (key === 'mode') {
      if (!MODES.includes(value)) fail(`mode must be one of ${MODES.join(', ')}`);
      next.mode = value;
    } else if (key === 'enabled') {
      if (typeof value !== 'boolean') fail('enabled must be true or false');
      next.enabled = value;
    } else if (key === 'maxConcurrency') {
      if (!Number.isInteger(value) || value < 1 || value > 16) fail('maxConcurrency must be a whole number from 1 to 16');
      next.maxConcurrency = value;
    } else {
      fail(`Unknown setting "${key}": the settings are mode, enabled and maxConcurrency`);
    }
  }
  db.prepare('UPDATE co_settings SET mode = ?, enabled = ?, max_concurrency = ? WHERE id = 1').run(
    next.mode, next.enabled ? 1 : 0, next.maxConcurrency);
  publishWake(db);
  return next;
}

function optionalText(input, key) {
  const v = input[key];
  if (v === undefined || v === null) return null;
  if (typeof v !== 'string') fail(`${key} must be a text`);
  return v;
}

function requiredTitle(input, what) {
  const t = optionalText(input, 'title');
  if (t === null || t.trim() === '') fail(`${what} needs a title`);
  return t.trim();
}

function objectInput(input, what) {
  if (input === null || typeof input !== 'object' || Array.isArray(input)) fail(`${what} must be a JSON object`);
  return input;
}

function objectiveRecord(row) {
  return {
    id: row.id, businessId: row.business_id, title: row.title, description: row.description,
    status: row.status, createdAt: row.created_at, updatedAt: row.updated_at,
  };
}

function createObjective(db, input, nowMs = Date.now()) {
  objectInput(input, 'An objective');
  const row = {
    id: randomUUID(), business_id: optionalText(input, 'businessId') || 'default', title: requiredTitle(input, 'An objective'),
    description: optionalText(input, 'description') || '', status: 'active', created_at: nowMs, updated_at: nowMs,
  };
  db.prepare(`INSERT INTO co_objectives (id, business_id, title, description, status, created_at, updated_at)
    VALUES (@id, @business_id, @title, @description, @status, @created_at, @updated_at)`).run(row);
  return objectiveRecord(row);
}

function updateObjective(db, id, patchText, nowMs = Date.now()) {
  const row = db.prepare('SELECT * FROM co_objectives WHERE id = ?').get(id);
  if (!row) fail(`No objective with id ${id}`);
  let patch;
  try {
    patch = JSON.parse(patchText);
  } catch (e) {
    fail(`The objective change is not JSON: ${e.message}`);
  }
  objectInput(patch, 'The objective change');
  for (const [key, value] of Object.entries(patch)) {
    if (key === 'title') row.title = requiredTitle(patch, 'An objective');
    else if (key === 'description') row.description = optionalText(patch, 'description') || '';
    else if (key === 'status') {
      if (!['active', 'paused', 'done'].includes(value)) fail('status must be active, paused or done');
      row.status = value;
    } else fail(`Unknown objective field "${key}": use title, description or status`);
  }
  row.updated_at = nowMs;
  db.prepare('UPDATE co_objectives SET title = @title, description = @description, status = @status, updated_at = @updated_at WHERE id = @id').run(row);
  return objectiveRecord(row);
}

function itemRecord(row) {
  return {
    id: row.id, objectiveId: row.objective_id, businessId: row.business_id, title: row.title, details: row.details,
    actionClass: row.action_class, status: row.state, assignedAgentName: row.assigned_agent_name,
    collaboratorAgentName: row.collaborator_agent_name, approvedAt: row.approved_at, ownerResponse: row.owner_response,
    feedback: row.feedback, reason: row.reason, progress: row.progress, createdAt: row.created_at,
    updatedAt: row.updated_at, doneAt: row.done_at,
  };
}

function itemRow(db, id) {
  const row = db.prepare('SELECT * FROM co_work_items WHERE id = ?').get(id);
  if (!row) fail(`No work item with id ${id}`);
  return row;
}

function createWorkItem(db, input, nowMs = Date.now()) {
  objectInput(input, 'A work item');
  const actionClass = optionalText(input, 'actionClass') || 'observe';
  if (!ACTION_CLASSES.includes(actionClass)) fail(`actionClass must be one of ${ACTION_CLASSES.join(', ')}`);
  const objectiveId = optionalText(input, 'objectiveId');
  if (objectiveId && !db.prepare('SELECT 1 FROM co_objectives WHERE id = ?').get(objectiveId)) fail(`No objective with id ${objectiveId}`);
  if (input.needsApproval !== undefined && typeof input.needsApproval !== 'boolean') fail('needsApproval must be true or false');
  // Work that leaves the house waits for the owner first.
  const waits = input.needsApproval === true || actionClass === 'external';
  const row = {
    id: randomUUID(), objective_id: objectiveId, business_id: optionalText(input, 'businessId') || 'default',
    title: requiredTitle(input, 'A work item'), details: optionalText(input, 'details') || '', action_class: actionClass,
    state: waits ? 'waiting_for_owner' : 'queued', assigned_agent_name: optionalText(input, 'assignedAgentName'),
    collaborator_agent_name: optionalText(input, 'collaboratorAgentName'), created_at: nowMs, updated_at: nowMs,
  };
  db.prepare(`INSERT INTO co_work_items (id, objective_id, business_id, title, details, action_class, state,
      assigned_agent_name, collaborator_agent_name, created_at, updated_at)
    VALUES (@id, @objective_id, @business_id, @title, @details, @action_class, @state,
      @assigned_agent_name, @collaborator_agent_name, @created_at, @updated_at)`).run(row);
  return itemRecord(itemRow(db, row.id));
}

// Moves an item by `action`; `fields` are stored with the move.
function move(db, id, action, fields = {}, nowMs = Date.now()) {
  const rule = MOVES[action];
  const row = itemRow(db, id);
  if (!rule.from.includes(row.state)) {
    fail(`Work item ${id} cannot move from ${row.state} to ${rule.to} (${action} needs ${rule.from.join(' or ')})`);
  }
  const sets = ['state = @state', 'updated_at = @now'];
  const values = { id, state: rule.to, now: nowMs };
  for (const [column, value] of Object.entries(fields)) {
    sets.push(`${column} = @${column}`);
    values[column] = value;
  }
  if (rule.to === 'done') sets.push('done_at = @now');
  db.prepare(`UPDATE co_work_items SET ${sets.join(', ')} WHERE id = @id`).run(values);
  publishWake(db);
  return itemRecord(itemRow(db, id));
}

function items(db, states) {
  const marks = states.map(() => '?').join(', ');
  return db.prepare(`SELECT * FROM co_work_items WHERE state IN (${marks}) ORDER BY seq`).all(...states).map(itemRecord);
}

function snapshot(db, businessId = '') {
  const settings = readSettings(db);
  const mine = (list) => (businessId ? list.filter((i) => i.businessId === businessId) : list);
  const objectives = db.prepare('SELECT * FROM co_objectives ORDER BY seq').all().map(objectiveRecord)
    .filter((o) => !businessId || o.businessId === businessId);
  return {
    settings,
    systemState: settings.enabled ? 'ready' : 'off',
    waitingForYou: mine(items(db, ['waiting_for_owner'])),
    workingNow: mine(items(db, ['working'])),
    next: mine(items(db, ['queued', 'approved'])),
    blocked: mine(items(db, ['blocked'])),
    objectives,
    briefing: {
      activeObjectiveCount: objectives.filter((o) => o.status === 'active').length,
      planningActive: false,
    },
  };
}

// The supervisor's round: work that stopped without finishing is blocked so
// the owner can repair or retire it.
function supervisorTick(db, nowMs = Date.now()) {
  const stale = db.prepare("SELECT id FROM co_work_items WHERE state = 'working' AND updated_at <= ?").all(nowMs - STALE_WORK_MS);
  for (const { id } of stale) move(db, id, 'block', { reason: 'The work stopped without finishing' }, nowMs);
  return { checkedAt: nowMs, blocked: stale.map((s) => s.id) };
}

// The same eligibility as the core's scheduler uses to decide a cycle is due.
function eligible(item, mode) {
  if (item.actionClass === 'observe') return true;
  if (item.actionClass === 'internal_draft' && (mode === 'draft' || mode === 'governed')) return true;
  return mode === 'governed' && item.approvedAt !== null && item.approvedAt !== undefined;
}

function workPrompt(db, item) {
  const lines = [`Work item: ${item.title}`];
  if (item.objectiveId) {
    const o = db.prepare('SELECT title, description FROM co_objectives WHERE id = ?').get(item.objectiveId);
    if (o) lines.push(`Objective: ${o.title}${o.description ? ` - ${o.description}` : ''}`);
  }
  if (item.details) lines.push(`Details: ${item.details}`);
  if (item.ownerResponse) lines.push(`The owner answered: ${item.ownerResponse}`);
  if (item.feedback) lines.push(`The owner asked for these changes: ${item.feedback}`);
  lines.push('Do this work now and report what you did in a few sentences.');
  return lines.join('\n');
}

// One worker cycle: the first eligible item gets one agent turn.
async function workerCycle(db, runTurn, nowMs = Date.now()) {
  const settings = readSettings(db);
  if (!settings.enabled) return { ran: false, reason: 'Continuous operations are switched off' };
  const working = items(db, ['working']).length;
  if (working >= settings.maxConcurrency) return { ran: false, reason: 'Every worker slot is busy' };
  const item = items(db, ['queued', 'approved']).find((i) => eligible(i, settings.mode));
  if (!item) return { ran: false, reason: 'Nothing is ready to work on' };
  move(db, item.id, 'start', {}, nowMs);
  try {
    const result = await runTurn({ message: workPrompt(db, item) });
    const text = typeof result.response === 'string' ? result.response : '';
    const done = move(db, item.id, 'finish', { progress: text }, Date.now());
    return {
      ran: true,
      workItemId: item.id,
      progress: { workItemId: item.id, status: done.status, summary: text },
      dialogue: { workItemId: item.id, agentName: item.assignedAgentName, businessId: item.businessId, text },
    };
  } catch (e) {
    const reason = e && e.message ? e.message : String(e);
    const blocked = move(db, item.id, 'block', { reason }, Date.now());
    return { ran: true, workItemId: item.id, progress: { workItemId: item.id, status: blocked.status, error: reason }, dialogue: null };
  }
}

// Work done in the seven days before `nowMs`.
function weeklyReceipts(db, request, nowMs = Date.now()) {
  const input = request === null ? {} : objectInput(request, 'The receipts request');
  const businessId = optionalText(input, 'businessId');
  const since = nowMs - WEEK_MS;
  const done = db.prepare("SELECT * FROM co_work_items WHERE state = 'done' AND done_at > ? AND done_at <= ? ORDER BY done_at")
    .all(since, nowMs).map(itemRecord).filter((i) => !businessId || i.businessId === businessId);
  return { since, until: nowMs, count: done.length, receipts: done };
}

module.exports = {
  MOVES, readSettings, updateSettings, createObjective, updateObjective, createWorkItem, move, snapshot,
  supervisorTick, workerCycle, weeklyReceipts, eligible,
};

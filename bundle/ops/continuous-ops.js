'use strict';
// The continuous-operations supervisor's operations. Payloads arrive as JSON
// texts (staged when long); ids and patches as plain texts.
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const co = require('../lib/continuous-ops');

function payload(args, label) {
  const text = requireText(args, 0, label);
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new OperationError(`The ${label} is not JSON: ${e.message}`);
  }
}

// {id, <key>} payloads of the work-item actions.
function itemPayload(args, key) {
  const p = payload(args, 'request');
  if (p === null || typeof p !== 'object' || typeof p.id !== 'string') throw new OperationError('The request needs a work item id');
  const value = p[key];
  if (value !== undefined && value !== null && typeof value !== 'string') throw new OperationError(`${key} must be a text`);
  return { id: p.id, value: value ?? null };
}

function defaultTurn(options) {
  return require('../lib/agent-runtime').runAgentTurn(options);
}

register('continuous-ops-snapshot', (args, ctx) => co.snapshot(ctx.db(), args[0] || ''));
register('continuous-ops-settings-update', (args, ctx) => co.updateSettings(ctx.db(), payload(args, 'settings change')));
register('continuous-ops-objective-create', (args, ctx) => co.createObjective(ctx.db(), payload(args, 'objective')));
register('continuous-ops-objective-update', (args, ctx) =>
  co.updateObjective(ctx.db(), requireText(args, 0, 'id'), requireText(args, 1, 'patch')));
register('continuous-ops-work-create', (args, ctx) => co.createWorkItem(ctx.db(), payload(args, 'work item')));
register('continuous-ops-work-approve', (args, ctx) =>
  co.move(ctx.db(), requireText(args, 0, 'id'), 'approve', { approved_at: Date.now() }));

const WITH_TEXT = [
  ['continuous-ops-work-respond', 'respond', 'response', 'owner_response', true],
  ['continuous-ops-work-request-changes', 'request changes for', 'feedback', 'feedback', true],
  ['continuous-ops-work-decline', 'decline', 'reason', 'reason', false],
  ['continuous-ops-work-repair', 'repair', 'reason', 'reason', false],
  ['continuous-ops-work-retire', 'retire', 'reason', 'reason', false],
  ['continuous-ops-work-cancel', 'cancel', 'reason', 'reason', false],
  ['continuous-ops-work-retire-queued', 'retire queued', 'reason', 'reason', false],
];
for (const [operation, action, key, column, required] of WITH_TEXT) {
  register(operation, (args, ctx) => {
    const { id, value } = itemPayload(args, key);
    if (required && value === null) throw new OperationError(`The request needs a ${key}`);
    return co.move(ctx.db(), id, action, { [column]: value });
  });
}

register('continuous-ops-supervisor-tick', (args, ctx) => co.supervisorTick(ctx.db()));
register('continuous-ops-worker-cycle', (args, ctx) => co.workerCycle(ctx.db(), defaultTurn));

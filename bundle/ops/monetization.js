'use strict';
// Monetization goals per business: a metric, a target and an optional
// deadline. A goal for an account on X starts from the account's follower
// count, read from the X API at DRAVIK_X_API_HOST with the business's
// TWITTER_BEARER_TOKEN, and aims at the next round number.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg } = require('../lib/args');
const { register } = require('../lib/registry');
const { now, withoutOwned, optionalText, registerWrite, registerRead } = require('../lib/records');
const { serviceBase, requiredKey, requestJson, refusalText } = require('../lib/outside-service');
const { getSkillCredential } = require('../lib/credentials');
const { where } = require('../lib/connected-services');

const OWNED = ['id', 'createdAt', 'updatedAt'];
const HANDLE = /^[A-Za-z0-9_]{1,15}$/;

function fromRow(row) {
  return JSON.parse(row.record);
}

function deadlineOf(goal) {
  const text = optionalText(goal, 'deadline', 'goal').trim();
  if (text === '') return null;
  if (Number.isNaN(Date.parse(text))) throw new OperationError(`The goal deadline is not a date: ${text}`);
  return text;
}

function goalRecord(data, id, createdAt) {
  const businessId = optionalText(data, 'businessId', 'goal').trim();
  if (businessId === '') throw new OperationError('A goal needs a businessId');
  const metric = optionalText(data, 'metric', 'goal').trim();
  if (metric === '') throw new OperationError('A goal needs a metric');
  if (typeof data.target !== 'number' || !Number.isFinite(data.target)) {
    throw new OperationError('A goal needs a target number');
  }
  return { ...withoutOwned(data, OWNED), id, businessId, metric, target: data.target, deadline: deadlineOf(data), createdAt, updatedAt: now() };
}

function writeGoal(db, record, insert) {
  if (insert) {
    db.prepare('INSERT INTO monetization_goals (id, business_id, record) VALUES (?, ?, ?)').run(record.id, record.businessId, JSON.stringify(record));
  } else {
    db.prepare('UPDATE monetization_goals SET business_id = ?, record = ? WHERE id = ?').run(record.businessId, JSON.stringify(record), record.id);
  }
  return record;
}

function saveGoal(db, data) {
  const id = data.id === undefined || data.id === null ? '' : data.id;
  if (typeof id !== 'string') throw new OperationError('The goal id must be a text');
  if (id === '') return writeGoal(db, goalRecord(data, randomUUID(), now()), true);
  const found = db.prepare('SELECT record FROM monetization_goals WHERE id = ?').get(id);
  if (!found) throw new OperationError(`Unknown monetization goal: ${id}`);
  const old = fromRow(found);
  return writeGoal(db, goalRecord({ ...old, ...withoutOwned(data, OWNED) }, id, old.createdAt), false);
}

function listGoals(db, businessId) {
  return db.prepare('SELECT record FROM monetization_goals WHERE business_id = ? ORDER BY seq').all(businessId).map(fromRow);
}

function deleteGoal(db, id) {
  return db.prepare('DELETE FROM monetization_goals WHERE id = ?').run(id).changes > 0;
}

// The next round number above a count: the next step of its leading digit,
// and at least 100.
function nextMilestone(count) {
  if (count < 100) return 100;
  const step = 10 ** Math.floor(Math.log10(count));
  return (Math.floor(count / step) + 1) * step;
}

async function followersOf(handle, businessId) {
  const base = serviceBase('DRAVIK_X_API_HOST', 'Reading followers from X');
  const token = await requiredKey('TWITTER_BEARER_TOKEN', 'Reading followers from X', businessId);
  const url = `${base}/2/users/by/username/${encodeURIComponent(handle)}?user.fields=public_metrics`;
  const res = await requestJson('The X API', url, { headers: { authorization: `Bearer ${token}` } });
  if (!res.ok) throw new OperationError(`The X API refused the follower lookup of @${handle}: HTTP ${res.status}: ${refusalText(res.body)}`);
  const count = res.body && res.body.data && res.body.data.public_metrics && res.body.data.public_metrics.followers_count;
  if (!Number.isInteger(count) || count < 0) {
    throw new OperationError(`The X API gave no follower count for @${handle}: ${refusalText(res.body)}`);
  }
  return count;
}

async function createForX(args, ctx) {
  const businessId = requireText(args, 0, 'businessId').trim();
  if (businessId === '') throw new OperationError('A goal needs a businessId');
  let handle = requireText(args, 1, 'accountHandle').trim();
  if (handle === '') {
    try {
      handle = (await getSkillCredential('TWITTER_USERNAME', businessId)).trim();
    } catch (err) {
      throw new OperationError(`Could not read TWITTER_USERNAME: ${err.message}`);
    }
    if (handle === '') throw new OperationError(`Give an account handle, or store the account handle in ${where('X')}`);
  }
  handle = handle.replace(/^@/, '');
  if (!HANDLE.test(handle)) throw new OperationError(`Not an X account handle: ${handle}`);
  const followers = await followersOf(handle, businessId);
  const db = ctx.db();
  const at = now();
  const record = {
    id: randomUUID(),
    businessId,
    metric: 'x_followers',
    platform: 'x',
    accountHandle: handle,
    baseline: followers,
    current: followers,
    target: nextMilestone(followers),
    deadline: null,
    createdAt: at,
    updatedAt: at,
  };
  return db.transaction(() => writeGoal(db, record, true)).immediate();
}

registerRead('monetization-goals-list', (db, args) => listGoals(db, requireText(args, 0, 'businessId')));
registerWrite('monetization-goal-save', (db, args) => saveGoal(db, objectArg(args, 0, 'goalJson', 'goal')));
registerWrite('monetization-goal-delete', (db, args) => deleteGoal(db, requireText(args, 0, 'id')));
register('monetization-goal-create-x', createForX);

module.exports = { nextMilestone };

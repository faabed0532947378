'use strict';
// The core's backend-held settings: texts by key, and website targets kept
// per business. Keys are stored exactly as given; the core has already
// checked the account-bound ones.
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const { getSetting, setSetting } = require('../lib/settings-store');

function now() {
  return new Date().toISOString();
}

function requireKey(args) {
  const key = requireText(args, 0, 'key');
  if (key === '') throw new OperationError('Setting key must not be empty');
  return key;
}

function parseJsonArgument(text, what) {
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new OperationError(`${what} is not valid JSON: ${err.message}`);
  }
}

function listTargets(db, businessId) {
  return db
    .prepare('SELECT record FROM settings_targets WHERE business_id = ? ORDER BY seq')
    .all(businessId)
    .map((row) => JSON.parse(row.record));
}

// A target is the page's object; it gets an id when it has none.
function targetRecord(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new OperationError('A website target must be a JSON object');
  }
  if (value.id === undefined || value.id === null || value.id === '') {
    return { ...value, id: `target_${require('node:crypto').randomUUID()}` };
  }
  if (typeof value.id !== 'string') throw new OperationError('A website target id must be a text');
  return value;
}

function upsertTarget(db, record, businessId) {
  db.prepare(
    `INSERT INTO settings_targets (id, business_id, record, updated_at) VALUES (?, ?, ?, ?)
     ON CONFLICT(id) DO UPDATE SET business_id = excluded.business_id, record = excluded.record,
       updated_at = excluded.updated_at`,
  ).run(record.id, businessId, JSON.stringify(record), now());
  return record;
}

function deleteTarget(db, id) {
  const { changes } = db.prepare('DELETE FROM settings_targets WHERE id = ?').run(id);
  if (changes === 0) throw new OperationError(`Unknown website target: ${id}`);
}

// Targets of the former settings file: a list of target objects, each with an
// optional businessId. Targets already stored are kept as they are.
function migrateTargets(db, value) {
  if (value === null) return { migrated: 0, skipped: 0 };
  if (!Array.isArray(value)) throw new OperationError('Targets to migrate must be a JSON list');
  const records = value.map(targetRecord);
  return db.transaction(() => {
    let migrated = 0;
    let skipped = 0;
    const exists = db.prepare('SELECT 1 FROM settings_targets WHERE id = ?');
    for (const record of records) {
      if (exists.get(record.id)) {
        skipped += 1;
        continue;
      }
      const business = typeof record.businessId === 'string' ? record.businessId : '';
      upsertTarget(db, record, business);
      migrated += 1;
    }
    return { migrated, skipped };
  }).immediate();
}

register('settings-kv-get', (args, ctx) => getSetting(ctx.db(), requireKey(args)));

register('settings-kv-set', (args, ctx) => {
  const key = requireKey(args);
  setSetting(ctx.db(), key, requireText(args, 1, 'value'));
  return null;
});

register('settings-targets-list', (args, ctx) => listTargets(ctx.db(), requireText(args, 0, 'businessId')));

register('settings-target-upsert', (args, ctx) => {
  const record = targetRecord(parseJsonArgument(requireText(args, 0, 'data'), 'The website target'));
  return upsertTarget(ctx.db(), record, requireText(args, 1, 'businessId'));
});

register('settings-target-delete', (args, ctx) => {
  deleteTarget(ctx.db(), requireText(args, 0, 'id'));
  return null;
});

register('settings-migrate-targets', (args, ctx) =>
  migrateTargets(ctx.db(), parseJsonArgument(requireText(args, 0, 'data'), 'The targets to migrate')),
);

module.exports = { listTargets, migrateTargets };

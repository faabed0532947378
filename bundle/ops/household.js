'use strict';
// Household lists: grocery items, household items (upserted by id, with an
// essential flag and a minimum quantity), the essentials drawn from them,
// the health log keyed by day and the one exercise reminder. Records are
// stored whole, so members this file does not know are kept; updates and
// upserts merge the given members into the stored record.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg } = require('../lib/args');
const records = require('../lib/records');

const { now, withoutOwned, optionalText, optionalBool, optionalAmount, requiredName, countArg } = records;
const { registerWrite, registerRead } = records;

const OWNED = ['id', 'createdAt', 'updatedAt'];
const MAX_HEALTH_ENTRIES = 365;

// ---- grocery items ------------------------------------------------------------

function groceryRecord(data, base) {
  return {
    ...withoutOwned(data, OWNED),
    ...base,
    name: requiredName(data, 'name', 'grocery item'),
    quantity: optionalAmount(data, 'quantity', 'grocery item', 1),
    unit: optionalText(data, 'unit', 'grocery item'),
    checked: optionalBool(data, 'checked', 'grocery item'),
  };
}

function findGrocery(db, id) {
  const row = db.prepare('SELECT record FROM home_grocery WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown grocery item: ${id}`);
  return JSON.parse(row.record);
}

function listGroceries(db) {
  return db
    .prepare('SELECT record FROM home_grocery ORDER BY seq')
    .all()
    .map((r) => JSON.parse(r.record));
}

function createGrocery(db, data) {
  const at = now();
  const record = groceryRecord(data, { id: randomUUID(), createdAt: at, updatedAt: at });
  db.prepare('INSERT INTO home_grocery (id, record) VALUES (?, ?)').run(record.id, JSON.stringify(record));
  return record;
}

function updateGrocery(db, id, changes) {
  const old = findGrocery(db, id);
  const record = groceryRecord({ ...old, ...changes }, { id, createdAt: old.createdAt, updatedAt: now() });
  db.prepare('UPDATE home_grocery SET record = ? WHERE id = ?').run(JSON.stringify(record), id);
  return record;
}

function deleteGrocery(db, id) {
  findGrocery(db, id);
  db.prepare('DELETE FROM home_grocery WHERE id = ?').run(id);
  return null;
}

// ---- household items and essentials ------------------------------------------

function householdRecord(data, base) {
  return {
    ...withoutOwned(data, OWNED),
    ...base,
    name: requiredName(data, 'name', 'household item'),
    quantity: optionalAmount(data, 'quantity', 'household item', 0),
    unit: optionalText(data, 'unit', 'household item'),
    essential: optionalBool(data, 'essential', 'household item'),
    minQuantity: optionalAmount(data, 'minQuantity', 'household item', 0),
  };
}

function listHousehold(db, essentialOnly = false) {
  const where = essentialOnly ? 'WHERE essential = 1' : '';
  return db
    .prepare(`SELECT record FROM home_household ${where} ORDER BY seq`)
    .all()
    .map((r) => JSON.parse(r.record));
}

// An item with an id that is stored is merged into; any other is new, under
// the id it brings or a fresh one.
function upsertHousehold(db, data) {
  if (data.id !== undefined && data.id !== null && (typeof data.id !== 'string' || data.id === '')) {
    throw new OperationError('The household item id must be a text that is not empty');
  }
  const id = data.id || randomUUID();
  const row = db.prepare('SELECT record FROM home_household WHERE id = ?').get(id);
  const at = now();
  if (row) {
    const old = JSON.parse(row.record);
    const record = householdRecord({ ...old, ...data }, { id, createdAt: old.createdAt, updatedAt: at });
    db.prepare('UPDATE home_household SET essential = ?, record = ? WHERE id = ?').run(
      record.essential ? 1 : 0,
      JSON.stringify(record),
      id,
    );
    return record;
  }
  const record = householdRecord(data, { id, createdAt: at, updatedAt: at });
  db.prepare('INSERT INTO home_household (id, essential, record) VALUES (?, ?, ?)').run(
    id,
    record.essential ? 1 : 0,
    JSON.stringify(record),
  );
  return record;
}

function deleteHousehold(db, id) {
  const gone = db.prepare('DELETE FROM home_household WHERE id = ?').run(id);
  if (gone.changes === 0) throw new OperationError(`Unknown household item: ${id}`);
  return null;
}

function essentials(db) {
  return listHousehold(db, true).map((item) => ({ ...item, needsRestock: item.quantity < item.minQuantity }));
}

// ---- health log ---------------------------------------------------------------

// A calendar day written YYYY-MM-DD.
function requireDay(value) {
  if (typeof value !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(value)) {
    throw new OperationError('A health entry needs a date written YYYY-MM-DD');
  }
  const d = new Date(`${value}T00:00:00Z`);
  if (Number.isNaN(d.getTime()) || d.toISOString().slice(0, 10) !== value) {
    throw new OperationError(`Not a calendar date: ${value}`);
  }
  return value;
}

function listHealth(db, limitText) {
  const limit = countArg(limitText, 'health list limit');
  if (limit < 1 || limit > MAX_HEALTH_ENTRIES) {
    throw new OperationError(`The health list limit must be from 1 to ${MAX_HEALTH_ENTRIES}`);
  }
  return db
    .prepare('SELECT record FROM home_health ORDER BY date DESC LIMIT ?')
    .all(limit)
    .map((r) => JSON.parse(r.record));
}

function upsertHealth(db, data) {
  const date = requireDay(data.date);
  const row = db.prepare('SELECT record FROM home_health WHERE date = ?').get(date);
  const at = now();
  const old = row ? JSON.parse(row.record) : { createdAt: at };
  const record = { ...withoutOwned(old, OWNED), ...withoutOwned(data, OWNED), date, createdAt: old.createdAt, updatedAt: at };
  db.prepare('INSERT INTO home_health (date, record) VALUES (?, ?) ON CONFLICT (date) DO UPDATE SET record = excluded.record').run(
    date,
    JSON.stringify(record),
  );
  return record;
}

function deleteHealth(db, date) {
  const gone = db.prepare('DELETE FROM home_health WHERE date = ?').run(date);
  if (gone.changes === 0) throw new OperationError(`Unknown health entry: ${date}`);
  return null;
}

// ---- exercise reminder ----------------------------------------------------------

const REMINDER = 'exercise';
// Until it is set the reminder is off, with no time and no days.
const DEFAULT_REMINDER = { enabled: false, time: null, weekdays: [] };

function getReminder(db) {
  const row = db.prepare('SELECT record FROM home_reminders WHERE name = ?').get(REMINDER);
  return row ? JSON.parse(row.record) : { ...DEFAULT_REMINDER };
}

// weekdays: 0 (Sunday) to 6, each once, kept in order.
function reminderRecord(data) {
  const enabled = optionalBool(data, 'enabled', 'exercise reminder');
  const time = data.time === undefined || data.time === null ? null : data.time;
  if (time !== null && (typeof time !== 'string' || !/^([01]\d|2[0-3]):[0-5]\d$/.test(time))) {
    throw new OperationError('The exercise reminder time must be written HH:MM (00:00 to 23:59)');
  }
  const days = data.weekdays === undefined || data.weekdays === null ? [] : data.weekdays;
  if (!Array.isArray(days) || days.some((d) => !Number.isInteger(d) || d < 0 || d > 6)) {
    throw new OperationError('The exercise reminder weekdays must be a list of days 0 (Sunday) to 6');
  }
  if (enabled && time === null) throw new OperationError('An enabled exercise reminder needs a time of day');
  return { ...data, enabled, time, weekdays: [...new Set(days)].sort((a, b) => a - b) };
}

function setReminder(db, changes) {
  const record = { ...reminderRecord({ ...getReminder(db), ...withoutOwned(changes, ['updatedAt']) }), updatedAt: now() };
  db.prepare('INSERT INTO home_reminders (name, record) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET record = excluded.record').run(
    REMINDER,
    JSON.stringify(record),
  );
  return record;
}

// ---- operations ------------------------------------------------------------------

registerRead('home-essentials-list', (db) => essentials(db));
registerRead('home-grocery-list', (db) => listGroceries(db));
registerWrite('home-grocery-create', (db, args) => createGrocery(db, objectArg(args, 0, 'data', 'grocery item')));
registerWrite('home-grocery-update', (db, args) =>
  updateGrocery(db, requireText(args, 0, 'id'), objectArg(args, 1, 'data', 'grocery item')),
);
registerWrite('home-grocery-delete', (db, args) => deleteGrocery(db, requireText(args, 0, 'id')));
registerRead('home-household-list', (db) => listHousehold(db));
registerWrite('home-household-upsert', (db, args) => upsertHousehold(db, objectArg(args, 0, 'data', 'household item')));
registerWrite('home-household-delete', (db, args) => deleteHousehold(db, requireText(args, 0, 'id')));
registerRead('home-health-list', (db, args) => listHealth(db, requireText(args, 0, 'limit')));
registerWrite('home-health-upsert', (db, args) => upsertHealth(db, objectArg(args, 0, 'data', 'health entry')));
registerWrite('home-health-delete', (db, args) => deleteHealth(db, requireText(args, 0, 'date')));
registerRead('home-health-exercise-reminder-get', (db) => getReminder(db));
registerWrite('home-health-exercise-reminder-set', (db, args) =>
  setReminder(db, objectArg(args, 0, 'data', 'exercise reminder')),
);

module.exports = { MAX_HEALTH_ENTRIES, DEFAULT_REMINDER };

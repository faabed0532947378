'use strict';
// Product lifecycle events: named events with a time and free members, each
// with the state of its sync to elsewhere (pending, synced or failed).
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { objectArg } = require('../lib/args');
const { now, withoutOwned, optionalText, registerWrite, registerRead } = require('../lib/records');

const SYNC_STATES = new Set(['pending', 'synced', 'failed']);
const OWNED = ['id', 'syncStatus', 'syncedAt', 'syncError', 'createdAt', 'updatedAt'];

function fromRow(row) {
  return JSON.parse(row.record);
}

// A time member: a text that reads as a date, kept as ISO time.
function timeMember(record, key, what) {
  const text = optionalText(record, key, what).trim();
  if (text === '') return '';
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) throw new OperationError(`The ${what} ${key} is not a time: ${text}`);
  return new Date(ms).toISOString();
}

function recordEvent(db, row) {
  const event = optionalText(row, 'event', 'lifecycle event').trim();
  if (event === '') throw new OperationError('A lifecycle event needs an event name');
  const at = now();
  const record = {
    ...withoutOwned(row, OWNED),
    id: randomUUID(),
    event,
    at: timeMember(row, 'at', 'lifecycle event') || at,
    syncStatus: 'pending',
    syncedAt: null,
    syncError: null,
    createdAt: at,
    updatedAt: at,
  };
  db.prepare('INSERT INTO product_lifecycle_events (id, event, at, sync_status, record) VALUES (?, ?, ?, ?, ?)').run(
    record.id,
    record.event,
    record.at,
    record.syncStatus,
    JSON.stringify(record),
  );
  return record;
}

function listEvents(db, filter) {
  const clauses = [];
  const values = [];
  const event = optionalText(filter, 'event', 'lifecycle filter');
  if (event !== '') {
    clauses.push('event = ?');
    values.push(event);
  }
  const since = timeMember(filter, 'since', 'lifecycle filter');
  if (since !== '') {
    clauses.push('at >= ?');
    values.push(since);
  }
  const sync = optionalText(filter, 'syncStatus', 'lifecycle filter');
  if (sync !== '') {
    if (!SYNC_STATES.has(sync)) throw new OperationError(`Unknown sync status: ${sync} (use pending, synced or failed)`);
    clauses.push('sync_status = ?');
    values.push(sync);
  }
  const where = clauses.length ? `WHERE ${clauses.join(' AND ')}` : '';
  return db.prepare(`SELECT record FROM product_lifecycle_events ${where} ORDER BY at, seq`).all(...values).map(fromRow);
}

function syncStatus(db, row) {
  const id = optionalText(row, 'id', 'sync status');
  if (id === '') throw new OperationError('A sync status needs the event id');
  const status = optionalText(row, 'syncStatus', 'sync status');
  if (!SYNC_STATES.has(status)) throw new OperationError('The syncStatus must be pending, synced or failed');
  const error = optionalText(row, 'error', 'sync status');
  const found = db.prepare('SELECT record FROM product_lifecycle_events WHERE id = ?').get(id);
  if (!found) throw new OperationError(`Unknown lifecycle event: ${id}`);
  const at = now();
  const record = {
    ...fromRow(found),
    syncStatus: status,
    syncedAt: status === 'synced' ? at : null,
    syncError: status === 'failed' ? error || null : null,
    updatedAt: at,
  };
  db.prepare('UPDATE product_lifecycle_events SET sync_status = ?, record = ? WHERE id = ?').run(status, JSON.stringify(record), id);
  return record;
}

registerWrite('product-lifecycle-event-record', (db, args) => recordEvent(db, objectArg(args, 0, 'rowJson', 'lifecycle event')));
registerRead('product-lifecycle-events-list', (db, args) => listEvents(db, objectArg(args, 0, 'filterJson', 'lifecycle filter')));
registerWrite('product-lifecycle-event-sync-status', (db, args) =>
  syncStatus(db, objectArg(args, 0, 'rowJson', 'sync status')),
);

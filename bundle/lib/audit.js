'use strict';
// The audit log of the operations that changed the store. Only the operation's
// name, time and outcome are kept: arguments may carry secrets. Reads and the
// log's own operations are not recorded (a retrieval query only refreshes
// what it keeps for the next one), and operations that never opened the
// store are left out so they need not open it for this.
const { diag } = require('./stdio');

const NOT_RECORDED = /^(get|list)-|-(get|list|read|status|snapshot|summary|query)$|^audit-|^startup-batch$/;

// Prepared once per store, for a process that runs many operations.
const inserts = new WeakMap();

function recordOutcome(name, ctx, envelope) {
  if (NOT_RECORDED.test(name) || !ctx || typeof ctx.isOpen !== 'function' || !ctx.isOpen()) {
    return envelope;
  }
  try {
    const db = ctx.db();
    let insert = inserts.get(db);
    if (!insert) {
      insert = db.prepare('INSERT INTO audit_log (at, operation, success, error) VALUES (?, ?, ?, ?)');
      inserts.set(db, insert);
    }
    insert.run(new Date().toISOString(), name, envelope.success ? 1 : 0, envelope.success ? null : envelope.error);
  } catch (err) {
    // The operation's own outcome stands; a log that cannot be written is reported here.
    diag(`audit log: could not record ${name}: ${err && err.message ? err.message : err}`);
  }
  return envelope;
}

function readEntries(db, limit) {
  return db
    .prepare('SELECT seq, at, operation, success, error FROM audit_log ORDER BY seq DESC LIMIT ?')
    .all(limit)
    .map((row) => ({
      id: row.seq,
      timestamp: row.at,
      operation: row.operation,
      success: row.success === 1,
      error: row.error,
    }));
}

function clearEntries(db) {
  return db.prepare('DELETE FROM audit_log').run().changes;
}

module.exports = { recordOutcome, readEntries, clearEntries, NOT_RECORDED };

'use strict';
// The audit log: one row per operation that changed the store. Arguments are
// not kept, as they may carry secrets.
module.exports = {
  name: 'audit log',
  up(db) {
    db.exec(`
      CREATE TABLE audit_log (
        seq       INTEGER PRIMARY KEY,
        at        TEXT NOT NULL,
        operation TEXT NOT NULL,
        success   INTEGER NOT NULL,
        error     TEXT
      );
    `);
  },
};

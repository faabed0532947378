'use strict';
// Business tasks (per business id; the empty id holds those of no business)
// and personal tasks. Each row keeps the whole record as JSON, so members the
// program does not know survive; the other columns copy what lookups need.
module.exports = {
  name: 'tasks',
  up(db) {
    db.exec(`
      CREATE TABLE tasks (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        kind        TEXT NOT NULL CHECK (kind IN ('business', 'personal')),
        business_id TEXT NOT NULL DEFAULT '',
        record      TEXT NOT NULL
      );
      CREATE INDEX tasks_by_business ON tasks (kind, business_id, seq);
    `);
  },
};

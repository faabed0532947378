'use strict';
// Settings texts by key, and website targets kept per business ('' for none).
module.exports = {
  name: 'settings store',
  up(db) {
    db.exec(`
      CREATE TABLE settings_kv (
        key        TEXT PRIMARY KEY,
        value      TEXT NOT NULL,
        updated_at TEXT NOT NULL
      );
      CREATE TABLE settings_targets (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL,
        record      TEXT NOT NULL,
        updated_at  TEXT NOT NULL
      );
      CREATE INDEX settings_targets_by_business ON settings_targets(business_id, seq);
    `);
  },
};

'use strict';
// Product lifecycle events with their sync state, and monetization goals per
// business. Each row keeps the whole record as JSON beside the columns that
// lookups need.
module.exports = {
  name: 'lifecycle-and-goals',
  up(db) {
    db.exec(`
      CREATE TABLE product_lifecycle_events (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        event       TEXT NOT NULL,
        at          TEXT NOT NULL,
        sync_status TEXT NOT NULL,
        record      TEXT NOT NULL
      );
      CREATE INDEX product_lifecycle_events_at ON product_lifecycle_events (at);
      CREATE TABLE monetization_goals (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL,
        record      TEXT NOT NULL
      );
      CREATE INDEX monetization_goals_business ON monetization_goals (business_id);
    `);
  },
};

'use strict';
// Saved Team connections and which one is active.
module.exports = {
  name: 'team store',
  up(db) {
    db.exec(`
      CREATE TABLE team_connections (
        seq        INTEGER PRIMARY KEY,
        team_id    TEXT NOT NULL UNIQUE,
        connection TEXT NOT NULL,
        added_at   TEXT NOT NULL
      );
      CREATE TABLE team_store_state (
        name  TEXT PRIMARY KEY,
        value TEXT
      );
    `);
  },
};

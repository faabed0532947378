'use strict';
// Household lists: grocery items, household items (with the essential flag
// and minimum quantity), the health log keyed by day and the exercise
// reminder, one row of the settings-like reminder table.
module.exports = {
  name: 'household',
  up(db) {
    db.exec(`
      CREATE TABLE home_grocery (
        seq    INTEGER PRIMARY KEY,
        id     TEXT NOT NULL UNIQUE,
        record TEXT NOT NULL
      );
      CREATE TABLE home_household (
        seq       INTEGER PRIMARY KEY,
        id        TEXT NOT NULL UNIQUE,
        essential INTEGER NOT NULL DEFAULT 0,
        record    TEXT NOT NULL
      );
      CREATE TABLE home_health (
        date   TEXT PRIMARY KEY,
        record TEXT NOT NULL
      );
      CREATE TABLE home_reminders (
        name   TEXT PRIMARY KEY,
        record TEXT NOT NULL
      );
    `);
  },
};

'use strict';
// Savings goals and monthly budgets, amounts in integer cents. `demo` marks
// the rows the demonstration reseed adds, the only ones clearing it removes.
module.exports = {
  name: 'personal-finance',
  up(db) {
    db.exec(`
      CREATE TABLE pf_goals (
        id             TEXT PRIMARY KEY,
        name           TEXT NOT NULL,
        target_amount  INTEGER NOT NULL,
        saved_amount   INTEGER NOT NULL,
        due_date       TEXT,
        demo           INTEGER NOT NULL DEFAULT 0,
        created_at     TEXT NOT NULL
      );
      CREATE TABLE pf_budgets (
        id             TEXT PRIMARY KEY,
        category       TEXT NOT NULL,
        monthly_limit  INTEGER NOT NULL,
        demo           INTEGER NOT NULL DEFAULT 0,
        created_at     TEXT NOT NULL
      );
    `);
  },
};

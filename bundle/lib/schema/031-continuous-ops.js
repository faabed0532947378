'use strict';
// The continuous-operations supervisor: its settings, the owner's objectives
// and the work items agents carry out for them.
module.exports = {
  name: 'continuous operations',
  up(db) {
    db.exec(`
      CREATE TABLE co_settings (
        id              INTEGER PRIMARY KEY CHECK (id = 1),
        mode            TEXT NOT NULL,
        enabled         INTEGER NOT NULL,
        max_concurrency INTEGER NOT NULL
      );
      INSERT INTO co_settings (id, mode, enabled, max_concurrency) VALUES (1, 'observe', 0, 1);
      CREATE TABLE co_objectives (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL,
        title       TEXT NOT NULL,
        description TEXT NOT NULL,
        status      TEXT NOT NULL,
        created_at  INTEGER NOT NULL,
        updated_at  INTEGER NOT NULL
      );
      CREATE TABLE co_work_items (
        seq                     INTEGER PRIMARY KEY,
        id                      TEXT NOT NULL UNIQUE,
        objective_id            TEXT,
        business_id             TEXT NOT NULL,
        title                   TEXT NOT NULL,
        details                 TEXT NOT NULL,
        action_class            TEXT NOT NULL,
        state                   TEXT NOT NULL,
        assigned_agent_name     TEXT,
        collaborator_agent_name TEXT,
        approved_at             INTEGER,
        owner_response          TEXT,
        feedback                TEXT,
        reason                  TEXT,
        progress                TEXT,
        created_at              INTEGER NOT NULL,
        updated_at              INTEGER NOT NULL,
        done_at                 INTEGER
      );
      CREATE INDEX co_work_items_by_state ON co_work_items(state, seq);
    `);
  },
};

'use strict';
// The agent roster and each agent's dispatch history.
module.exports = {
  name: 'agent roster',
  up(db) {
    db.exec(`
      CREATE TABLE agents (
        seq                    INTEGER PRIMARY KEY,
        id                     TEXT NOT NULL UNIQUE,
        name                   TEXT NOT NULL,
        title                  TEXT,
        model                  TEXT NOT NULL,
        provider               TEXT,
        persona                TEXT NOT NULL,
        role                   TEXT,
        allowed_tools          TEXT,
        avatar_url             TEXT,
        gender                 TEXT,
        voice                  TEXT,
        preset                 INTEGER,
        reference_files        TEXT,
        heygen_avatar_id       TEXT,
        heygen_avatar_variants TEXT,
        heygen_voice_id        TEXT,
        created_at             TEXT NOT NULL
      );
      CREATE TABLE agent_dispatches (
        seq        INTEGER PRIMARY KEY,
        id         TEXT NOT NULL UNIQUE,
        agent_id   TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
        task       TEXT NOT NULL,
        result     TEXT NOT NULL,
        created_at TEXT NOT NULL
      );
      CREATE INDEX agent_dispatches_by_agent ON agent_dispatches(agent_id, seq);
    `);
  },
};

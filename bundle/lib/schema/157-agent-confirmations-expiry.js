'use strict';
// Waiting actions that end: each belongs to the run that asked (held as
// "asking" until that run has answered), to one start of the program, and
// waits until a time; an action that stopped waiting without a decision is
// "ended", with the reason. The words a person is shown go with it.
module.exports = {
  name: 'agent confirmations expiry',
  up(db) {
    db.exec(`
      CREATE TABLE agent_confirmations_new (
        seq               INTEGER PRIMARY KEY,
        nonce             TEXT NOT NULL UNIQUE,
        tool_name         TEXT NOT NULL,
        params            TEXT NOT NULL,
        reason            TEXT NOT NULL,
        business_id       TEXT NOT NULL,
        working_directory TEXT NOT NULL,
        project_id        TEXT NOT NULL,
        topic_id          TEXT NOT NULL,
        state             TEXT NOT NULL CHECK (state IN ('asking', 'waiting', 'approved', 'declined', 'ended')),
        run_id            TEXT NOT NULL DEFAULT '',
        core_run          TEXT NOT NULL DEFAULT '',
        expires_at_ms     INTEGER NOT NULL DEFAULT 0,
        ended_because     TEXT,
        shown             TEXT NOT NULL DEFAULT '{}',
        created_at        TEXT NOT NULL,
        decided_at        TEXT
      );
      INSERT INTO agent_confirmations_new (nonce, tool_name, params, reason, business_id, working_directory, project_id,
          topic_id, state, ended_because, created_at, decided_at)
        SELECT nonce, tool_name, params, reason, business_id, working_directory, project_id, topic_id,
               CASE state WHEN 'waiting' THEN 'ended' ELSE state END,
               CASE state WHEN 'waiting' THEN 'restart' ELSE NULL END,
               created_at, decided_at
          FROM agent_confirmations ORDER BY created_at;
      DROP TABLE agent_confirmations;
      ALTER TABLE agent_confirmations_new RENAME TO agent_confirmations;
      CREATE INDEX agent_confirmations_by_topic ON agent_confirmations (project_id, topic_id, state);
      CREATE INDEX agent_confirmations_by_run ON agent_confirmations (run_id, state);
    `);
  },
};

'use strict';
// Actions an agent asked for that wait for the person's approval, under the
// nonce the approval must name. A nonce is decided once: approved or declined.
module.exports = {
  name: 'agent confirmations',
  up(db) {
    db.exec(`
      CREATE TABLE agent_confirmations (
        nonce             TEXT PRIMARY KEY,
        tool_name         TEXT NOT NULL,
        params            TEXT NOT NULL,
        reason            TEXT NOT NULL,
        business_id       TEXT NOT NULL,
        working_directory TEXT NOT NULL,
        project_id        TEXT NOT NULL,
        topic_id          TEXT NOT NULL,
        state             TEXT NOT NULL CHECK (state IN ('waiting', 'approved', 'declined')),
        created_at        TEXT NOT NULL,
        decided_at        TEXT
      );
    `);
  },
};

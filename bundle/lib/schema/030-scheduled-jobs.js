'use strict';
// Scheduled jobs: what runs, on which schedule, and how its last run went.
module.exports = {
  name: 'scheduled jobs',
  up(db) {
    db.exec(`
      CREATE TABLE scheduled_jobs (
        seq            INTEGER PRIMARY KEY,
        id             TEXT NOT NULL UNIQUE,
        name           TEXT NOT NULL,
        description    TEXT,
        enabled        INTEGER NOT NULL DEFAULT 1,
        schedule_text  TEXT NOT NULL,
        action_kind    TEXT NOT NULL,
        action_content TEXT NOT NULL,
        next_run_ms    INTEGER,
        running_at_ms  INTEGER,
        last_status    TEXT,
        business_id    TEXT NOT NULL DEFAULT '',
        visibility     TEXT NOT NULL DEFAULT 'always',
        created_at     TEXT NOT NULL
      );
    `);
  },
};

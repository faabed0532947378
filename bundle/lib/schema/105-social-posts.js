'use strict';
// Social posts per business, with the remote id a sent post got and the
// sentence of a failed send; community runs by their job id, so a run is
// posted once however often it is asked; and the announcements sent.
// `sending_since` marks a send in progress, so two sends of one post do not
// both publish it.
module.exports = {
  name: 'social-posts',
  up(db) {
    db.exec(`
      CREATE TABLE social_posts (
        seq           INTEGER PRIMARY KEY,
        id            TEXT NOT NULL UNIQUE,
        business_id   TEXT NOT NULL,
        network       TEXT NOT NULL,
        text          TEXT NOT NULL,
        target        TEXT NOT NULL DEFAULT '',
        scheduled_at  TEXT,
        status        TEXT NOT NULL CHECK (status IN ('draft', 'scheduled', 'sent', 'failed', 'cancelled')),
        remote_id     TEXT,
        error         TEXT,
        sending_since TEXT,
        created_at    TEXT NOT NULL,
        updated_at    TEXT NOT NULL,
        sent_at       TEXT
      );
      CREATE INDEX social_posts_business ON social_posts (business_id, status);
      CREATE TABLE community_runs (
        job_id      TEXT PRIMARY KEY,
        business_id TEXT NOT NULL,
        state       TEXT NOT NULL CHECK (state IN ('running', 'done', 'failed')),
        result      TEXT,
        created_at  TEXT NOT NULL,
        finished_at TEXT
      );
      CREATE TABLE community_announcements (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL,
        message     TEXT NOT NULL,
        ok          INTEGER NOT NULL,
        results     TEXT NOT NULL,
        created_at  TEXT NOT NULL
      );
    `);
  },
};

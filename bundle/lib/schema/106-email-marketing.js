'use strict';
// E-mail campaigns made at the marketing service, every send with the
// service's id and outcome, and each contact-list sync.
module.exports = {
  name: 'email-marketing',
  up(db) {
    db.exec(`
      CREATE TABLE marketing_campaigns (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        remote_id   TEXT NOT NULL,
        name        TEXT NOT NULL,
        subject     TEXT NOT NULL,
        status      TEXT NOT NULL,
        record      TEXT NOT NULL,
        created_at  TEXT NOT NULL,
        updated_at  TEXT NOT NULL
      );
      CREATE TABLE marketing_sends (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        kind        TEXT NOT NULL,
        campaign_id TEXT,
        remote_id   TEXT,
        recipients  TEXT NOT NULL,
        ok          INTEGER NOT NULL,
        outcome     TEXT NOT NULL,
        created_at  TEXT NOT NULL
      );
      CREATE TABLE marketing_list_syncs (
        seq         INTEGER PRIMARY KEY,
        business_id TEXT NOT NULL,
        list_name   TEXT NOT NULL,
        list_id     TEXT NOT NULL,
        contacts    INTEGER NOT NULL,
        skipped     INTEGER NOT NULL,
        synced_at   TEXT NOT NULL
      );
      CREATE INDEX marketing_list_syncs_name ON marketing_list_syncs (business_id, list_name);
    `);
  },
};

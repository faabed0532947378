'use strict';
// The CRM: its businesses, and per business the contacts, the activities
// recorded against them and the deals. Each row keeps the whole record as
// JSON, so members the program does not know survive; the other columns are
// copies of members that lookups need. `demo` marks demonstration records,
// the only ones that clearing and reseeding touch.
module.exports = {
  name: 'crm',
  up(db) {
    db.exec(`
      CREATE TABLE crm_businesses (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        is_personal INTEGER NOT NULL DEFAULT 0,
        record      TEXT NOT NULL
      );
      CREATE TABLE crm_contacts (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL REFERENCES crm_businesses(id) ON DELETE CASCADE,
        email_key   TEXT NOT NULL,
        search_text TEXT NOT NULL,
        demo        INTEGER NOT NULL DEFAULT 0,
        record      TEXT NOT NULL
      );
      CREATE INDEX crm_contacts_business ON crm_contacts (business_id, email_key);
      CREATE TABLE crm_activities (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL REFERENCES crm_businesses(id) ON DELETE CASCADE,
        contact_id  TEXT NOT NULL REFERENCES crm_contacts(id) ON DELETE CASCADE,
        follow_up   TEXT,
        done        INTEGER NOT NULL DEFAULT 0,
        demo        INTEGER NOT NULL DEFAULT 0,
        record      TEXT NOT NULL
      );
      CREATE INDEX crm_activities_business ON crm_activities (business_id, contact_id);
      CREATE TABLE crm_deals (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL REFERENCES crm_businesses(id) ON DELETE CASCADE,
        contact_id  TEXT NOT NULL DEFAULT '',
        stage       TEXT NOT NULL,
        value       REAL NOT NULL DEFAULT 0,
        updated_at  TEXT NOT NULL,
        demo        INTEGER NOT NULL DEFAULT 0,
        record      TEXT NOT NULL
      );
      CREATE INDEX crm_deals_business ON crm_deals (business_id, contact_id);
    `);
  },
};

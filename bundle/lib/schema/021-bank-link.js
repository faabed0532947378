'use strict';
// Linked bank items, their accounts and the transactions synced from them.
// An item's access token is never kept here: it lives in the credential
// store. `cursor` is the provider's sync cursor after the last saved page.
module.exports = {
  name: 'bank-link',
  up(db) {
    db.exec(`
      CREATE TABLE bank_items (
        id                TEXT PRIMARY KEY,
        business_id       TEXT NOT NULL,
        institution_id    TEXT NOT NULL,
        institution_name  TEXT NOT NULL,
        cursor            TEXT NOT NULL DEFAULT '',
        last_sync_at      TEXT,
        created_at        TEXT NOT NULL
      );
      CREATE TABLE bank_accounts (
        id           TEXT PRIMARY KEY,
        item_id      TEXT NOT NULL REFERENCES bank_items(id) ON DELETE CASCADE,
        business_id  TEXT NOT NULL,
        name         TEXT NOT NULL,
        mask         TEXT NOT NULL,
        type         TEXT NOT NULL,
        subtype      TEXT NOT NULL,
        visible      INTEGER NOT NULL DEFAULT 1,
        accounting   INTEGER NOT NULL DEFAULT 0
      );
      CREATE INDEX bank_accounts_item ON bank_accounts (item_id);
      CREATE TABLE bank_transactions (
        id          TEXT PRIMARY KEY,
        item_id     TEXT NOT NULL REFERENCES bank_items(id) ON DELETE CASCADE,
        account_id  TEXT NOT NULL,
        date        TEXT NOT NULL,
        name        TEXT NOT NULL,
        amount      INTEGER NOT NULL,
        category    TEXT NOT NULL,
        pending     INTEGER NOT NULL DEFAULT 0
      );
      CREATE INDEX bank_transactions_account ON bank_transactions (account_id, date);
    `);
  },
};

'use strict';
// The books: per business a chart of accounts, transactions, the journal
// entries they post (lines in integer cents), categorisation rules and
// dismissed suggestions, and invoices. `demo` marks the demonstration set,
// the only rows that reseeding and clearing the demo touch.
module.exports = {
  name: 'bookkeeping',
  up(db) {
    db.exec(`
      CREATE TABLE acc_accounts (
        id             TEXT PRIMARY KEY,
        business_id    TEXT NOT NULL,
        code           TEXT NOT NULL,
        name           TEXT NOT NULL,
        type           TEXT NOT NULL,
        role           TEXT,
        schedule_line  TEXT,
        active         INTEGER NOT NULL DEFAULT 1,
        created_at     TEXT NOT NULL,
        UNIQUE (business_id, code)
      );
      CREATE TABLE acc_entries (
        id           TEXT PRIMARY KEY,
        business_id  TEXT NOT NULL,
        date         TEXT NOT NULL,
        memo         TEXT NOT NULL,
        source_type  TEXT NOT NULL,
        source_id    TEXT NOT NULL,
        created_at   TEXT NOT NULL
      );
      CREATE INDEX acc_entries_source ON acc_entries (source_type, source_id);
      CREATE INDEX acc_entries_business ON acc_entries (business_id, date);
      CREATE TABLE acc_lines (
        seq         INTEGER PRIMARY KEY,
        entry_id    TEXT NOT NULL REFERENCES acc_entries(id) ON DELETE CASCADE,
        account_id  TEXT NOT NULL REFERENCES acc_accounts(id),
        debit       INTEGER NOT NULL DEFAULT 0,
        credit      INTEGER NOT NULL DEFAULT 0
      );
      CREATE INDEX acc_lines_entry ON acc_lines (entry_id);
      CREATE INDEX acc_lines_account ON acc_lines (account_id);
      CREATE TABLE acc_transactions (
        id                   TEXT PRIMARY KEY,
        business_id          TEXT NOT NULL,
        date                 TEXT NOT NULL,
        description          TEXT NOT NULL,
        amount               INTEGER NOT NULL,
        category_account_id  TEXT,
        account_id           TEXT NOT NULL,
        merchant_key         TEXT NOT NULL,
        external_id          TEXT,
        demo                 INTEGER NOT NULL DEFAULT 0,
        created_at           TEXT NOT NULL,
        updated_at           TEXT NOT NULL,
        UNIQUE (business_id, external_id)
      );
      CREATE INDEX acc_transactions_business ON acc_transactions (business_id, date);
      CREATE TABLE acc_rules (
        seq                  INTEGER PRIMARY KEY,
        id                   TEXT NOT NULL UNIQUE,
        business_id          TEXT NOT NULL,
        match_text           TEXT NOT NULL,
        category_account_id  TEXT NOT NULL,
        created_at           TEXT NOT NULL
      );
      CREATE TABLE acc_dismissed (
        business_id   TEXT NOT NULL,
        merchant_key  TEXT NOT NULL,
        PRIMARY KEY (business_id, merchant_key)
      );
      CREATE TABLE acc_invoices (
        id              TEXT PRIMARY KEY,
        business_id     TEXT NOT NULL,
        number          INTEGER NOT NULL,
        customer_name   TEXT NOT NULL,
        customer_email  TEXT NOT NULL,
        issue_date      TEXT NOT NULL,
        due_date        TEXT NOT NULL,
        status          TEXT NOT NULL,
        lines           TEXT NOT NULL,
        total           INTEGER NOT NULL,
        notes           TEXT NOT NULL,
        demo            INTEGER NOT NULL DEFAULT 0,
        created_at      TEXT NOT NULL,
        UNIQUE (business_id, number)
      );
    `);
  },
};

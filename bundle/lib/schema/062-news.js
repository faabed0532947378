'use strict';
// News items per scope key (the empty key is the default scope), one per URL
// within a scope. `sort_at` orders the lists (the item's publication time
// when it has one, else when it was first stored); `stored_at`, the last
// save, decides what pruning removes.
module.exports = {
  name: 'news',
  up(db) {
    db.exec(`
      CREATE TABLE news_items (
        seq       INTEGER PRIMARY KEY,
        id        TEXT NOT NULL UNIQUE,
        scope     TEXT NOT NULL,
        url       TEXT NOT NULL,
        category  TEXT NOT NULL,
        sort_at   TEXT NOT NULL,
        stored_at TEXT NOT NULL,
        record    TEXT NOT NULL,
        UNIQUE (scope, url)
      );
      CREATE INDEX news_by_scope ON news_items (scope, category, sort_at);
      CREATE INDEX news_by_age ON news_items (stored_at);
    `);
  },
};

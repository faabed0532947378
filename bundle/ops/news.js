'use strict';
// News items, kept per scope key (the empty key is the default scope) and
// matched by URL within a scope, so saving an item again updates it. Lists
// are newest first: by the item's publication time when it has a readable
// one, else by when it was first stored. Pruning removes what has not been
// saved for NEWS_RETENTION_DAYS. Also the default news topics of a chat
// project, made in the chat store.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg, parseJson } = require('../lib/args');
const { now, withoutOwned, optionalText, requiredName, countArg, registerWrite, registerRead } = require('../lib/records');
const chat = require('../lib/chat-store');

const NEWS_RETENTION_DAYS = 30;
const DAY_MS = 24 * 60 * 60 * 1000;
const OWNED = ['id', 'createdAt', 'updatedAt'];

function fromRows(rows) {
  return rows.map((r) => JSON.parse(r.record));
}

// The item's own time when it gives one that reads as a date.
function sortTime(data, fallback) {
  const t = typeof data.publishedAt === 'string' ? Date.parse(data.publishedAt) : NaN;
  return Number.isNaN(t) ? fallback : new Date(t).toISOString();
}

function upsertItem(db, data) {
  const scopeKey = optionalText(data, 'scopeKey', 'news item');
  const url = requiredName(data, 'url', 'news item');
  const item = {
    ...withoutOwned(data, OWNED),
    title: requiredName(data, 'title', 'news item'),
    url,
    category: requiredName(data, 'category', 'news item'),
    scopeKey,
  };
  const at = now();
  const row = db.prepare('SELECT id, record FROM news_items WHERE scope = ? AND url = ?').get(scopeKey, url);
  if (row) {
    const old = JSON.parse(row.record);
    const record = { ...old, ...item, id: row.id, createdAt: old.createdAt, updatedAt: at };
    db.prepare('UPDATE news_items SET category = ?, sort_at = ?, stored_at = ?, record = ? WHERE id = ?').run(
      record.category,
      sortTime(record, old.createdAt),
      at,
      JSON.stringify(record),
      row.id,
    );
    return record;
  }
  const record = { ...item, id: randomUUID(), createdAt: at, updatedAt: at };
  db.prepare(
    'INSERT INTO news_items (id, scope, url, category, sort_at, stored_at, record) VALUES (?, ?, ?, ?, ?, ?, ?)',
  ).run(record.id, scopeKey, url, record.category, sortTime(record, at), at, JSON.stringify(record));
  return record;
}

function listItems(db, category, limitText, scopeKey) {
  const limit = countArg(limitText, 'news list limit');
  const rows =
    category === null
      ? db
          .prepare('SELECT record FROM news_items WHERE scope = ? ORDER BY sort_at DESC, seq DESC LIMIT ?')
          .all(scopeKey, limit)
      : db
          .prepare(
            'SELECT record FROM news_items WHERE scope = ? AND category = ? ORDER BY sort_at DESC, seq DESC LIMIT ?',
          )
          .all(scopeKey, category, limit);
  return fromRows(rows);
}

// {category: number of items}, in the order of the categories' names.
function countItems(db, scopeKey) {
  const out = {};
  const rows = db
    .prepare('SELECT category, COUNT(*) AS n FROM news_items WHERE scope = ? GROUP BY category ORDER BY category')
    .all(scopeKey);
  for (const r of rows) out[r.category] = r.n;
  return out;
}

function pruneItems(db) {
  const cutoff = new Date(Date.now() - NEWS_RETENTION_DAYS * DAY_MS).toISOString();
  const old = db.prepare('SELECT id, scope, url FROM news_items WHERE stored_at < ? ORDER BY seq').all(cutoff);
  db.prepare('DELETE FROM news_items WHERE stored_at < ?').run(cutoff);
  return {
    removed: old.length,
    retentionDays: NEWS_RETENTION_DAYS,
    items: old.map((r) => ({ id: r.id, scopeKey: r.scope, url: r.url })),
  };
}

// Adds to the project the named topics it lacks (names compared without
// their blanks and case) and answers all its topics.
function ensureDefaultTopics(db, projectId, defaultsText) {
  const names = parseJson(defaultsText, 'default topic list');
  if (!Array.isArray(names) || names.some((n) => typeof n !== 'string' || n.trim() === '')) {
    throw new OperationError('The default topics must be a JSON array of topic names');
  }
  const key = (n) => n.trim().toLowerCase();
  const have = new Set(chat.listTopics(db, projectId).map((t) => key(t.name)));
  for (const name of names) {
    if (have.has(key(name))) continue;
    chat.createTopic(db, projectId, name.trim());
    have.add(key(name));
  }
  return chat.listTopics(db, projectId);
}

const scope = (args, index) => requireText(args, index, 'scopeKey');

registerRead('news-list', (db, args) =>
  listItems(db, requireText(args, 0, 'category'), requireText(args, 1, 'limit'), scope(args, 2)),
);
registerRead('news-list-all', (db, args) => listItems(db, null, requireText(args, 0, 'limit'), scope(args, 1)));
registerRead('news-counts', (db, args) => countItems(db, scope(args, 0)));
registerWrite('news-upsert', (db, args) => upsertItem(db, objectArg(args, 0, 'data', 'news item')));
registerWrite('news-prune', (db) => pruneItems(db));
registerWrite('ensure-default-topics', (db, args) =>
  ensureDefaultTopics(db, requireText(args, 0, 'projectId'), requireText(args, 1, 'defaultsJson')),
);

module.exports = { NEWS_RETENTION_DAYS };

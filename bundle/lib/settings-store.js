'use strict';
// The backend-held settings: texts by key in the store. Their operations are
// registered by ops/settings-kv; a streamed message reads one from here
// without loading the operations' modules.

// Prepared once per store: some callers read a setting on every query.
const reads = new WeakMap();

function getSetting(db, key) {
  let read = reads.get(db);
  if (!read) {
    read = db.prepare('SELECT value FROM settings_kv WHERE key = ?');
    reads.set(db, read);
  }
  const row = read.get(key);
  return row ? row.value : null;
}

function setSetting(db, key, value) {
  db.prepare(
    `INSERT INTO settings_kv (key, value, updated_at) VALUES (?, ?, ?)
     ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at`,
  ).run(key, value, new Date().toISOString());
}

module.exports = { getSetting, setSetting };

'use strict';
// Schema steps, applied in order. The database's user_version says how many
// have run; a new step goes at the end and never changes an earlier one.
const migrations = [
  {
    version: 1,
    name: 'chat store',
    up(db) {
      db.exec(`
        CREATE TABLE chat_projects (
          seq        INTEGER PRIMARY KEY,
          id         TEXT NOT NULL UNIQUE,
          name       TEXT NOT NULL,
          created_at TEXT NOT NULL
        );
        CREATE TABLE chat_topics (
          seq        INTEGER PRIMARY KEY,
          id         TEXT NOT NULL UNIQUE,
          project_id TEXT NOT NULL REFERENCES chat_projects(id) ON DELETE CASCADE,
          name       TEXT NOT NULL,
          created_at TEXT NOT NULL
        );
        CREATE INDEX chat_topics_by_project ON chat_topics(project_id, seq);
        CREATE TABLE chat_messages (
          seq        INTEGER PRIMARY KEY,
          id         TEXT NOT NULL UNIQUE,
          topic_id   TEXT NOT NULL REFERENCES chat_topics(id) ON DELETE CASCADE,
          role       TEXT NOT NULL,
          content    TEXT NOT NULL,
          created_at TEXT NOT NULL
        );
        CREATE INDEX chat_messages_by_topic ON chat_messages(topic_id, seq);
      `);
    },
  },
];

migrations.forEach((m, i) => {
  if (m.version !== i + 1) throw new Error(`Migration ${m.name} is out of order`);
});

module.exports = { migrations, latestVersion: migrations.length };

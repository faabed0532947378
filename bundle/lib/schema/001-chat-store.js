'use strict';
// The chat store: projects, their topics and the topics' messages.
module.exports = {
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
};

'use strict';
// The chat store: projects, their topics and each topic's messages. The
// operations on it are registered by ops/chat; a streamed message reads a
// topic's history from here without loading the operations' modules.
const { OperationError } = require('./envelope');

function now() {
  return new Date().toISOString();
}

function projectRecord(row) {
  return { id: row.id, name: row.name, createdAt: row.created_at };
}

function topicRecord(row) {
  return { id: row.id, projectId: row.project_id, name: row.name, createdAt: row.created_at };
}

function requireProject(db, projectId) {
  const row = db.prepare('SELECT id FROM chat_projects WHERE id = ?').get(projectId);
  if (!row) throw new OperationError(`Unknown project: ${projectId}`);
}

function listProjects(db) {
  return db
    .prepare('SELECT id, name, created_at FROM chat_projects ORDER BY seq')
    .all()
    .map(projectRecord);
}

function createProject(db, name) {
  const row = { id: require('node:crypto').randomUUID(), name, created_at: now() };
  db.prepare('INSERT INTO chat_projects (id, name, created_at) VALUES (@id, @name, @created_at)').run(row);
  return projectRecord(row);
}

function listTopics(db, projectId) {
  // One read transaction, so a project is never reported unknown and then listed.
  return db.transaction(() => {
    requireProject(db, projectId);
    return db
      .prepare('SELECT id, project_id, name, created_at FROM chat_topics WHERE project_id = ? ORDER BY seq')
      .all(projectId)
      .map(topicRecord);
  })();
}

function createTopic(db, projectId, name) {
  // IMMEDIATE: a read that turns into a write inside a WAL transaction would
  // fail at once on a busy file instead of waiting.
  return db.transaction(() => {
    requireProject(db, projectId);
    const row = { id: require('node:crypto').randomUUID(), project_id: projectId, name, created_at: now() };
    db.prepare(
      'INSERT INTO chat_topics (id, project_id, name, created_at) VALUES (@id, @project_id, @name, @created_at)',
    ).run(row);
    return topicRecord(row);
  }).immediate();
}

function appendMessage(db, projectId, topicId, role, content) {
  return db.transaction(() => {
    requireProject(db, projectId);
    const topic = db.prepare('SELECT id FROM chat_topics WHERE id = ? AND project_id = ?').get(topicId, projectId);
    if (!topic) throw new OperationError(`Unknown topic: ${topicId}`);
    const row = { id: require('node:crypto').randomUUID(), topic_id: topicId, role, content, created_at: now() };
    db.prepare(
      'INSERT INTO chat_messages (id, topic_id, role, content, created_at) VALUES (@id, @topic_id, @role, @content, @created_at)',
    ).run(row);
    // The content is not echoed: it may be a long staged text the caller already has.
    return { id: row.id, projectId, topicId, role, createdAt: row.created_at };
  }).immediate();
}

// The assistant's own conversation, where background work such as the
// heartbeat talks to the agent: project "default" with its topic "general",
// made on first use and kept like any other.
const OWN_PROJECT_ID = 'default';
const OWN_TOPIC_ID = 'general';

function ensureOwnConversation(db) {
  db.transaction(() => {
    const at = now();
    db.prepare('INSERT OR IGNORE INTO chat_projects (id, name, created_at) VALUES (?, ?, ?)').run(OWN_PROJECT_ID, 'Default', at);
    db.prepare('INSERT OR IGNORE INTO chat_topics (id, project_id, name, created_at) VALUES (?, ?, ?, ?)').run(
      OWN_TOPIC_ID,
      OWN_PROJECT_ID,
      'General',
      at,
    );
  }).immediate();
}

function isOwnConversation(projectId, topicId) {
  return projectId === OWN_PROJECT_ID && topicId === OWN_TOPIC_ID;
}

// For readers of a topic's history.
function listMessages(db, projectId, topicId) {
  return db
    .prepare(
      `SELECT m.id, m.topic_id, m.role, m.content, m.created_at
         FROM chat_messages m JOIN chat_topics t ON t.id = m.topic_id
        WHERE t.project_id = ? AND m.topic_id = ?
        ORDER BY m.seq`,
    )
    .all(projectId, topicId)
    .map((row) => ({
      id: row.id,
      projectId,
      topicId: row.topic_id,
      role: row.role,
      content: row.content,
      createdAt: row.created_at,
    }));
}

// Up to `limit` of the topic's messages, {seq, role, content}, newest first:
// the newest of all, or of those before the message `beforeSeq`.
function listNewestMessages(db, topicId, limit, beforeSeq) {
  if (beforeSeq === undefined) {
    return db.prepare('SELECT seq, role, content FROM chat_messages WHERE topic_id = ? ORDER BY seq DESC LIMIT ?').all(topicId, limit);
  }
  return db
    .prepare('SELECT seq, role, content FROM chat_messages WHERE topic_id = ? AND seq < ? ORDER BY seq DESC LIMIT ?')
    .all(topicId, beforeSeq, limit);
}

module.exports = {
  listProjects,
  createProject,
  listTopics,
  createTopic,
  appendMessage,
  listMessages,
  listNewestMessages,
  ensureOwnConversation,
  isOwnConversation,
};

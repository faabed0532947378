'use strict';
// A topic's conversation as the model sees it, kept in the chat store's
// message table: one row per user or assistant message, in order.
const { OperationError } = require('../envelope');
const chat = require('../../ops/chat');

function requireTopic(db, projectId, topicId) {
  const topic = db.prepare('SELECT id FROM chat_topics WHERE id = ? AND project_id = ?').get(topicId, projectId);
  if (topic) return;
  const project = db.prepare('SELECT id FROM chat_projects WHERE id = ?').get(projectId);
  if (!project) throw new OperationError(`Unknown project: ${projectId}`);
  throw new OperationError(`Unknown topic: ${topicId}`);
}

// Every stored message of the topic, {role, content}, oldest first.
function readHistory(db, projectId, topicId) {
  requireTopic(db, projectId, topicId);
  return chat.listMessages(db, projectId, topicId).map((m) => ({ role: m.role, content: m.content }));
}

// The messages a model is sent: user and assistant turns only, neighbours of
// the same role joined (a turn whose answer failed leaves two user messages in
// a row, which some providers refuse).
function forModel(messages) {
  const out = [];
  for (const m of messages) {
    if (m.role !== 'user' && m.role !== 'assistant') continue;
    const last = out[out.length - 1];
    if (last && last.role === m.role && !last.images && !m.images) {
      last.content = `${last.content}\n\n${m.content}`;
    } else {
      out.push({ ...m });
    }
  }
  return out;
}

// Appends a finished turn's messages all at once, so a turn is kept whole or
// not at all.
function appendTurn(db, projectId, topicId, messages) {
  db.transaction(() => {
    for (const m of messages) chat.appendMessage(db, projectId, topicId, m.role, m.content);
  }).immediate();
}

module.exports = { requireTopic, readHistory, forModel, appendTurn };

'use strict';
// Conversations with the agent: plain (one-shot) agent and chat messages, a
// topic's history, the chat screen's start-up data and topic deletion.
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const { runAgentTurn, readSettings, chooseModel, agentResponse, conversationTools } = require('../lib/agent-runtime');
const history = require('../lib/agent-runtime/history');
const chat = require('../lib/chat-store');

function topicArgs(args) {
  return [requireText(args, 0, 'projectId'), requireText(args, 1, 'topicId')];
}

// The stored id when it is among the records, else the first record's, else ''.
function pick(records, wanted) {
  if (wanted && records.some((r) => r.id === wanted)) return wanted;
  return records.length ? records[0].id : '';
}

register('send-agent-message', async (args, ctx) => {
  const [projectId, topicId] = topicArgs(args);
  const message = requireText(args, 2, 'message');
  if (chat.isOwnConversation(projectId, topicId)) chat.ensureOwnConversation(ctx.db());
  const result = await runAgentTurn({
    projectId,
    topicId,
    message,
    model: args[4] || '',
    provider: args[5] || '',
    db: ctx.db(),
    toolbox: conversationTools(args[3]),
  });
  return agentResponse(result);
});

register('send-message', async (args, ctx) => {
  const [projectId, topicId] = topicArgs(args);
  const message = requireText(args, 2, 'message');
  const result = await runAgentTurn({ projectId, topicId, message, db: ctx.db() });
  return { response: result.response };
});

register('get-history', (args, ctx) => {
  const [projectId, topicId] = topicArgs(args);
  return { messages: history.readHistory(ctx.db(), projectId, topicId) };
});

register('delete-topic', (args, ctx) => {
  const [projectId, topicId] = topicArgs(args);
  const db = ctx.db();
  db.transaction(() => {
    history.requireTopic(db, projectId, topicId);
    // The topic's messages go with it (ON DELETE CASCADE).
    db.prepare('DELETE FROM chat_topics WHERE id = ? AND project_id = ?').run(topicId, projectId);
  }).immediate();
  return null;
});

// What the chat screen shows first: the projects, the topics of the wanted
// project (else the first), the wanted topic's messages (else the first
// topic's) and the changes waiting there, and which provider and model answer. Ids that no longer exist
// fall back rather than fail, so a deleted topic never blocks the start.
register('startup-batch', (args, ctx) => {
  const [wantedProject, wantedTopic] = topicArgs(args);
  const db = ctx.db();
  return db.transaction(() => {
    const projects = chat.listProjects(db);
    const projectId = pick(projects, wantedProject);
    const topics = projectId ? chat.listTopics(db, projectId) : [];
    const topicId = pick(topics, wantedTopic);
    // What still waits for approval there, so the page offers exactly that;
    // asked first, so what lapsed meanwhile is in the messages as not run.
    const pending = topicId ? require('../lib/confirmations').waits(db, projectId, topicId) : [];
    const messages = topicId ? history.readHistory(db, projectId, topicId) : [];
    let agent;
    try {
      agent = chooseModel(readSettings(), '', '');
    } catch (err) {
      agent = { provider: '', model: '', error: err.message };
    }
    return { projects, projectId, topics, topicId, messages, pending, agent };
  })();
});

module.exports = { agentResponse, conversationTools };

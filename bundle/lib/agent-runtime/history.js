'use strict';
// A topic's conversation as the model sees it, kept in the chat store's
// message table: one row per user or assistant message, in order.
const { OperationError } = require('../envelope');
const chat = require('../chat-store');

function requireTopic(db, projectId, topicId) {
  const topic = db.prepare('SELECT id FROM chat_topics WHERE id = ? AND project_id = ?').get(topicId, projectId);
  if (topic) return;
  const project = db.prepare('SELECT id FROM chat_projects WHERE id = ?').get(projectId);
  if (!project) throw new OperationError(`Unknown project: ${projectId}`);
  throw new OperationError(`Unknown topic: ${topicId}`);
}

// The stored messages of the topic, {role, content}, oldest first: all of
// them, or with `room` only the newest of them that a model with that many
// tokens for the history can be sent (see readRecent).
function readHistory(db, projectId, topicId, { room } = {}) {
  requireTopic(db, projectId, topicId);
  const messages = room !== undefined ? readRecent(db, topicId, room) : chat.listMessages(db, projectId, topicId).map((m) => ({ role: m.role, content: m.content }));
  return withoutNonces(messages);
}

// A tool call's id for a call the model did not name itself, such as an
// approved action; random, so it tells nothing of the approval.
function freshCallId() {
  return `call_${require('node:crypto').randomBytes(12).toString('hex')}`;
}

// Approved actions were once kept under the id "confirmed_" and their nonce;
// such ids are read back as fresh ones (the same for a call and its result),
// so a nonce reaches neither a model nor the page's history.
const OLD_CALL_ID = /^confirmed_/;

function withoutNonces(messages) {
  if (!messages.some((m) => (m.role === 'tool_call' || m.role === 'tool_result') && m.content.includes('"confirmed_'))) return messages;
  const ids = new Map();
  const renamed = (id) => {
    if (typeof id !== 'string' || !OLD_CALL_ID.test(id)) return id;
    if (!ids.has(id)) ids.set(id, freshCallId());
    return ids.get(id);
  };
  return messages.map((m) => {
    if (m.role !== 'tool_call' && m.role !== 'tool_result') return m;
    const v = parsed(m.content);
    if (!v) return m;
    if (m.role === 'tool_result') return { role: m.role, content: JSON.stringify({ ...v, id: renamed(v.id) }) };
    if (!Array.isArray(v.calls)) return m;
    return { role: m.role, content: JSON.stringify({ ...v, calls: v.calls.map((c) => (c && typeof c === 'object' ? { ...c, id: renamed(c.id) } : c)) }) };
  });
}

// Rows read back from the newest at first, doubling each time.
const FIRST_PAGE = 64;

// A long conversation is read back from its newest message a page at a time,
// until what was read holds more than `room` tokens from a place where a turn
// starts: a user's message right after an answer, which forModel never joins
// to what came before. fitToContext would drop every turn before that place
// (and perhaps more) from the whole history too, so the model is sent the
// very same messages from the part read as from all of it, for this room or
// any smaller one (the turn's own new messages only add to the total).
function readRecent(db, topicId, room) {
  const message = ({ role, content }) => ({ role, content });
  const rows = [];
  for (let size = FIRST_PAGE; ; size *= 2) {
    const page = chat.listNewestMessages(db, topicId, size, rows.length ? rows[rows.length - 1].seq : undefined);
    rows.push(...page);
    if (page.length < size) break;
    // The oldest place read where a turn starts.
    let cut = -1;
    for (let i = rows.length - 2; i >= 0; i -= 1) {
      if (rows[i].role === 'user' && rows[i + 1].role === 'assistant') {
        cut = i;
        break;
      }
    }
    if (cut < 0) continue;
    const kept = rows.slice(0, cut + 1).reverse().map(message);
    if (forModel(kept).reduce((n, m) => n + estimateTokens(m), 0) > room) return kept;
  }
  return rows.reverse().map(message);
}

// Stored rows of a tool exchange: one "tool_call" row per model round
// ({text, calls}) and one "tool_result" row per call ({id, name, content},
// with `said`, the outcome in words, for a decided change).
function toolCallMessage(call, text = '') {
  return { role: 'tool_call', content: JSON.stringify({ text, calls: Array.isArray(call) ? call : [call] }) };
}

function toolResultMessage({ id, name, content, said }) {
  return { role: 'tool_result', content: JSON.stringify(said ? { id, name, content, said } : { id, name, content }) };
}

function parsed(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

function callsOf(m) {
  const v = parsed(m.content);
  if (!v || !Array.isArray(v.calls)) return null;
  const calls = v.calls.filter((c) => c && typeof c.id === 'string' && typeof c.name === 'string');
  return { text: typeof v.text === 'string' ? v.text : '', calls: calls.map((c) => ({ ...c, arguments: typeof c.arguments === 'string' ? c.arguments : '{}' })) };
}

// The messages a model is sent: user and assistant turns and the tool
// exchanges, neighbours of the same role joined (a turn whose answer failed
// leaves two user messages in a row, which some providers refuse). A tool
// call goes only with its result and a result only with its call.
function forModel(messages) {
  const out = [];
  for (let i = 0; i < messages.length; i += 1) {
    const m = messages[i];
    if (m.role === 'tool_call') {
      const round = callsOf(m);
      const results = [];
      while (i + 1 < messages.length && messages[i + 1].role === 'tool_result') {
        const r = parsed(messages[i + 1].content);
        if (r && typeof r.id === 'string') results.push(r);
        i += 1;
      }
      if (!round) continue;
      const answered = round.calls.filter((c) => results.some((r) => r.id === c.id));
      if (answered.length) {
        out.push({ role: 'assistant', content: round.text, toolCalls: answered });
        for (const c of answered) {
          const r = results.find((x) => x.id === c.id);
          out.push({ role: 'tool', toolCallId: c.id, name: c.name, content: typeof r.content === 'string' ? r.content : JSON.stringify(r.content ?? null) });
        }
      } else if (round.text) {
        out.push({ role: 'assistant', content: round.text });
      }
      continue;
    }
    if (m.role !== 'user' && m.role !== 'assistant') continue;
    const last = out[out.length - 1];
    if (last && last.role === m.role && !last.toolCalls && !last.images && !m.images) {
      last.content = `${last.content}\n\n${m.content}`;
    } else {
      out.push({ ...m });
    }
  }
  return out;
}

// A conservative guess of a message's tokens: about three bytes each, and
// a few for the message's own frame.
function estimateTokens(value) {
  return Math.ceil(Buffer.byteLength(typeof value === 'string' ? value : JSON.stringify(value ?? null)) / 3) + 4;
}

// The model's messages cut to `budget` tokens: whole turns (a user message
// and all that answered it, tool calls with their results) dropped oldest
// first; the last turn always stays. Answers the messages kept.
function fitToContext(messages, budget) {
  const turns = [];
  for (const m of messages) {
    if (m.role === 'user' || turns.length === 0) turns.push([]);
    turns[turns.length - 1].push(m);
  }
  const sizes = turns.map((t) => t.reduce((n, m) => n + estimateTokens(m), 0));
  let total = sizes.reduce((a, b) => a + b, 0);
  let first = 0;
  while (total > budget && first < turns.length - 1) {
    total -= sizes[first];
    first += 1;
  }
  return turns.slice(first).flat();
}

// Appends a finished turn's messages all at once, so a turn is kept whole or
// not at all.
function appendTurn(db, projectId, topicId, messages) {
  db.transaction(() => {
    for (const m of messages) chat.appendMessage(db, projectId, topicId, m.role, m.content);
  }).immediate();
}

module.exports = { requireTopic, readHistory, freshCallId, forModel, appendTurn, toolCallMessage, toolResultMessage, estimateTokens, fitToContext };

'use strict';
// Chat completions in the OpenAI-compatible form, streamed: the local model
// server and most hosted providers speak it.
const { ProviderError, postForEvents, eventJson } = require('./http');

function contentOf(message) {
  if (message.role !== 'user' || !message.images || message.images.length === 0) return message.content;
  return [
    { type: 'text', text: message.content },
    ...message.images.map((img) => ({
      type: 'image_url',
      image_url: { url: `data:${img.mimeType};base64,${img.data}` },
    })),
  ];
}

// One message in the API's form: tool calls of the assistant and tool
// results travel in their own fields.
function messageOf(m) {
  if (m.role === 'tool') return { role: 'tool', tool_call_id: m.toolCallId, content: m.content };
  if (m.role === 'assistant' && m.toolCalls && m.toolCalls.length) {
    return {
      role: 'assistant',
      content: m.content || null,
      tool_calls: m.toolCalls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } })),
    };
  }
  return { role: m.role, content: contentOf(m) };
}

function requestBody({ model, system, messages, tools }) {
  const list = [];
  if (system) list.push({ role: 'system', content: system });
  for (const m of messages) list.push(messageOf(m));
  const body = { model, messages: list, stream: true };
  if (tools && tools.length) {
    body.tools = tools.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description, parameters: t.parameters },
    }));
  }
  return body;
}

function usageOf(u) {
  if (!u || typeof u !== 'object') return undefined;
  return { inputTokens: u.prompt_tokens ?? null, outputTokens: u.completion_tokens ?? null };
}

// Tool calls arrive in pieces keyed by their index; the arguments text is
// the pieces joined.
function addToolCallPieces(calls, pieces) {
  for (const piece of pieces) {
    if (!piece || typeof piece !== 'object') continue;
    const index = Number.isInteger(piece.index) ? piece.index : calls.length;
    const call = calls[index] || (calls[index] = { id: '', name: '', arguments: '' });
    if (typeof piece.id === 'string' && piece.id) call.id = piece.id;
    const fn = piece.function || {};
    if (typeof fn.name === 'string') call.name += fn.name;
    if (typeof fn.arguments === 'string') call.arguments += fn.arguments;
  }
}

async function* streamChat({ label, baseUrl, apiKey, model, system, messages, tools, signal, env, onSent }) {
  const headers = {};
  if (apiKey) headers.authorization = `Bearer ${apiKey}`;
  const events = postForEvents({
    label,
    url: `${baseUrl.replace(/\/+$/, '')}/chat/completions`,
    headers,
    body: requestBody({ model, system, messages, tools }),
    signal,
    env,
    onSent,
  });
  const calls = [];
  const finishCalls = function* () {
    const made = calls.filter(Boolean);
    calls.length = 0;
    if (made.length) {
      yield { type: 'tool_calls', calls: made.map((c, i) => ({ ...c, id: c.id || `call_${i}` })) };
    }
  };
  for await (const ev of events) {
    if (ev.data.trim() === '[DONE]') {
      yield* finishCalls();
      return;
    }
    const chunk = eventJson(label, ev);
    if (chunk && chunk.error) {
      const e = chunk.error;
      throw new ProviderError(`${label} reported an error: ${typeof e === 'string' ? e : e.message || JSON.stringify(e)}`);
    }
    const choice = chunk && Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
    const text = choice && choice.delta && choice.delta.content;
    if (typeof text === 'string' && text !== '') yield { type: 'text', text };
    if (choice && choice.delta && Array.isArray(choice.delta.tool_calls)) addToolCallPieces(calls, choice.delta.tool_calls);
    if (chunk && chunk.usage) yield { type: 'usage', usage: usageOf(chunk.usage) };
  }
  yield* finishCalls();
}

module.exports = { streamChat, requestBody, supportsTools: true };

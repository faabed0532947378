'use strict';
// The Anthropic Messages API, streamed.
const { ProviderError, postForEvents, eventJson } = require('./http');

const API_VERSION = '2023-06-01';
// The API insists on a limit; this one leaves room for long answers.
const MAX_TOKENS = 8192;

function contentOf(message) {
  if (message.role !== 'user' || !message.images || message.images.length === 0) return message.content;
  return [
    ...message.images.map((img) => ({
      type: 'image',
      source: { type: 'base64', media_type: img.mimeType, data: img.data },
    })),
    { type: 'text', text: message.content },
  ];
}

function inputOf(argumentsText) {
  try {
    const value = JSON.parse(argumentsText || '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// The API's messages: tool calls are tool_use blocks of the assistant, and
// the results of one round go back together in one user message.
function messagesOf(messages) {
  const out = [];
  for (const m of messages) {
    if (m.role === 'tool') {
      const result = { type: 'tool_result', tool_use_id: m.toolCallId, content: m.content };
      const last = out[out.length - 1];
      if (last && last.role === 'user' && Array.isArray(last.content) && last.content.every((b) => b.type === 'tool_result')) {
        last.content.push(result);
      } else {
        out.push({ role: 'user', content: [result] });
      }
    } else if (m.role === 'assistant' && m.toolCalls && m.toolCalls.length) {
      out.push({
        role: 'assistant',
        content: [
          ...(m.content ? [{ type: 'text', text: m.content }] : []),
          ...m.toolCalls.map((c) => ({ type: 'tool_use', id: c.id, name: c.name, input: inputOf(c.arguments) })),
        ],
      });
    } else {
      const last = out[out.length - 1];
      // A message after tool results joins them: the roles must alternate.
      if (m.role === 'user' && last && last.role === 'user' && Array.isArray(last.content)) {
        const c = contentOf(m);
        last.content.push(...(typeof c === 'string' ? [{ type: 'text', text: c }] : c));
      } else {
        out.push({ role: m.role, content: contentOf(m) });
      }
    }
  }
  return out;
}

function requestBody({ model, system, messages, tools }) {
  // The conversation must open with the user: an opening greeting of the
  // assistant's is left out.
  const first = messages.findIndex((m) => m.role === 'user');
  const body = {
    model,
    max_tokens: MAX_TOKENS,
    messages: messagesOf(messages.slice(first === -1 ? messages.length : first)),
    stream: true,
  };
  if (system) body.system = system;
  if (tools && tools.length) {
    body.tools = tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.parameters }));
  }
  return body;
}

async function* streamChat({ label, baseUrl, apiKey, model, system, messages, tools, signal, env, onSent }) {
  const events = postForEvents({
    label,
    url: `${baseUrl.replace(/\/+$/, '')}/messages`,
    headers: { 'x-api-key': apiKey, 'anthropic-version': API_VERSION },
    body: requestBody({ model, system, messages, tools }),
    signal,
    env,
    onSent,
  });
  let inputTokens = null;
  // Tool calls by content block index; their input comes as JSON pieces.
  const calls = new Map();
  const finishCalls = function* () {
    if (calls.size) yield { type: 'tool_calls', calls: [...calls.values()] };
    calls.clear();
  };
  for await (const ev of events) {
    const data = eventJson(label, ev);
    switch (data && data.type) {
      case 'content_block_start': {
        const block = data.content_block || {};
        if (block.type === 'tool_use') calls.set(data.index, { id: String(block.id || ''), name: String(block.name || ''), arguments: '' });
        break;
      }
      case 'message_start':
        inputTokens = data.message && data.message.usage ? data.message.usage.input_tokens ?? null : null;
        break;
      case 'content_block_delta':
        if (data.delta && data.delta.type === 'text_delta' && typeof data.delta.text === 'string') {
          yield { type: 'text', text: data.delta.text };
        } else if (data.delta && data.delta.type === 'input_json_delta' && calls.has(data.index)) {
          calls.get(data.index).arguments += String(data.delta.partial_json || '');
        }
        break;
      case 'message_delta':
        if (data.usage) {
          yield { type: 'usage', usage: { inputTokens, outputTokens: data.usage.output_tokens ?? null } };
        }
        break;
      case 'message_stop':
        yield* finishCalls();
        return;
      case 'error': {
        const e = data.error || {};
        throw new ProviderError(`${label} reported an error: ${e.message || e.type || 'unknown'}`);
      }
      default:
        break;
    }
  }
  yield* finishCalls();
}

module.exports = { streamChat, requestBody, supportsTools: true };

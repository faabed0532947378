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

function requestBody({ model, system, messages }) {
  // The conversation must open with the user: an opening greeting of the
  // assistant's is left out.
  const first = messages.findIndex((m) => m.role === 'user');
  const body = {
    model,
    max_tokens: MAX_TOKENS,
    messages: messages.slice(first === -1 ? messages.length : first).map((m) => ({ role: m.role, content: contentOf(m) })),
    stream: true,
  };
  if (system) body.system = system;
  return body;
}

async function* streamChat({ label, baseUrl, apiKey, model, system, messages, signal, env }) {
  const events = postForEvents({
    label,
    url: `${baseUrl.replace(/\/+$/, '')}/messages`,
    headers: { 'x-api-key': apiKey, 'anthropic-version': API_VERSION },
    body: requestBody({ model, system, messages }),
    signal,
    env,
  });
  let inputTokens = null;
  for await (const ev of events) {
    const data = eventJson(label, ev);
    switch (data && data.type) {
      case 'message_start':
        inputTokens = data.message && data.message.usage ? data.message.usage.input_tokens ?? null : null;
        break;
      case 'content_block_delta':
        if (data.delta && data.delta.type === 'text_delta' && typeof data.delta.text === 'string') {
          yield { type: 'text', text: data.delta.text };
        }
        break;
      case 'message_delta':
        if (data.usage) {
          yield { type: 'usage', usage: { inputTokens, outputTokens: data.usage.output_tokens ?? null } };
        }
        break;
      case 'message_stop':
        return;
      case 'error': {
        const e = data.error || {};
        throw new ProviderError(`${label} reported an error: ${e.message || e.type || 'unknown'}`);
      }
      default:
        break;
    }
  }
}

module.exports = { streamChat, requestBody };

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

function requestBody({ model, system, messages }) {
  const list = [];
  if (system) list.push({ role: 'system', content: system });
  for (const m of messages) list.push({ role: m.role, content: contentOf(m) });
  return { model, messages: list, stream: true };
}

function usageOf(u) {
  if (!u || typeof u !== 'object') return undefined;
  return { inputTokens: u.prompt_tokens ?? null, outputTokens: u.completion_tokens ?? null };
}

async function* streamChat({ label, baseUrl, apiKey, model, system, messages, signal, env }) {
  const headers = {};
  if (apiKey) headers.authorization = `Bearer ${apiKey}`;
  const events = postForEvents({
    label,
    url: `${baseUrl.replace(/\/+$/, '')}/chat/completions`,
    headers,
    body: requestBody({ model, system, messages }),
    signal,
    env,
  });
  for await (const ev of events) {
    if (ev.data.trim() === '[DONE]') return;
    const chunk = eventJson(label, ev);
    if (chunk && chunk.error) {
      const e = chunk.error;
      throw new ProviderError(`${label} reported an error: ${typeof e === 'string' ? e : e.message || JSON.stringify(e)}`);
    }
    const choice = chunk && Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
    const text = choice && choice.delta && choice.delta.content;
    if (typeof text === 'string' && text !== '') yield { type: 'text', text };
    if (chunk && chunk.usage) yield { type: 'usage', usage: usageOf(chunk.usage) };
  }
}

module.exports = { streamChat, requestBody };

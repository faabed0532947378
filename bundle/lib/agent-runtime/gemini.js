'use strict';
// The Google Gemini generateContent API, streamed as server-sent events.
const { ProviderError, postForEvents, eventJson } = require('./http');

function partsOf(message) {
  const parts = [];
  if (message.role === 'user' && message.images) {
    for (const img of message.images) parts.push({ inline_data: { mime_type: img.mimeType, data: img.data } });
  }
  parts.push({ text: message.content });
  return parts;
}

function requestBody({ system, messages }) {
  const body = {
    contents: messages.map((m) => ({ role: m.role === 'assistant' ? 'model' : 'user', parts: partsOf(m) })),
  };
  if (system) body.systemInstruction = { parts: [{ text: system }] };
  return body;
}

async function* streamChat({ label, baseUrl, apiKey, model, system, messages, signal, env }) {
  const url = `${baseUrl.replace(/\/+$/, '')}/models/${encodeURIComponent(model)}:streamGenerateContent?alt=sse`;
  const events = postForEvents({
    label,
    url,
    // In a header, not the query, so the key never shows in an error's URL.
    headers: { 'x-goog-api-key': apiKey },
    body: requestBody({ system, messages }),
    signal,
    env,
  });
  for await (const ev of events) {
    const data = eventJson(label, ev);
    if (data && data.error) {
      throw new ProviderError(`${label} reported an error: ${data.error.message || JSON.stringify(data.error)}`);
    }
    const candidate = data && Array.isArray(data.candidates) ? data.candidates[0] : undefined;
    const parts = candidate && candidate.content && Array.isArray(candidate.content.parts) ? candidate.content.parts : [];
    for (const part of parts) {
      // Thought summaries are not part of the answer.
      if (typeof part.text === 'string' && part.text !== '' && !part.thought) yield { type: 'text', text: part.text };
    }
    if (data && data.promptFeedback && data.promptFeedback.blockReason) {
      throw new ProviderError(`${label} refused the request: ${data.promptFeedback.blockReason}`);
    }
    if (data && data.usageMetadata) {
      const u = data.usageMetadata;
      yield { type: 'usage', usage: { inputTokens: u.promptTokenCount ?? null, outputTokens: u.candidatesTokenCount ?? null } };
    }
  }
}

module.exports = { streamChat, requestBody };

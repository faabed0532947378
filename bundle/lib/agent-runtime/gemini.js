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

function argsOf(argumentsText) {
  try {
    const value = JSON.parse(argumentsText || '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// A function response must be an object; other results are wrapped.
function responseOf(content) {
  let value;
  try {
    value = JSON.parse(content);
  } catch {
    value = content;
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? value : { result: value };
}

const SCHEMA_KEYS = new Set(['type', 'description', 'enum', 'format', 'nullable', 'minimum', 'maximum', 'minItems', 'maxItems']);

// The API takes a subset of JSON schema: other keywords are refused, and an
// object type with no properties too.
function schemaOf(schema) {
  if (!schema || typeof schema !== 'object') return { type: 'string' };
  const out = {};
  for (const [k, v] of Object.entries(schema)) if (SCHEMA_KEYS.has(k)) out[k] = v;
  if (Array.isArray(out.type)) out.type = out.type.find((t) => t !== 'null') || 'string';
  if (!out.type) out.type = schema.properties ? 'object' : 'string';
  if (out.type === 'array') out.items = schemaOf(schema.items);
  if (out.type === 'object') {
    const props = schema.properties && typeof schema.properties === 'object' ? Object.entries(schema.properties) : [];
    if (props.length === 0) return null;
    out.properties = Object.fromEntries(props.map(([k, v]) => [k, schemaOf(v) || { type: 'object' }]));
    const required = Array.isArray(schema.required) ? schema.required.filter((r) => Object.hasOwn(out.properties, r)) : [];
    if (required.length) out.required = required;
  }
  return out;
}

function contentsOf(messages) {
  const out = [];
  const add = (role, parts) => {
    const last = out[out.length - 1];
    if (last && last.role === role) last.parts.push(...parts);
    else out.push({ role, parts });
  };
  for (const m of messages) {
    if (m.role === 'tool') {
      add('user', [{ functionResponse: { name: m.name, response: responseOf(m.content) } }]);
    } else if (m.role === 'assistant' && m.toolCalls && m.toolCalls.length) {
      add('model', [
        ...(m.content ? [{ text: m.content }] : []),
        ...m.toolCalls.map((c) => ({
          functionCall: { name: c.name, args: argsOf(c.arguments) },
          ...(c.signature ? { thoughtSignature: c.signature } : {}),
        })),
      ]);
    } else {
      add(m.role === 'assistant' ? 'model' : 'user', partsOf(m));
    }
  }
  return out;
}

function requestBody({ system, messages, tools }) {
  const body = { contents: contentsOf(messages) };
  if (system) body.systemInstruction = { parts: [{ text: system }] };
  if (tools && tools.length) {
    body.tools = [
      {
        functionDeclarations: tools.map((t) => {
          const parameters = schemaOf(t.parameters);
          return { name: t.name, description: t.description, ...(parameters ? { parameters } : {}) };
        }),
      },
    ];
  }
  return body;
}

async function* streamChat({ label, baseUrl, apiKey, model, system, messages, tools, signal, env, onSent }) {
  const url = `${baseUrl.replace(/\/+$/, '')}/models/${encodeURIComponent(model)}:streamGenerateContent?alt=sse`;
  const events = postForEvents({
    label,
    url,
    // In a header, not the query, so the key never shows in an error's URL.
    headers: { 'x-goog-api-key': apiKey },
    body: requestBody({ system, messages, tools }),
    signal,
    env,
    onSent,
  });
  // Calls come whole, one part each; the API gives them no id.
  const calls = [];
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
      if (part.functionCall && typeof part.functionCall.name === 'string') {
        const call = { id: `call_${calls.length}`, name: part.functionCall.name, arguments: JSON.stringify(part.functionCall.args || {}) };
        if (typeof part.thoughtSignature === 'string') call.signature = part.thoughtSignature;
        calls.push(call);
      }
    }
    if (data && data.promptFeedback && data.promptFeedback.blockReason) {
      throw new ProviderError(`${label} refused the request: ${data.promptFeedback.blockReason}`);
    }
    if (data && data.usageMetadata) {
      const u = data.usageMetadata;
      yield { type: 'usage', usage: { inputTokens: u.promptTokenCount ?? null, outputTokens: u.candidatesTokenCount ?? null } };
    }
  }
  if (calls.length) yield { type: 'tool_calls', calls };
}

module.exports = { streamChat, requestBody, supportsTools: true };

'use strict';
// A stand-in for an OpenAI-compatible model server, on 127.0.0.1 only.
//
//   node fake_llm_server.js [--port N] [--delay-ms N] [--reply TEXT] [--context-tokens N]
//                           [--script FILE]
//
// Prints the port it listens on as the first line of standard output.
//
// POST /v1/chat/completions answers from the request's model name:
//   any name      streams the reply word by word as server-sent events
//                 ({"choices":[{"delta":{"content":...}}]} chunks, then a
//                 usage chunk and "data: [DONE]"); stream:false gets one JSON
//   "error-NNN"   status NNN with {"error":{"message":...,"type":...}}
//                 (error-401: "Invalid API key provided")
//   "stall"       the head and the first word, then silence
//   "slow"        one word every 300 ms
//   "cut"         the head and the first word, then the connection drops
// The reply is the --reply text, else "Echo: " and the last user message.
// --delay-ms sets the pause between words (default 10).
// --script FILE queues the answers of a JSON array, as POST /admin/next would.
// --context-tokens N refuses (400) a request whose body is longer than N
// tokens, counted as four bytes of its JSON each.
//
// The same scripted answers, tool calls included, in two more formats:
//   POST /v1/messages                                   Anthropic Messages, streamed
//   POST /v1beta/models/MODEL:streamGenerateContent     Gemini, as server-sent events
// Each recorded request also holds `format` ("openai", "anthropic",
// "gemini") and the whole `body`.
//
// Admin endpoints, for tests:
//   GET  /admin/requests   every completion request so far:
//                          [{model, stream, messages, authorization, at}]
//   POST /admin/next       {status?, error?, reply?, delayMs?, stall?, cut?, toolCalls?}:
//                          how the next completion request is answered (queued);
//                          toolCalls [{name, arguments}] streams those calls (the
//                          arguments text in two pieces) after the reply, with
//                          finish_reason "tool_calls"
//   GET  /admin/requests also holds each request's `tools` (null when none)
//   POST /admin/reset      forgets requests and queued answers
// GET /v1/models lists one model, "fake-model".
const http = require('node:http');

const opts = { port: 0, delayMs: 10, reply: null, contextTokens: 0 };
for (let i = 2; i < process.argv.length; i += 1) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--port') opts.port = Number(next());
  else if (a === '--delay-ms') opts.delayMs = Number(next());
  else if (a === '--reply') opts.reply = next();
  else if (a === '--context-tokens') opts.contextTokens = Number(next());
  else if (a === '--script') opts.script = next();
  else {
    process.stderr.write(`fake_llm_server: unknown argument ${a}\n`);
    process.exit(2);
  }
}

let requests = [];
let queued = opts.script ? JSON.parse(require('node:fs').readFileSync(opts.script, 'utf8')) : [];

function readJson(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8') || 'null'));
      } catch {
        resolve(undefined);
      }
    });
  });
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function lastUserText(messages) {
  for (let i = (messages || []).length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m && m.role === 'user') {
      if (typeof m.content === 'string') return m.content;
      if (Array.isArray(m.content)) return m.content.filter((p) => p.type === 'text').map((p) => p.text).join(' ');
    }
  }
  return '';
}

// "Echo: a b" -> ["Echo:", " a", " b"]: joined again they give the reply.
function words(text) {
  return text.match(/\s*\S+/g) || [];
}

function chunk(id, model, delta, extra = {}) {
  return { id, object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model, choices: [{ index: 0, delta, finish_reason: null }], ...extra };
}

function streamReply(req, res, { model, reply, delayMs, stall, cut, toolCalls }) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  const id = `chatcmpl-${Date.now()}`;
  const send = (value) => res.write(`data: ${JSON.stringify(value)}\n\n`);
  const pieces = words(reply);
  let i = 0;
  let closed = false;
  req.on('close', () => {
    closed = true;
  });
  res.on('close', () => {
    closed = true;
  });
  send(chunk(id, model, { role: 'assistant', content: '' }));
  const tick = () => {
    if (closed) return;
    if (i < pieces.length) {
      send(chunk(id, model, { content: pieces[i] }));
      i += 1;
      if (stall) return; // the head and one word, then nothing
      if (cut) {
        setTimeout(() => req.socket.destroy(), 50);
        return;
      }
      setTimeout(tick, delayMs);
      return;
    }
    toolCalls.forEach((c, index) => {
      const args = String(c.arguments ?? '');
      const half = Math.floor(args.length / 2);
      send(chunk(id, model, { tool_calls: [{ index, id: `call_${index}`, type: 'function', function: { name: c.name, arguments: args.slice(0, half) } }] }));
      send(chunk(id, model, { tool_calls: [{ index, function: { arguments: args.slice(half) } }] }));
    });
    const finish = toolCalls.length ? 'tool_calls' : 'stop';
    send({ ...chunk(id, model, {}), choices: [{ index: 0, delta: {}, finish_reason: finish }] });
    send({ id, object: 'chat.completion.chunk', model, choices: [], usage: { prompt_tokens: 7, completion_tokens: pieces.length, total_tokens: 7 + pieces.length } });
    res.end('data: [DONE]\n\n');
  };
  setTimeout(tick, delayMs);
}

function behaviour(body) {
  const model = typeof body.model === 'string' ? body.model : '';
  const scripted = queued.shift() || {};
  const toolCalls = Array.isArray(scripted.toolCalls) ? scripted.toolCalls : [];
  const reply = scripted.reply ?? (toolCalls.length ? '' : opts.reply ?? `Echo: ${lastUserText(body.messages)}`);
  const b = { model, reply, toolCalls, delayMs: scripted.delayMs ?? opts.delayMs, stall: Boolean(scripted.stall), cut: Boolean(scripted.cut), status: scripted.status, error: scripted.error };
  const m = /^error-(\d{3})$/.exec(model);
  if (b.status === undefined && m) b.status = Number(m[1]);
  if (model === 'stall') b.stall = true;
  if (model === 'cut') b.cut = true;
  if (model === 'slow' && scripted.delayMs === undefined) b.delayMs = 300;
  return b;
}

function tooLong(res, body) {
  const tokens = Math.ceil(Buffer.byteLength(JSON.stringify(body)) / 4);
  if (!opts.contextTokens || tokens <= opts.contextTokens) return false;
  sendJson(res, 400, { error: { message: `This model's maximum context length is ${opts.contextTokens} tokens; the request has ${tokens}`, type: 'invalid_request_error' } });
  return true;
}

function userTextOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.filter((p) => p && (p.type === 'text' || typeof p.text === 'string')).map((p) => p.text).join(' ');
  return '';
}

// Anthropic and Gemini: the same behaviour, in their own event streams.
function otherFormat(format, req, res, body, model) {
  const messages = format === 'anthropic' ? body.messages : (body.contents || []).map((c) => ({ role: c.role, content: c.parts }));
  requests.push({ format, model, messages, tools: body.tools ?? null, authorization: req.headers['x-api-key'] || req.headers['x-goog-api-key'] || null, body, at: Date.now() });
  if (tooLong(res, body)) return;
  const users = (messages || []).filter((m) => m.role === 'user');
  const b = behaviour({ model, messages: users.length ? [{ role: 'user', content: userTextOf(users[users.length - 1].content) }] : [] });
  if (b.status !== undefined && b.status !== 200) {
    return sendJson(res, b.status, { error: { message: b.error || `Scripted failure ${b.status}`, type: 'api_error' } });
  }
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  const send = (name, value) => res.write(`${name ? `event: ${name}\n` : ''}data: ${JSON.stringify(value)}\n\n`);
  if (format === 'anthropic') {
    send('message_start', { type: 'message_start', message: { usage: { input_tokens: 7 } } });
    let index = 0;
    if (b.reply) {
      send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
      for (const w of words(b.reply)) send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: w } });
      send('content_block_stop', { type: 'content_block_stop', index });
      index += 1;
    }
    b.toolCalls.forEach((c, i) => {
      const args = String(c.arguments ?? '');
      send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: `toolu_${i}`, name: c.name, input: {} } });
      send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: args } });
      send('content_block_stop', { type: 'content_block_stop', index });
      index += 1;
    });
    send('message_delta', { type: 'message_delta', delta: { stop_reason: b.toolCalls.length ? 'tool_use' : 'end_turn' }, usage: { output_tokens: 3 } });
    send('message_stop', { type: 'message_stop' });
  } else {
    for (const w of words(b.reply)) send('', { candidates: [{ content: { role: 'model', parts: [{ text: w }] } }] });
    const calls = b.toolCalls.map((c) => ({ functionCall: { name: c.name, args: JSON.parse(String(c.arguments || '{}')) } }));
    if (calls.length) send('', { candidates: [{ content: { role: 'model', parts: calls } }] });
    send('', { candidates: [{ content: { role: 'model', parts: [] }, finishReason: 'STOP' }], usageMetadata: { promptTokenCount: 7, candidatesTokenCount: 3 } });
  }
  res.end();
}

async function completions(req, res) {
  const body = await readJson(req);
  if (!body || typeof body !== 'object') return sendJson(res, 400, { error: { message: 'Request body is not JSON', type: 'invalid_request_error' } });
  requests.push({ format: 'openai', model: body.model, stream: body.stream === true, messages: body.messages, tools: body.tools ?? null, authorization: req.headers.authorization || null, body, at: Date.now() });
  if (tooLong(res, body)) return;
  const b = behaviour(body);
  if (b.status !== undefined && b.status !== 200) {
    const message = b.error || (b.status === 401 ? 'Invalid API key provided' : `Scripted failure ${b.status}`);
    return sendJson(res, b.status, { error: { message, type: b.status === 401 ? 'invalid_request_error' : 'server_error', code: null } });
  }
  if (body.stream !== true) {
    return sendJson(res, 200, {
      id: `chatcmpl-${Date.now()}`, object: 'chat.completion', model: b.model,
      choices: [{ index: 0, message: { role: 'assistant', content: b.reply }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 7, completion_tokens: words(b.reply).length },
    });
  }
  return streamReply(req, res, b);
}

const server = http.createServer(async (req, res) => {
  const route = `${req.method} ${req.url.split('?')[0]}`;
  try {
    if (route === 'POST /v1/chat/completions') return await completions(req, res);
    if (route === 'POST /v1/messages') {
      const body = await readJson(req);
      if (!body || typeof body !== 'object') return sendJson(res, 400, { error: { message: 'Request body is not JSON' } });
      return otherFormat('anthropic', req, res, body, body.model);
    }
    const gemini = /^POST \/v1beta\/models\/([^/:]+):streamGenerateContent$/.exec(route);
    if (gemini) {
      const body = await readJson(req);
      if (!body || typeof body !== 'object') return sendJson(res, 400, { error: { message: 'Request body is not JSON' } });
      return otherFormat('gemini', req, res, body, decodeURIComponent(gemini[1]));
    }
    if (route === 'GET /v1/models') return sendJson(res, 200, { object: 'list', data: [{ id: 'fake-model', object: 'model' }] });
    if (route === 'GET /admin/requests') return sendJson(res, 200, requests);
    if (route === 'POST /admin/next') {
      const body = await readJson(req);
      if (!body || typeof body !== 'object') return sendJson(res, 400, { error: 'body must be a JSON object' });
      queued.push(body);
      return sendJson(res, 200, { queued: queued.length });
    }
    if (route === 'POST /admin/reset') {
      requests = [];
      queued = [];
      return sendJson(res, 200, { ok: true });
    }
    return sendJson(res, 404, { error: { message: `No route ${route}`, type: 'not_found' } });
  } catch (err) {
    return sendJson(res, 500, { error: { message: String(err && err.message), type: 'server_error' } });
  }
});

server.listen(opts.port, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));

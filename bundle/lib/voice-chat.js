'use strict';
// The bridge's voice chat: one spoken request answered by the agent runtime
// and streamed back as JSON lines, {"sentence"} for each finished sentence
// as the tokens arrive, then {"text"} with the whole answer, or {"error"}.
const { runAgentTurn } = require('./agent-runtime');
const store = require('./store');
const { agentTools } = require('../ops/tool-call-proxy');

function voicePrompt({ message, aiName, time, extra }) {
  return (
    `[Voice assistant mode. Your name is ${aiName}. Current local time: ${time}. ` +
    'This is a live spoken conversation. Reply with exactly one short conversational turn, then wait. ' +
    'Maximum 2 sentences and 240 characters. Ask at most one question. No lists, no menus, no bullets, ' +
    'no markdown, no delegation pitch, no multi-option suggestions, no full plan. If the user wants a ' +
    `marketing plan, ask one basic intake question such as what kind of business it is.${extra}] ${message}`
  );
}

// Splits finished sentences off the front of `text`: an end mark followed
// by white space. Answers [sentences, rest].
function takeSentences(text) {
  const out = [];
  let rest = text;
  const re = /[.!?]+["')\]]*\s+/g;
  let start = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    const sentence = text.slice(start, m.index + m[0].length).trim();
    if (sentence) out.push(sentence);
    start = m.index + m[0].length;
  }
  rest = text.slice(start);
  return [out, rest];
}

function readRequest(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error('The request must be a JSON object');
  const text = (k, required) => {
    const v = value[k];
    if (v === undefined && !required) return '';
    if (typeof v !== 'string') throw new Error(`${k} must be text`);
    return v;
  };
  const message = text('message', true);
  if (message.trim() === '') throw new Error('The message is empty');
  if (value.tools !== undefined && typeof value.tools !== 'boolean') throw new Error('tools must be true or false');
  return { message, aiName: text('aiName') || 'Tovin', time: text('time'), extra: text('extra'), tools: value.tools === true };
}

async function serveVoiceChat(req, res, readJsonObject) {
  let request;
  try {
    request = readRequest(await readJsonObject(req));
  } catch (err) {
    if (err.status) throw err;
    res.writeHead(400, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: err.message }));
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/x-ndjson', 'Cache-Control': 'no-store' });
  const line = (obj) => res.write(`${JSON.stringify(obj)}\n`);
  let pending = '';
  const controller = new AbortController();
  res.on('close', () => controller.abort());
  // A request for action gets the agent with the bundle's own tools.
  let db = null;
  try {
    if (request.tools) db = store.open();
    const result = await runAgentTurn({
      message: voicePrompt(request),
      tools: db ? agentTools(db) : undefined,
      signal: controller.signal,
      onToken: (token) => {
        pending += token;
        const [sentences, rest] = takeSentences(pending);
        pending = rest;
        for (const s of sentences) line({ sentence: s });
      },
      onReset: () => {
        pending = '';
      },
    });
    if (pending.trim()) line({ sentence: pending.trim() });
    line({ text: String(result.response || '') });
  } catch (err) {
    line({ error: err.message || String(err) });
  } finally {
    if (db) db.close();
  }
  res.end();
}

module.exports = { serveVoiceChat, takeSentences, voicePrompt };

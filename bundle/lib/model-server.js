'use strict';
// The local model server on 127.0.0.1 (port 11434; QV_TEST_OLLAMA_PORT moves
// it for tests, as it does for the core): embeddings, its version and its
// model list. Failures are sentences that say what to start or set.
const { OperationError } = require('./envelope');
const { post, TimeoutError } = require('./agent-runtime/post');

const REQUEST_MS = 60000;
const PROBE_MS = 3000;

function port(env = process.env) {
  const p = Number.parseInt(env.QV_TEST_OLLAMA_PORT || '', 10);
  return Number.isInteger(p) && p > 0 && p <= 65535 ? p : 11434;
}

function address(env = process.env) {
  return `127.0.0.1:${port(env)}`;
}

function notRunning() {
  return new OperationError(
    `The local model server is not running on ${address()}: start it (memory setup) and try again`,
  );
}

function timedOut(timeoutMs) {
  return new OperationError(`The local model server on ${address()} did not answer in ${timeoutMs / 1000} s`);
}

// The text of a POST's answer. Embeddings go out on node:http rather than
// fetch(), whose first call in a process costs tens of milliseconds: skill
// retrieval runs in a fresh process for each message.
async function posted(path, body, timeoutMs, onSent) {
  try {
    const res = await post(`http://${address()}${path}`, {
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
      timeoutMs,
      onSent,
    });
    const chunks = [];
    for await (const chunk of res.body) chunks.push(chunk);
    return { status: res.status, text: Buffer.concat(chunks).toString('utf8') };
  } catch (err) {
    if (err instanceof TimeoutError) throw timedOut(timeoutMs);
    throw notRunning();
  }
}

async function fetched(path, timeoutMs) {
  try {
    const res = await fetch(`http://${address()}${path}`, { signal: AbortSignal.timeout(timeoutMs) });
    return { status: res.status, text: await res.text() };
  } catch (err) {
    if (err && err.name === 'TimeoutError') throw timedOut(timeoutMs);
    throw notRunning();
  }
}

async function call(path, { method = 'GET', body, timeoutMs = REQUEST_MS, onSent } = {}) {
  const { status, text } =
    method === 'POST' ? await posted(path, body, timeoutMs, onSent) : await fetched(path, timeoutMs);
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status, json };
}

function validVector(v, dims) {
  if (!Array.isArray(v) || v.length === 0 || (dims !== undefined && v.length !== dims)) return false;
  for (let i = 0; i < v.length; i += 1) if (typeof v[i] !== 'number' || !Number.isFinite(v[i])) return false;
  return true;
}

// One vector per input, in order. `onSent` is called once the request is
// handed to the system, for work that can go on while the server embeds.
async function embed(model, inputs, { onSent } = {}) {
  const { status, json } = await call('/api/embed', { method: 'POST', body: { model, input: inputs }, onSent });
  if (status === 404) {
    throw new OperationError(`The local model server has no model "${model}": download it in Diagnostics → Model server, or choose another embedding model in Settings → Memory engine`);
  }
  if (status !== 200) {
    const why = json && typeof json.error === 'string' ? `: ${json.error}` : '';
    throw new OperationError(`The local model server answered ${status} to an embedding request${why}`);
  }
  const vectors = json && Array.isArray(json.embeddings) ? json.embeddings : null;
  if (!vectors || vectors.length !== inputs.length || !vectors.every((v) => validVector(v, vectors[0].length))) {
    throw new OperationError(`The local model server gave no usable embeddings for model "${model}"`);
  }
  return vectors;
}

// {version} or null when nothing answers.
async function version() {
  try {
    const { status, json } = await call('/api/version', { timeoutMs: PROBE_MS });
    if (status === 200 && json && typeof json.version === 'string') return json.version;
    return null;
  } catch {
    return null;
  }
}

// Names of the models the server holds.
async function modelNames() {
  const { status, json } = await call('/api/tags', { timeoutMs: PROBE_MS });
  if (status !== 200 || !json || !Array.isArray(json.models)) {
    throw new OperationError(`The local model server answered ${status} to the model list`);
  }
  return json.models.map((m) => (m && typeof m.name === 'string' ? m.name : '')).filter(Boolean);
}

// Whether `model` is among `names`; a name without a tag means ":latest".
function hasModel(names, model) {
  const full = model.includes(':') ? model : `${model}:latest`;
  return names.some((n) => n === model || n === full);
}

module.exports = { address, embed, version, modelNames, hasModel };

'use strict';
// HTTP for the provider clients: one POST whose answer is read as a stream of
// server-sent events, with a time limit on silence so a stalled provider ends
// the run with a sentence instead of hanging it for ever.

// A local model may take a while to load before its first token.
const DEFAULT_IDLE_TIMEOUT_MS = 180000;
// Enough of an error body to find the provider's message in it.
const MAX_ERROR_BODY = 64 * 1024;

const { OperationError } = require('../envelope');
const { post } = require('./post');

// An OperationError, so its sentence reaches the user unchanged.
class ProviderError extends OperationError {
  constructor(message, { status } = {}) {
    super(message);
    this.name = 'ProviderError';
    if (status !== undefined) this.status = status;
  }
}

function idleTimeoutMs(env = process.env) {
  const value = Number.parseInt(env.QV_LLM_IDLE_TIMEOUT_MS || '', 10);
  return Number.isInteger(value) && value > 0 ? value : DEFAULT_IDLE_TIMEOUT_MS;
}

function seconds(ms) {
  const s = ms / 1000;
  return Number.isInteger(s) ? `${s} s` : `${s.toFixed(1)} s`;
}

// The provider's own words from an error body: the usual shapes are
// {error: {message}}, {error: "text"}, {message} and a list of those.
function errorMessageOf(text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    const plain = text.trim().replace(/\s+/g, ' ');
    return plain.length > 300 ? `${plain.slice(0, 300)}…` : plain;
  }
  if (Array.isArray(body)) body = body[0];
  if (body && typeof body === 'object') {
    const e = body.error;
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    if (typeof body.message === 'string') return body.message;
    if (typeof body.detail === 'string') return body.detail;
  }
  return '';
}

async function readLimited(body, limit) {
  if (!body) return '';
  const chunks = [];
  let size = 0;
  for await (const chunk of body) {
    chunks.push(chunk);
    size += chunk.length;
    if (size >= limit) break;
  }
  return Buffer.concat(chunks).toString('utf8');
}

// Parses server-sent events from a byte stream: yields {event, data} for each
// event that carries data. Lines end at LF, CRLF or CR.
async function* parseEvents(body) {
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  let event = '';
  let data = [];
  const flushLine = function* (line) {
    if (line === '') {
      if (data.length) yield { event: event || 'message', data: data.join('\n') };
      event = '';
      data = [];
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon === -1 ? line : line.slice(0, colon);
    let value = colon === -1 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') data.push(value);
    else if (field === 'event') event = value;
  };
  for await (const chunk of body) {
    buffer += decoder.decode(chunk, { stream: true });
    let match;
    while ((match = /\r\n|\r|\n/.exec(buffer)) !== null) {
      // A CR at the very end may be the first half of a CRLF still on its way.
      if (match[0] === '\r' && match.index === buffer.length - 1) break;
      const line = buffer.slice(0, match.index);
      buffer = buffer.slice(match.index + match[0].length);
      yield* flushLine(line);
    }
  }
  buffer += decoder.decode();
  if (buffer !== '') yield* flushLine(buffer.replace(/\r$/, ''));
  yield* flushLine('');
}

// POSTs `body` as JSON and yields the answer's events. Every failure becomes a
// ProviderError whose sentence names the provider (`label`). onSent() is
// called once the request has been handed to the system.
async function* postForEvents({ label, url, headers, body, signal, env = process.env, onSent }) {
  const limit = idleTimeoutMs(env);
  const controller = new AbortController();
  let stalled = false;
  let timer = null;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      stalled = true;
      controller.abort();
    }, limit);
  };
  const onAbort = () => controller.abort();
  if (signal) {
    if (signal.aborted) controller.abort();
    else signal.addEventListener('abort', onAbort, { once: true });
  }
  let answered = false;
  const failure = (err) => {
    if (stalled) return new ProviderError(`${label} stopped answering: no data for ${seconds(limit)}`);
    if (signal && signal.aborted) return signal.reason instanceof Error ? signal.reason : new ProviderError('The request was cancelled');
    if (err instanceof ProviderError) return err;
    const cause = err && err.cause ? err.cause.message || String(err.cause) : err && err.message;
    if (answered) return new ProviderError(`The answer from ${label} broke off: ${cause}`);
    return new ProviderError(`Could not reach ${label} at ${new URL(url).origin}: ${cause}`);
  };

  arm();
  let res;
  try {
    res = await post(url, {
      headers: { 'content-type': 'application/json', accept: 'text/event-stream', ...headers },
      body: JSON.stringify(body),
      signal: controller.signal,
      onSent,
    });
  } catch (err) {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
    throw failure(err);
  }
  answered = true;
  try {
    if (!res.ok) {
      arm();
      let message = '';
      try {
        message = errorMessageOf(await readLimited(res.body, MAX_ERROR_BODY));
      } catch {
        // The status alone still says what happened.
      }
      throw new ProviderError(`${label} answered HTTP ${res.status}${message ? `: ${message}` : ''}`, {
        status: res.status,
      });
    }
    arm();
    // Any byte, a keep-alive comment included, shows the provider is still there.
    const chunks = (async function* () {
      for await (const chunk of res.body) {
        arm();
        yield chunk;
      }
    })();
    yield* parseEvents(chunks);
  } catch (err) {
    throw failure(err);
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', onAbort);
    // Ends the connection when the caller stopped early or the stream failed.
    controller.abort();
  }
}

// The JSON of one event's data, or a ProviderError naming the provider.
function eventJson(label, ev) {
  try {
    return JSON.parse(ev.data);
  } catch {
    throw new ProviderError(`${label} sent a stream event that is not JSON`);
  }
}

module.exports = { ProviderError, postForEvents, parseEvents, eventJson, errorMessageOf, idleTimeoutMs };

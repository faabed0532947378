'use strict';
// One POST on node:http or node:https, answered as {ok, status, body} with
// the body an async iterable of byte chunks. The providers' requests go
// through here rather than fetch(), whose first call in a process costs
// tens of milliseconds before a byte leaves: a streamed message runs in a
// fresh process, and its request is what the user waits for.
//
// preferPlainClient() sends this process's plain http: requests on our own
// small client on node:net (./plain-http) instead: node:http's first request
// costs a fresh process several milliseconds more before its first byte,
// while in a process that lives on node:http is the quicker one, as it keeps
// its connections open between requests.
//
// onSent() is called once the whole request has been handed to the system.
// timeoutMs, when given, ends a request not done by then with a TimeoutError,
// on a plain timer: an AbortSignal's listeners cost each request tens of
// microseconds, which a query that waits on a local server feels.
//
// Failures reject with the network error itself (the same text fetch gives
// as its cause); an abort through `signal` rejects or ends the body with an
// AbortError.

// The answer's bytes; a connection the server drops before the end reads as
// fetch words it.
async function* bodyOf(res) {
  try {
    for await (const chunk of res) yield chunk;
  } catch (err) {
    if (err && err.code === 'ECONNRESET' && err.message === 'aborted') throw new Error('other side closed');
    throw err;
  }
}

// What node:http rejects with when its signal aborts a request.
class AbortError extends Error {
  constructor(cause) {
    super('The operation was aborted', { cause });
    this.code = 'ABORT_ERR';
    this.name = 'AbortError';
  }
}

// Ends the request as node:http's own `signal` option would. Its version
// ties the listener to the stream's end by a route whose first use costs the
// request a fresh process's most of a millisecond.
function abortWith(req, signal) {
  const onAbort = () => req.destroy(new AbortError(signal.reason));
  if (signal.aborted) {
    onAbort();
    return;
  }
  signal.addEventListener('abort', onAbort, { once: true });
  req.once('close', () => signal.removeEventListener('abort', onAbort));
}

class TimeoutError extends Error {
  constructor(timeoutMs) {
    super(`The request took longer than ${timeoutMs} ms`);
    this.code = 'ETIMEDOUT';
    this.name = 'TimeoutError';
  }
}

function endAfter(req, timeoutMs) {
  const timer = setTimeout(() => {
    const err = new TimeoutError(timeoutMs);
    // An answer under way ends with the same error, not as a dropped one.
    if (req.res) req.res.destroy(err);
    req.destroy(err);
  }, timeoutMs);
  timer.unref();
  req.once('close', () => clearTimeout(timer));
}

let plainClient = false;
function preferPlainClient() {
  plainClient = true;
}

function post(url, { headers = {}, body = '', signal, timeoutMs, onSent } = {}) {
  return new Promise((resolve, reject) => {
    let target;
    try {
      target = new URL(url);
    } catch (err) {
      reject(err);
      return;
    }
    if (target.protocol !== 'http:' && target.protocol !== 'https:') {
      reject(new Error('unknown scheme'));
      return;
    }
    const payload = Buffer.from(body, 'utf8');
    const sent = { ...headers, 'content-length': String(payload.length) };
    let req;
    try {
      if (target.protocol === 'http:' && plainClient) req = require('./plain-http').request(target, sent);
      else req = require(target.protocol === 'https:' ? 'node:https' : 'node:http').request(target, { method: 'POST', headers: sent });
    } catch (err) {
      reject(err);
      return;
    }
    req.once('error', reject);
    if (signal) abortWith(req, signal);
    if (timeoutMs) endAfter(req, timeoutMs);
    if (onSent) {
      // A failing callback fails this request rather than the process.
      req.once('finish', () => {
        try {
          onSent();
        } catch (err) {
          req.destroy(err);
        }
      });
    }
    req.once('response', (res) => {
      resolve({ ok: res.statusCode >= 200 && res.statusCode < 300, status: res.statusCode, body: bodyOf(res) });
    });
    req.end(payload);
  });
}

module.exports = { post, preferPlainClient, TimeoutError };

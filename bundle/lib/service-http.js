'use strict';
// Calls of outside services at an address taken from the environment: https
// only (plain http only to this computer), no redirect followed, a time limit
// on the whole exchange. Sentences name the service and the step, never the
// address's path or a header, since a path may carry a token.
const { OperationError } = require('./envelope');
// One address rule and one time limit (QV_OUTSIDE_TIMEOUT_MS) for every
// outside call of the bundle.
const { serviceBase, timeoutMs } = require('./outside-service');

// One request; its status and the body read as JSON (null when it is not).
// `what` names the service and step in sentences: "Brevo campaign create".
async function requestJson(what, url, { method = 'GET', headers = {}, body } = {}) {
  const limit = timeoutMs();
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: { accept: 'application/json', ...(body === undefined ? {} : { 'content-type': 'application/json' }), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: 'manual',
      signal: AbortSignal.timeout(limit),
    });
  } catch (err) {
    const why = err && (err.name === 'TimeoutError' || err.name === 'AbortError')
      ? `no answer within ${limit / 1000} seconds`
      : (err && err.cause && (err.cause.code || err.cause.message)) || (err && err.message) || String(err);
    throw new OperationError(`${what} failed: the service could not be reached: ${why}`);
  }
  let text;
  try {
    text = await res.text();
  } catch (err) {
    throw new OperationError(`${what} failed: the answer could not be read: ${err.message}`);
  }
  if (res.status >= 300 && res.status < 400) {
    throw new OperationError(`${what} failed: the service answered with a redirect (HTTP ${res.status}), which is not followed`);
  }
  let json = null;
  if (text.trim() !== '') {
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
  }
  return { status: res.status, ok: res.ok, json, text };
}

// Up to `max` characters of a service's text, for a sentence.
function clip(text, max = 300) {
  const chars = [...String(text).replace(/\s+/g, ' ').trim()];
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : chars.join('');
}

module.exports = { serviceBase, requestJson, clip, timeoutMs };

'use strict';
// Calls of outside services at an address taken from the environment: https
// only (plain http only to this computer), no redirect followed, a time limit
// on the whole exchange. Sentences name the service and the step, never the
// address's path or a header, since a path may carry a token.
const { OperationError } = require('./envelope');
const { isLoopback } = require('./agent-runtime/providers');

// Tests shorten the limit; it never grows past 15 s.
function timeoutMs(env = process.env) {
  const v = Number.parseInt(env.QV_SERVICE_TIMEOUT_MS || '', 10);
  return Number.isInteger(v) && v > 0 && v < 15000 ? v : 15000;
}

// The base address in `envName`, without a trailing slash. A bare host name
// is read as https on that host.
function serviceBase(envName, what, env = process.env) {
  const raw = (env[envName] || '').trim();
  if (!raw) throw new OperationError(`${what} needs ${envName} to be set to the service's address`);
  let url;
  try {
    url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(raw) ? raw : `https://${raw}`);
  } catch {
    throw new OperationError(`${envName} is not an address: ${raw}`);
  }
  if (url.username || url.password) throw new OperationError(`${envName} must not hold a user name or password`);
  if (url.search || url.hash) throw new OperationError(`${envName} must not hold a query or fragment`);
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopback(url.hostname))) {
    throw new OperationError(`${envName} must use https (plain http only on this computer): ${url.origin}`);
  }
  return `${url.origin}${url.pathname.replace(/\/+$/, '')}`;
}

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

'use strict';
// Calls to an outside service whose address is an environment variable or a
// setting: https only (plain http only to this computer), a time limit on
// every call, and keys only in the headers of a request to that address.
const { OperationError } = require('./envelope');
const { isLoopback } = require('./agent-runtime/providers');
const { requireSkillCredential } = require('./credentials');
const { readSettings } = require('./settings-file');
const { getSetting } = require('./settings-store');
const store = require('./store');
const { addressPlace, where } = require('./connected-services');

const TIMEOUT_MS = 15000;

// Tests shorten the time limit; it never grows past 15 s.
function timeoutMs(env = process.env) {
  const v = Number.parseInt(env.QV_OUTSIDE_TIMEOUT_MS || '', 10);
  return Number.isInteger(v) && v > 0 && v < TIMEOUT_MS ? v : TIMEOUT_MS;
}

// What a person is told while a service has no address on this computer,
// and where it is given when the address is a setting.
function notSetUp(label, place = null) {
  const text = `${label} is not set up on this computer: it has no address for the service`;
  return place && place.setting ? `${text}; give it in ${where(place.section)}` : text;
}

// A service's address as a person set it: in Settings (the backend-held
// setting of that name), else in config.json; '' when neither holds one.
function settingAddress(setting) {
  let db = null;
  try {
    db = store.open();
    const typed = (getSetting(db, setting) || '').trim();
    if (typed) return typed;
  } catch (err) {
    throw new OperationError(`Could not read the address of the service: ${err.message}`);
  } finally {
    if (db) db.close();
  }
  const configured = readSettings()[setting];
  return typeof configured === 'string' ? configured.trim() : '';
}

// The base address in `envName`, else the one a person set, without a
// trailing slash. A bare host name
// is read as https on that host.
function serviceBase(envName, label, env = process.env) {
  const place = addressPlace(envName);
  let text = (env[envName] || '').trim();
  let named = envName;
  if (!text && place && place.setting) {
    text = settingAddress(place.setting);
    named = `The address in ${where(place.section)}`;
  }
  if (!text) throw new OperationError(notSetUp(label, place));
  let url;
  try {
    url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `https://${text}`);
  } catch {
    throw new OperationError(`${named} is not an address: ${text}`);
  }
  if (url.username || url.password) throw new OperationError(`${named} must not hold a user name or password`);
  if (url.search || url.hash) throw new OperationError(`${named} must not hold a query or fragment`);
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopback(url.hostname))) {
    throw new OperationError(`${named} must use https (plain http only on this computer): ${url.origin}`);
  }
  return `${url.origin}${url.pathname.replace(/\/+$/, '')}`;
}

// A skill credential that must be set for the call.
function requiredKey(key, label, businessId = '') {
  return requireSkillCredential(key, businessId, label);
}

// One request; {status, ok, body} with the body parsed as JSON (null when it
// is not). Failures to reach the service are sentences naming it.
async function requestJson(label, url, { method = 'GET', headers = {}, body } = {}) {
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: { accept: 'application/json', ...headers },
      body,
      redirect: 'error',
      signal: AbortSignal.timeout(timeoutMs()),
    });
  } catch (err) {
    const why =
      err && (err.name === 'TimeoutError' || err.name === 'AbortError')
        ? `no answer within ${timeoutMs() / 1000} seconds`
        : (err.cause && err.cause.code) || err.message;
    throw new OperationError(`${label} could not be reached: ${why}`);
  }
  const text = await res.text();
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = null;
  }
  return { status: res.status, ok: res.ok, body: parsed };
}

// The message a service gave with a refusal, cut short.
function refusalText(body) {
  const m =
    body && typeof body === 'object'
      ? (body.error && (typeof body.error === 'string' ? body.error : body.error.message)) ||
        body.message ||
        body.detail ||
        (Array.isArray(body.errors) && body.errors[0] && (body.errors[0].message || body.errors[0].detail))
      : '';
  return typeof m === 'string' && m ? [...m].slice(0, 300).join('') : 'no message';
}

module.exports = { notSetUp, settingAddress, serviceBase, requiredKey, requestJson, refusalText, timeoutMs };

'use strict';
// Skill credentials and business access come from the core's loopback
// credential server; its port and token arrive in our environment.
const { OperationError } = require('./envelope');
const { keyPlace, where, joined } = require('./connected-services');

const TIMEOUT_MS = 5000;

// The server hands out only names of upper-case letters, digits and '_' (1
// to 128), and of those only the speech and social keys and the keys saved
// through save_skill_cred; it refuses any other as "unsupported key".
const KEY_NAME = /^[A-Z0-9_]{1,128}$/;

function isCredentialKeyName(key) {
  return typeof key === 'string' && KEY_NAME.test(key);
}

// The sentence for credentials that are not stored: what, and where the user
// sets them. A service's keys go by their names in Settings → Connected
// services; a skill's own credential is stored by its name.
function missingCredentialText(label, keys) {
  const places = keys.map(keyPlace);
  const it = keys.length === 1 ? 'it' : 'them';
  if (places.every((p) => p && p.section === places[0].section)) {
    return `${label} needs its ${joined(places.map((p) => p.label))} to be set; store ${it} in ${where(places[0].section)}`;
  }
  const list = keys.length === 1 ? `the skill credential ${keys[0]}` : `the skill credentials ${joined(keys)}`;
  return `${label} needs ${list} to be set; store ${it} in Settings → Skills and credentials`;
}

function endpoint(env = process.env) {
  const port = Number.parseInt(env.QV_CREDENTIAL_IPC_PORT || '', 10);
  const token = env.QV_CREDENTIAL_IPC_TOKEN || '';
  if (!Number.isInteger(port) || port <= 0 || port > 65535 || !token) return null;
  return { port, token };
}

function request(method, path, body, env) {
  const ep = endpoint(env);
  if (!ep) return Promise.reject(new Error('The credential server is not available'));
  return new Promise((resolve, reject) => {
    const headers = { 'x-dravik-credential-token': ep.token };
    if (body !== undefined) {
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(body);
    }
    // Loaded here: most runs that load this module ask for no credential,
    // and node:http takes them 5-15 ms to load.
    const req = require('node:http').request(
      { host: '127.0.0.1', port: ep.port, method, path, headers, timeout: TIMEOUT_MS },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          let parsed;
          try {
            parsed = JSON.parse(Buffer.concat(chunks).toString('utf8'));
          } catch {
            return reject(new Error(`The credential server answered ${res.statusCode} without JSON`));
          }
          if (res.statusCode !== 200) {
            const refusal = new Error(`The credential server refused: ${parsed && parsed.error}`);
            refusal.serverError = parsed && parsed.error;
            return reject(refusal);
          }
          resolve(parsed);
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error('The credential server did not answer in time')));
    req.on('error', reject);
    req.end(body);
  });
}

// The stored value of a skill credential, '' when none is stored.
async function getSkillCredential(key, businessId = '', env = process.env) {
  if (!isCredentialKeyName(key)) {
    throw new Error(`${JSON.stringify(key)} is not a credential name (upper-case letters, digits and _)`);
  }
  const query = new URLSearchParams({ key, businessId }).toString().replace(/\+/g, '%20');
  let answer;
  try {
    answer = await request('GET', `/skill-cred?${query}`, undefined, env);
  } catch (err) {
    // A well-formed name is refused only while it was never saved.
    if (err.serverError === 'unsupported key') return '';
    throw err;
  }
  return typeof answer.value === 'string' ? answer.value : '';
}

// The value of a credential the operation cannot do without; `label` names
// the operation in the sentences.
async function requireSkillCredential(key, businessId, label) {
  let value;
  try {
    value = await getSkillCredential(key, businessId);
  } catch (err) {
    throw new OperationError(`Could not read ${key}: ${err.message}`);
  }
  if (value.trim() === '') throw new OperationError(missingCredentialText(label, [key]));
  return value;
}

// Which of the businesses the verified account may use.
async function businessAccess(businessIds, env = process.env) {
  const answer = await request('POST', '/business-access', JSON.stringify({ businessIds }), env);
  return Array.isArray(answer.businesses) ? answer.businesses : [];
}

// A linked bank item's access token, kept by the core in the credential
// store under its item id; '' when none is stored.
function bankTokenPath(itemId) {
  if (typeof itemId !== 'string' || !/^[A-Za-z0-9_-]{1,128}$/.test(itemId)) {
    return null;
  }
  return `/bank-link-token?itemId=${itemId}`;
}

async function bankLinkToken(itemId, env = process.env) {
  const p = bankTokenPath(itemId);
  if (!p) throw new Error('The item id is not a valid id');
  const answer = await request('GET', p, undefined, env);
  return typeof answer.value === 'string' ? answer.value : '';
}

async function storeBankLinkToken(itemId, token, env = process.env) {
  const p = bankTokenPath(itemId);
  if (!p) throw new Error('The item id is not a valid id');
  await request('PUT', p, JSON.stringify({ value: token }), env);
}

async function removeBankLinkToken(itemId, env = process.env) {
  const p = bankTokenPath(itemId);
  if (!p) throw new Error('The item id is not a valid id');
  await request('DELETE', p, undefined, env);
}

module.exports = {
  endpoint,
  isCredentialKeyName,
  missingCredentialText,
  getSkillCredential,
  requireSkillCredential,
  businessAccess,
  bankLinkToken,
  storeBankLinkToken,
  removeBankLinkToken,
};

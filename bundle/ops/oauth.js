'use strict';
// OAuth helper operations the core runs directly. The credentials arrive in
// a staged file (already read in place of the argument), never on the
// command line, and never appear in a reply's error text.
//
// Provider endpoints are settings: DRAVIK_OAUTH_PROVIDERS names a JSON file
//   { "<provider>": { "authorizeUrl": "...", "tokenUrl": "...", "clientId": "...",
//                     "scope": "...", "modelsUrl": "...",
//                     "redirectPort": 0, "redirectPath": "/auth/callback" } }
// Endpoints must be https (plain http only on the loopback interface).
// DRAVIK_OAUTH_BROWSER is the program that opens the sign-in page
// (default: xdg-open).
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const { spawn } = require('node:child_process');
const { OperationError } = require('../lib/envelope');
const { register } = require('../lib/registry');

const LOGIN_WAIT_MS = 5 * 60 * 1000;
const REQUEST_TIMEOUT_MS = 20 * 1000;
// Renew a little before the expiry so a key never dies in the middle of a run.
const RENEW_MARGIN_MS = 60 * 1000;

// The fixed sentences the core passes on to the page.
const MODEL_NOT_AVAILABLE =
  'This model is not available through the connected ChatGPT account. Choose another model and verify it. Your saved provider and model have not been changed.';
const USAGE_LIMITS =
  'ChatGPT account usage limits prevented verification. Check your account limits and try again later. No model has been changed.';
const AUTHORIZATION_NOT_VERIFIED =
  'ChatGPT account authorization could not be verified. Reconnect that account in Settings and try again. Your model selection has not been changed.';
const VERIFICATION_GENERIC =
  'ChatGPT model verification did not complete successfully. Check your connection and account, then try again. No model has been changed.';

function parseCredentials(text) {
  let creds;
  try {
    creds = JSON.parse(text);
  } catch {
    throw new OperationError('The OAuth credentials are not JSON');
  }
  if (!creds || typeof creds !== 'object' || Array.isArray(creds)) {
    throw new OperationError('The OAuth credentials are not an object');
  }
  return creds;
}

function expiryMillis(creds) {
  const raw = creds.expires ?? creds.expires_at ?? creds.expiresAt;
  if (typeof raw !== 'number' || !Number.isFinite(raw)) return null;
  // Seconds and milliseconds both occur; a value this small is seconds.
  return raw < 1e12 ? raw * 1000 : raw;
}

function checkEndpoint(value, what, provider) {
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new OperationError(`The ${what} of ${provider} is not a URL`);
  }
  const loopback = url.hostname === '127.0.0.1' || url.hostname === 'localhost' || url.hostname === '[::1]';
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && loopback)) {
    throw new OperationError(`The ${what} of ${provider} must use https`);
  }
  if (url.username || url.password) throw new OperationError(`The ${what} of ${provider} must not hold credentials`);
  return url;
}

// The provider's settings, or null when none are configured.
function providerConfig(provider, env = process.env) {
  const file = env.DRAVIK_OAUTH_PROVIDERS;
  if (!file) return null;
  let all;
  try {
    all = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    throw new OperationError(`Could not read the sign-in provider settings: ${err.message}`);
  }
  if (!all || typeof all !== 'object' || !Object.hasOwn(all, provider)) return null;
  const cfg = all[provider];
  if (!cfg || typeof cfg !== 'object') throw new OperationError(`The OAuth settings of ${provider} are not an object`);
  return cfg;
}

function requireConfig(provider, fields) {
  const cfg = providerConfig(provider);
  if (!cfg) throw new OperationError(`Sign-in with ${provider} is not set up on this computer`);
  for (const f of fields) {
    if (typeof cfg[f] !== 'string' || !cfg[f]) throw new OperationError(`The OAuth settings of ${provider} lack ${f}`);
  }
  return cfg;
}

function base64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

// The claims of a JWT the token endpoint itself handed us (not verified here:
// it came straight from the provider over TLS).
function jwtClaims(token) {
  if (typeof token !== 'string') return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    return claims && typeof claims === 'object' ? claims : null;
  } catch {
    return null;
  }
}

async function postForm(url, fields) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', accept: 'application/json' },
    body: new URLSearchParams(fields).toString(),
    redirect: 'error',
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  return { status: res.status, body };
}

// Credentials from a token endpoint's answer; `previous` fills what a
// refresh answer leaves out.
function credentialsFrom(body, previous = {}) {
  if (!body || typeof body !== 'object' || typeof body.access_token !== 'string' || !body.access_token) {
    throw new OperationError('The provider answered without an access token');
  }
  const refresh = typeof body.refresh_token === 'string' && body.refresh_token ? body.refresh_token : previous.refresh;
  const lifetime = Number.isFinite(body.expires_in) && body.expires_in > 0 ? body.expires_in : 3600;
  const accountId =
    (typeof body.account_id === 'string' && body.account_id) ||
    previous.accountId ||
    jwtClaims(body.id_token)?.sub ||
    jwtClaims(body.access_token)?.sub;
  const creds = { ...previous, access: body.access_token, refresh, expires: Date.now() + lifetime * 1000 };
  if (typeof accountId === 'string' && accountId) creds.accountId = accountId;
  return creds;
}

// Renewed credentials when they are due and can be renewed, else null.
async function renewIfDue(provider, creds) {
  const expires = expiryMillis(creds);
  if (expires === null || expires > Date.now() + RENEW_MARGIN_MS) return null;
  const cfg = providerConfig(provider);
  if (!cfg || typeof cfg.tokenUrl !== 'string' || typeof creds.refresh !== 'string' || !creds.refresh) return null;
  const url = checkEndpoint(cfg.tokenUrl, 'token URL', provider);
  const fields = { grant_type: 'refresh_token', refresh_token: creds.refresh };
  if (typeof cfg.clientId === 'string') fields.client_id = cfg.clientId;
  const answer = await postForm(url, fields);
  if (answer.status === 400 || answer.status === 401 || answer.status === 403) {
    const err = new OperationError(`The ${provider} account must be connected again`);
    err.refused = true;
    throw err;
  }
  if (answer.status < 200 || answer.status > 299) {
    throw new OperationError(`The ${provider} token service answered ${answer.status}`);
  }
  return credentialsFrom(answer.body, creds);
}

register('oauth-get-api-key', async (args) => {
  const [provider, credentialText] = args;
  if (typeof provider !== 'string' || !provider) throw new OperationError('Missing provider');
  if (typeof credentialText !== 'string') throw new OperationError('Missing OAuth credentials');
  let creds = parseCredentials(credentialText);
  const renewed = await renewIfDue(provider, creds);
  if (renewed) creds = renewed;
  const expires = expiryMillis(creds);
  if (expires !== null && expires <= Date.now()) {
    throw new OperationError(`The OAuth credentials for ${provider} have expired`);
  }
  for (const name of ['apiKey', 'api_key', 'access', 'access_token', 'accessToken']) {
    if (typeof creds[name] === 'string' && creds[name]) {
      return renewed ? { apiKey: creds[name], newCredentials: renewed } : { apiKey: creds[name] };
    }
  }
  return renewed ? { newCredentials: renewed } : {};
});

function openBrowser(url) {
  const program = process.env.DRAVIK_OAUTH_BROWSER || 'xdg-open';
  return new Promise((resolve, reject) => {
    const child = spawn(program, [url], { stdio: 'ignore', detached: true });
    child.once('error', (err) => reject(new OperationError(`Could not open the sign-in page: ${err.message}`)));
    child.once('spawn', () => {
      child.unref();
      resolve();
    });
  });
}

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// Waits on the loopback interface for the browser to come back with the
// authorization code; only the request carrying our state is accepted.
function waitForCallback(server, path, state) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new OperationError('The sign-in was not completed in time')), LOGIN_WAIT_MS);
    server.on('request', (req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname !== path) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('Not found');
        return;
      }
      if (!sameText(url.searchParams.get('state') || '', state)) {
        res.writeHead(400, { 'content-type': 'text/plain' });
        res.end('This sign-in link does not belong to the running sign-in.');
        return;
      }
      const code = url.searchParams.get('code');
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>Signed in</title><p>You can close this window and return to the app.</p>');
      clearTimeout(timer);
      if (!code) reject(new OperationError(`The provider refused the sign-in: ${url.searchParams.get('error') || 'no code'}`));
      else resolve(code);
    });
  });
}

register('oauth-login', async (args) => {
  const [provider] = args;
  if (typeof provider !== 'string' || !provider) throw new OperationError('Missing provider');
  const cfg = requireConfig(provider, ['authorizeUrl', 'tokenUrl', 'clientId']);
  const authorizeUrl = checkEndpoint(cfg.authorizeUrl, 'authorization URL', provider);
  const tokenUrl = checkEndpoint(cfg.tokenUrl, 'token URL', provider);
  const path = typeof cfg.redirectPath === 'string' && cfg.redirectPath.startsWith('/') ? cfg.redirectPath : '/auth/callback';
  const verifier = base64url(crypto.randomBytes(32));
  const challenge = base64url(crypto.createHash('sha256').update(verifier).digest());
  const state = base64url(crypto.randomBytes(24));

  const server = http.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', (err) => reject(new OperationError(`Could not wait for the sign-in: ${err.message}`)));
    server.listen(Number.isInteger(cfg.redirectPort) ? cfg.redirectPort : 0, '127.0.0.1', resolve);
  });
  try {
    const redirectUri = `http://127.0.0.1:${server.address().port}${path}`;
    const target = new URL(authorizeUrl);
    const query = {
      response_type: 'code',
      client_id: cfg.clientId,
      redirect_uri: redirectUri,
      code_challenge: challenge,
      code_challenge_method: 'S256',
      state,
    };
    if (typeof cfg.scope === 'string' && cfg.scope) query.scope = cfg.scope;
    for (const [k, v] of Object.entries(query)) target.searchParams.set(k, v);
    const callback = waitForCallback(server, path, state);
    await openBrowser(target.toString());
    const code = await callback;
    const answer = await postForm(tokenUrl, {
      grant_type: 'authorization_code',
      code,
      redirect_uri: redirectUri,
      client_id: cfg.clientId,
      code_verifier: verifier,
    });
    if (answer.status < 200 || answer.status > 299) {
      throw new OperationError(`The ${provider} token service answered ${answer.status}`);
    }
    const creds = credentialsFrom(answer.body);
    if (!creds.refresh || !creds.accountId) throw new OperationError('The provider answered without a refresh token or account');
    return creds;
  } finally {
    server.close();
    server.closeAllConnections?.();
  }
});

// The model ids a models answer lists, whatever its common shape.
function listedModels(body) {
  const list = Array.isArray(body) ? body : body?.data ?? body?.models ?? [];
  if (!Array.isArray(list)) return [];
  return list
    .map((m) => (typeof m === 'string' ? m : m?.id ?? m?.slug))
    .filter((m) => typeof m === 'string');
}

register('oauth-verify-model', async (args) => {
  const [model, credentialText] = args;
  if (typeof model !== 'string' || !model) throw new OperationError(VERIFICATION_GENERIC);
  if (typeof credentialText !== 'string') throw new OperationError(VERIFICATION_GENERIC);
  const provider = 'openai-codex';
  let creds;
  try {
    creds = parseCredentials(credentialText);
  } catch {
    throw new OperationError(VERIFICATION_GENERIC);
  }
  let renewed = null;
  try {
    renewed = await renewIfDue(provider, creds);
  } catch (err) {
    throw new OperationError(err.refused ? AUTHORIZATION_NOT_VERIFIED : VERIFICATION_GENERIC);
  }
  const current = renewed || creds;
  const details = renewed ? { newCredentials: renewed } : undefined;
  const cfg = providerConfig(provider);
  if (!cfg || typeof cfg.modelsUrl !== 'string') throw new OperationError(VERIFICATION_GENERIC, details);
  let url;
  try {
    url = checkEndpoint(cfg.modelsUrl, 'models URL', provider);
  } catch {
    throw new OperationError(VERIFICATION_GENERIC, details);
  }
  let res;
  let body = null;
  try {
    res = await fetch(url, {
      headers: { authorization: `Bearer ${current.access}`, accept: 'application/json' },
      redirect: 'error',
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
    body = await res.json().catch(() => null);
  } catch {
    throw new OperationError(VERIFICATION_GENERIC, details);
  }
  if (res.status === 401 || res.status === 403) throw new OperationError(AUTHORIZATION_NOT_VERIFIED, details);
  if (res.status === 429) throw new OperationError(USAGE_LIMITS, details);
  if (res.status < 200 || res.status > 299) throw new OperationError(VERIFICATION_GENERIC, details);
  if (!listedModels(body).includes(model)) throw new OperationError(MODEL_NOT_AVAILABLE, details);
  // The core keeps what it is handed back, so unchanged credentials come too.
  return { verified: true, model, newCredentials: current };
});

module.exports = { listedModels, credentialsFrom, expiryMillis };

'use strict';
// OAuth helper operations the core runs directly. The credentials arrive in
// a staged file (already read in place of the argument), never on the
// command line.
const { OperationError } = require('../lib/envelope');
const { register } = require('../lib/registry');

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

register('oauth-get-api-key', (args) => {
  const [provider, credentialText] = args;
  if (typeof provider !== 'string' || !provider) throw new OperationError('Missing provider');
  if (typeof credentialText !== 'string') throw new OperationError('Missing OAuth credentials');
  const creds = parseCredentials(credentialText);
  const expires = expiryMillis(creds);
  if (expires !== null && expires <= Date.now()) {
    throw new OperationError(`The OAuth credentials for ${provider} have expired`);
  }
  for (const name of ['apiKey', 'api_key', 'access', 'access_token', 'accessToken']) {
    if (typeof creds[name] === 'string' && creds[name]) return { apiKey: creds[name] };
  }
  return {};
});

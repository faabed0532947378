'use strict';
// A stand-in for an OAuth provider on 127.0.0.1 (plain HTTP: loopback only):
//   GET  /authorize  redirects to redirect_uri with a code and the state
//   POST /token      authorization_code (PKCE checked) and refresh_token grants
//   GET  /models     the model list for a valid bearer token
// Used by the bundle's tests: const p = await startFakeProvider(options).
//   options.models        ids /models lists (default ["gpt-6-sol"])
//   options.modelsStatus  a fixed status for /models (e.g. 429)
//   options.refreshStatus a fixed status for refresh grants (e.g. 400)
//   options.expiresIn     seconds of a new access token (default 3600)
const crypto = require('node:crypto');
const http = require('node:http');

function startFakeProvider(options = {}) {
  const codes = new Map();
  const live = new Set();
  const seen = [];
  let n = 0;
  const issue = (accountId) => {
    n += 1;
    const access = `access-${n}`;
    live.add(access);
    return {
      access_token: access,
      refresh_token: `refresh-${n}`,
      expires_in: options.expiresIn ?? 3600,
      account_id: accountId,
    };
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method, path: url.pathname, body, authorization: req.headers.authorization });
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (url.pathname === '/authorize') {
        const code = crypto.randomBytes(8).toString('hex');
        codes.set(code, { challenge: url.searchParams.get('code_challenge'), redirect: url.searchParams.get('redirect_uri') });
        const back = new URL(url.searchParams.get('redirect_uri'));
        back.searchParams.set('code', code);
        back.searchParams.set('state', url.searchParams.get('state'));
        res.writeHead(302, { location: back.toString() });
        return res.end();
      }
      if (url.pathname === '/token' && req.method === 'POST') {
        const form = new URLSearchParams(body);
        if (form.get('grant_type') === 'authorization_code') {
          const entry = codes.get(form.get('code'));
          codes.delete(form.get('code'));
          const challenge = crypto.createHash('sha256').update(form.get('code_verifier') || '').digest('base64url');
          if (!entry || entry.challenge !== challenge || entry.redirect !== form.get('redirect_uri')) {
            return json(400, { error: 'invalid_grant' });
          }
          return json(200, issue('acct-1'));
        }
        if (form.get('grant_type') === 'refresh_token') {
          if (options.refreshStatus) return json(options.refreshStatus, { error: 'invalid_grant' });
          return json(200, issue(undefined));
        }
        return json(400, { error: 'unsupported_grant_type' });
      }
      if (url.pathname === '/models') {
        if (options.modelsStatus) return json(options.modelsStatus, { error: 'fixed' });
        const token = (req.headers.authorization || '').replace(/^Bearer /, '');
        if (!live.has(token)) return json(401, { error: 'invalid_token' });
        return json(200, { data: (options.models || ['gpt-6-sol']).map((id) => ({ id })) });
      }
      json(404, { error: 'not found' });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      resolve({
        origin,
        seen,
        // Makes an access token valid for /models, as if the provider had issued it.
        grant(token) {
          live.add(token);
        },
        settings: {
          authorizeUrl: `${origin}/authorize`,
          tokenUrl: `${origin}/token`,
          modelsUrl: `${origin}/models`,
          clientId: 'client-test',
          scope: 'openid offline_access',
        },
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

module.exports = { startFakeProvider };

'use strict';
// OAuth 1.0a request signing with HMAC-SHA1: the signature base string, the
// signature and the Authorization header. Body members of a JSON request are
// not signed, only the query and the protocol parameters.
const crypto = require('node:crypto');

// Percent-encoding of the protocol: everything but A-Z a-z 0-9 - . _ ~.
function encode(value) {
  return encodeURIComponent(String(value)).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

// The base URI: scheme and host in lower case, default ports dropped, no
// query or fragment.
function baseUri(url) {
  const u = new URL(url);
  const port = u.port && !((u.protocol === 'http:' && u.port === '80') || (u.protocol === 'https:' && u.port === '443')) ? `:${u.port}` : '';
  return `${u.protocol}//${u.hostname.toLowerCase()}${port}${u.pathname}`;
}

// `params`: [name, value] pairs, protocol parameters and the query's (and a
// form body's) alike; sorted by encoded name, then encoded value.
function baseString(method, url, params) {
  const pairs = params
    .map(([k, v]) => [encode(k), encode(v)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
  return `${method.toUpperCase()}&${encode(baseUri(url))}&${encode(pairs)}`;
}

function signature(base, consumerSecret, tokenSecret) {
  return crypto.createHmac('sha1', `${encode(consumerSecret)}&${encode(tokenSecret || '')}`).update(base).digest('base64');
}

// The query's parameters of a URL as decoded pairs.
function queryPairs(url) {
  return [...new URL(url).searchParams.entries()];
}

// The Authorization header of a request. `nonce` and `timestamp` are drawn
// when not given (tests give them).
function authorization({ method, url, consumerKey, consumerSecret, token, tokenSecret, extra = [], nonce, timestamp }) {
  const oauth = [
    ['oauth_consumer_key', consumerKey],
    ['oauth_nonce', nonce || crypto.randomBytes(16).toString('hex')],
    ['oauth_signature_method', 'HMAC-SHA1'],
    ['oauth_timestamp', String(timestamp || Math.floor(Date.now() / 1000))],
    ['oauth_version', '1.0'],
  ];
  if (token) oauth.push(['oauth_token', token]);
  const base = baseString(method, url, [...oauth, ...queryPairs(url), ...extra]);
  oauth.push(['oauth_signature', signature(base, consumerSecret, tokenSecret)]);
  oauth.sort((a, b) => (a[0] < b[0] ? -1 : 1));
  return `OAuth ${oauth.map(([k, v]) => `${encode(k)}="${encode(v)}"`).join(', ')}`;
}

// The parameters of an Authorization header, decoded.
function parseAuthorization(header) {
  const out = {};
  const m = /^OAuth\s+(.*)$/s.exec(String(header || ''));
  if (!m) return null;
  for (const part of m[1].split(',')) {
    const kv = /^\s*([^=\s]+)="([^"]*)"\s*$/.exec(part);
    if (!kv) return null;
    out[decodeURIComponent(kv[1])] = decodeURIComponent(kv[2]);
  }
  return out;
}

module.exports = { encode, baseUri, baseString, signature, authorization, parseAuthorization, queryPairs };

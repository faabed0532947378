'use strict';
// A stand-in for the social services the native widgets call: HTTPS on
// 127.0.0.1 with a test certificate, answering each path (query included)
// as a routes file says.
//
//   node fake_widget_server.js --cert CERT.pem --key KEY.pem --routes ROUTES.json
//
// Prints the port it listens on as one line, then one JSON line per request,
// written once its body is in and before it is answered:
//   {"method", "path", "host", "rawHeaders": [name, value, ...], "body",
//    "oauth": "valid" | "invalid: <why>"}   (oauth only on routes that check it)
// A route:
//   { "status": 200, "headers": {...}, "body": "text",
//     "stall": true              answer nothing, keep the connection open
//     "cut_body": true           announce a longer body, send this one, drop the connection
//     "hold_body": true          send the head and this body, never end the reply
//                                (a client that reads the body waits for ever)
//     "oauth": {"consumerSecret": "...", "tokenSecret": "..."}
//                                recompute the OAuth 1.0a HMAC-SHA1 signature
//                                from what arrived and report whether it matches }
// "{PORT}" in a header value becomes the server's port. Paths without a
// route answer 404. A route that is a list answers its n-th request with its
// n-th element (the last one from then on).
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const routes = JSON.parse(fs.readFileSync(args.routes, 'utf8'));
const counts = {};

// RFC 3986 unreserved characters stay; every other UTF-8 byte becomes %XX.
function enc(s) {
  return encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function checkOAuth(req, secrets) {
  const header = req.headers.authorization || '';
  if (!header.startsWith('OAuth ')) return 'invalid: no OAuth Authorization header';
  const params = [];
  let signature = null;
  for (const part of header.slice(6).split(', ')) {
    const m = /^([^=]+)="([^"]*)"$/.exec(part);
    if (!m) return `invalid: unreadable part ${part}`;
    const name = decodeURIComponent(m[1]);
    const value = decodeURIComponent(m[2]);
    if (name === 'oauth_signature') signature = value;
    else params.push([name, value]);
  }
  if (signature === null) return 'invalid: no signature';
  const url = new URL(req.url, `https://${req.headers.host}`);
  for (const [name, value] of url.searchParams) params.push([name, value]);
  const encoded = params.map(([n, v]) => [enc(n), enc(v)]);
  encoded.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  const paramString = encoded.map(([n, v]) => `${n}=${v}`).join('&');
  const base = `${req.method}&${enc(`https://${req.headers.host}${url.pathname}`)}&${enc(paramString)}`;
  const key = `${enc(secrets.consumerSecret)}&${enc(secrets.tokenSecret)}`;
  const expected = crypto.createHmac('sha1', key).update(base).digest('base64');
  return expected === signature ? 'valid' : `invalid: expected ${expected}`;
}

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    const seen = (counts[req.url] = (counts[req.url] || 0) + 1);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let route = routes[req.url];
      if (Array.isArray(route)) route = route[Math.min(seen, route.length) - 1];
      const record = {
        method: req.method,
        path: req.url,
        host: req.headers.host || '',
        rawHeaders: req.rawHeaders,
        body: Buffer.concat(chunks).toString('utf8'),
      };
      if (route && route.oauth) record.oauth = checkOAuth(req, route.oauth);
      process.stdout.write(JSON.stringify(record) + '\n');
      if (!route) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not here');
        return;
      }
      if (route.stall) return;
      const headers = {};
      for (const [name, value] of Object.entries(route.headers || {})) {
        headers[name] = String(value).replace('{PORT}', String(server.address().port));
      }
      const body = Buffer.from(route.body || '', 'utf8');
      if (route.cut_body) {
        headers['content-length'] = String(body.length + 100);
        res.writeHead(route.status || 200, headers);
        res.write(body);
        setTimeout(() => req.socket.destroy(), 50);
        return;
      }
      res.writeHead(route.status || 200, headers);
      if (route.hold_body) {
        res.write(body);
        return;
      }
      res.end(body);
    });
  });

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

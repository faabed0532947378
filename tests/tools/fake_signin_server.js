'use strict';
// A stand-in for the hosted sign-in service's user endpoint: HTTPS on
// 127.0.0.1 with a test certificate.
//
//   node fake_signin_server.js --cert CERT.pem --key KEY.pem --config CONFIG.json
//
// Prints its port as one line. GET /auth/v1/user with the right "apikey"
// and "Authorization: Bearer <jwt>" answers {"id": <the token's sub>}. The
// config file is read on every request:
//   { "apikey": "...",
//     "subs": { "<sub>": { "status": 401, "id": "other", "body": "raw text",
//                          "size": N (a JSON body of exactly N bytes),
//                          "delay_ms": N } } }
const fs = require('fs');
const https = require('https');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function payloadOf(token) {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    return JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    return null;
  }
}

function paddedBody(id, size) {
  const base = JSON.stringify({ id, pad: '' });
  return JSON.stringify({ id, pad: 'x'.repeat(Math.max(0, size - base.length)) });
}

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    const config = JSON.parse(fs.readFileSync(args.config, 'utf8'));
    const send = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(body);
    };
    if (req.method !== 'GET' || req.url !== '/auth/v1/user') return send(404, '{"msg":"not found"}');
    if (req.headers.apikey !== config.apikey) return send(401, '{"msg":"bad apikey"}');
    const auth = req.headers.authorization || '';
    const payload = auth.startsWith('Bearer ') ? payloadOf(auth.slice(7)) : null;
    if (!payload || typeof payload.sub !== 'string') return send(401, '{"msg":"bad token"}');
    const rule = (config.subs || {})[payload.sub] || {};
    const answer = () => {
      const id = rule.id !== undefined ? rule.id : payload.sub;
      if (rule.body !== undefined) return send(rule.status || 200, rule.body);
      if (rule.size !== undefined) return send(rule.status || 200, paddedBody(id, rule.size));
      send(rule.status || 200, JSON.stringify({ id, aud: 'authenticated' }));
    };
    if (rule.delay_ms) setTimeout(answer, rule.delay_ms);
    else answer();
  },
);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

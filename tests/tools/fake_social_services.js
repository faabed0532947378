'use strict';
// Stand-ins for the microblogging API (v2), the chat service's bot API and
// the messenger's bot API, all on one port of 127.0.0.1.
//
//   node fake_social_services.js [--x-consumer-key K] [--x-consumer-secret S]
//        [--x-token T] [--x-token-secret TS] [--discord-token D] [--telegram-token G]
//
// Prints its port as the first line of standard output.
//   POST /2/tweets {text}                       201 {data:{id, text}}; the
//        OAuth 1.0a HMAC-SHA1 signature is checked from the nonce and
//        timestamp the request carries, else 401
//   POST /api/v10/channels/:id/messages {content}  Authorization "Bot D";
//        {id, channel_id, content}; channel "missing" gives 404
//   POST /bot<G>/sendMessage {chat_id, text}   {ok, result:{message_id, chat}};
//        chat "missing" gives 400
// A text holding "REFUSE" is refused by each service with its own words.
// Admin: GET /admin/requests [{service, method, path, headers, body}],
// POST /admin/reset.
const crypto = require('node:crypto');
const http = require('node:http');

const opt = {
  xConsumerKey: 'x-consumer-key',
  xConsumerSecret: 'x-consumer-secret',
  xToken: 'x-token',
  xTokenSecret: 'x-token-secret',
  discordToken: 'discord-token',
  telegramToken: 'telegram-token',
};
for (let i = 2; i < process.argv.length; i += 1) {
  const name = process.argv[i].replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
  if (!(name in opt)) {
    process.stderr.write(`fake_social_services: unknown argument ${process.argv[i]}\n`);
    process.exit(2);
  }
  opt[name] = process.argv[++i];
}

let requests = [];
let nextId = 1000;

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

// Written apart from the bundle's signer, so a fault in one shows.
const pct = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

function signatureValid(req, url) {
  const header = req.headers.authorization || '';
  if (!header.startsWith('OAuth ')) return 'no OAuth header';
  const params = {};
  for (const part of header.slice(6).split(',')) {
    const m = /^\s*([a-z_]+)="([^"]*)"\s*$/.exec(part);
    if (!m) return 'malformed OAuth header';
    params[m[1]] = decodeURIComponent(m[2]);
  }
  if (params.oauth_consumer_key !== opt.xConsumerKey || params.oauth_token !== opt.xToken) return 'unknown key or token';
  if (params.oauth_signature_method !== 'HMAC-SHA1' || !params.oauth_nonce || !params.oauth_timestamp) return 'missing parameters';
  const pairs = Object.entries(params).filter(([k]) => k !== 'oauth_signature' && k !== 'realm');
  for (const [k, v] of url.searchParams) pairs.push([k, v]);
  const norm = pairs.map(([k, v]) => [pct(k), pct(v)]).sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : 1) : a[0] < b[0] ? -1 : 1));
  const base = ['POST', pct(`http://${req.headers.host}${url.pathname}`), pct(norm.map(([k, v]) => `${k}=${v}`).join('&'))].join('&');
  const expected = crypto.createHmac('sha1', `${pct(opt.xConsumerSecret)}&${pct(opt.xTokenSecret)}`).update(base).digest('base64');
  return expected === params.oauth_signature ? '' : 'bad signature';
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  if (p === '/admin/requests') return send(res, 200, requests);
  if (p === '/admin/reset') {
    requests = [];
    return send(res, 200, { ok: true });
  }
  let m;
  if (req.method === 'POST' && p === '/2/tweets') {
    requests.push({ service: 'x', method: req.method, path: p, headers: req.headers, body });
    const why = signatureValid(req, url);
    if (why) return send(res, 401, { title: 'Unauthorized', type: 'about:blank', status: 401, detail: `Unauthorized (${why})` });
    if (!body || typeof body.text !== 'string' || body.text === '') return send(res, 400, { title: 'Invalid Request', detail: 'text is required' });
    if (body.text.includes('REFUSE')) {
      return send(res, 403, { title: 'Forbidden', status: 403, detail: 'You are not allowed to create a Tweet with duplicate content.' });
    }
    return send(res, 201, { data: { id: String(nextId++), text: body.text, edit_history_tweet_ids: [] } });
  }
  if (req.method === 'POST' && (m = /^\/api\/v10\/channels\/([^/]+)\/messages$/.exec(p))) {
    requests.push({ service: 'discord', method: req.method, path: p, headers: req.headers, body });
    if (req.headers.authorization !== `Bot ${opt.discordToken}`) return send(res, 401, { message: '401: Unauthorized', code: 0 });
    if (m[1] === 'missing') return send(res, 404, { message: 'Unknown Channel', code: 10003 });
    if (!body || typeof body.content !== 'string' || body.content === '') return send(res, 400, { message: 'Cannot send an empty message', code: 50006 });
    if (body.content.includes('REFUSE')) return send(res, 403, { message: 'Missing Permissions', code: 50013 });
    return send(res, 200, { id: String(nextId++), channel_id: m[1], content: body.content });
  }
  if (req.method === 'POST' && (m = /^\/bot([^/]+)\/sendMessage$/.exec(p))) {
    requests.push({ service: 'telegram', method: req.method, path: '/bot<token>/sendMessage', tokenOk: m[1] === opt.telegramToken, headers: req.headers, body });
    if (m[1] !== opt.telegramToken) return send(res, 401, { ok: false, error_code: 401, description: 'Unauthorized' });
    if (!body || body.chat_id === 'missing') return send(res, 400, { ok: false, error_code: 400, description: 'Bad Request: chat not found' });
    if (typeof body.text !== 'string' || body.text.includes('REFUSE')) {
      return send(res, 403, { ok: false, error_code: 403, description: 'Forbidden: bot was kicked from the group chat' });
    }
    return send(res, 200, { ok: true, result: { message_id: nextId++, chat: { id: body.chat_id }, text: body.text } });
  }
  requests.push({ service: 'unknown', method: req.method, path: p, headers: req.headers, body });
  return send(res, 404, { message: `No route ${req.method} ${p}` });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      return send(res, 400, { message: 'The body is not JSON' });
    }
    handle(req, res, body);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));

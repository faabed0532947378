'use strict';
// A stand-in for the e-mail marketing service's v3 REST API, on 127.0.0.1 only.
//
//   node fake_brevo_server.js [--key KEY]
//
// Prints its port as the first line of standard output; the API lives under
// /v3. Every request must carry the header api-key equal to KEY (default
// "brevo-test-key"). Kept in memory: campaigns, contact lists with their
// members, transactional messages.
//   POST /v3/emailCampaigns                  201 {id}
//   POST /v3/emailCampaigns/:id/sendTest     204 (emailTo required)
//   POST /v3/emailCampaigns/:id/sendNow      204 (a campaign sends once)
//   POST /v3/smtp/email                      201 {messageId}
//   GET  /v3/contacts/lists?limit&offset     {lists, count}
//   POST /v3/contacts/lists                  201 {id}
//   GET  /v3/contacts/lists/:id              {id, name, totalSubscribers, ...}
//   POST /v3/contacts/import                 202 {processId}
// A subject or an e-mail address holding "refuse" is answered 400.
// Admin: GET /admin/requests [{method, path, headers, body}], POST /admin/reset.
const http = require('node:http');

let key = 'brevo-test-key';
for (let i = 2; i < process.argv.length; i += 1) {
  if (process.argv[i] === '--key') key = process.argv[++i];
}

let requests = [];
let campaigns = new Map();
let lists = new Map();
// Campaigns, lists and import processes are counted apart, as the service does.
let next = { campaign: 1, list: 1, process: 1, message: 1 };

function reset() {
  requests = [];
  campaigns = new Map();
  lists = new Map();
  next = { campaign: 1, list: 1, process: 1, message: 1 };
}

function send(res, status, body) {
  if (body === undefined) return res.writeHead(status).end();
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  return res.end(text);
}

const bad = (res, message) => send(res, 400, { code: 'invalid_parameter', message });
const refused = (v) => JSON.stringify(v || '').toLowerCase().includes('refuse');

function listOut(l) {
  return { id: l.id, name: l.name, folderId: l.folderId, totalSubscribers: l.members.size, uniqueSubscribers: l.members.size, totalBlacklisted: 0 };
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://x');
  const p = url.pathname;
  if (p === '/admin/requests') return send(res, 200, requests);
  if (p === '/admin/reset') {
    reset();
    return send(res, 200, { ok: true });
  }
  requests.push({ method: req.method, path: p + url.search, headers: req.headers, body });
  if (req.headers['api-key'] !== key) return send(res, 401, { code: 'unauthorized', message: 'Key not found' });
  let m;
  if (req.method === 'POST' && p === '/v3/emailCampaigns') {
    if (!body || !body.name || !body.subject || !body.sender || !body.sender.email) {
      return bad(res, 'name, subject and sender are required');
    }
    if (refused(body.subject)) return bad(res, 'The subject was refused');
    const id = next.campaign++;
    campaigns.set(id, { ...body, id, status: 'draft' });
    return send(res, 201, { id });
  }
  if (req.method === 'POST' && (m = /^\/v3\/emailCampaigns\/(\d+)\/(sendTest|sendNow)$/.exec(p))) {
    const c = campaigns.get(Number(m[1]));
    if (!c) return send(res, 404, { code: 'document_not_found', message: 'Campaign ID does not exist' });
    if (m[2] === 'sendTest') {
      if (!body || !Array.isArray(body.emailTo) || body.emailTo.length === 0) return bad(res, 'emailTo is required');
      if (refused(body.emailTo)) return bad(res, 'Email addresses are not valid');
      return send(res, 204);
    }
    if (c.status === 'sent') return send(res, 400, { code: 'not_allowed', message: 'Campaign has already been sent' });
    c.status = 'sent';
    return send(res, 204);
  }
  if (req.method === 'POST' && p === '/v3/smtp/email') {
    if (!body || !Array.isArray(body.to) || body.to.length === 0 || !body.subject) return bad(res, 'to and subject are required');
    if (refused(body.to) || refused(body.subject)) return bad(res, 'Email address is not valid');
    return send(res, 201, { messageId: `<${Date.now()}.${next.message++}@smtp-relay.test>` });
  }
  if (req.method === 'GET' && p === '/v3/contacts/lists') {
    const limit = Number(url.searchParams.get('limit') || 10);
    const offset = Number(url.searchParams.get('offset') || 0);
    if (!(limit >= 1 && limit <= 50)) return bad(res, 'limit must be between 1 and 50');
    const all = [...lists.values()].map(listOut);
    return send(res, 200, { lists: all.slice(offset, offset + limit), count: all.length });
  }
  if (req.method === 'POST' && p === '/v3/contacts/lists') {
    if (!body || !body.name || !body.folderId) return bad(res, 'name and folderId are required');
    const id = next.list++;
    lists.set(id, { id, name: body.name, folderId: body.folderId, members: new Set() });
    return send(res, 201, { id });
  }
  if (req.method === 'GET' && (m = /^\/v3\/contacts\/lists\/(\d+)$/.exec(p))) {
    const l = lists.get(Number(m[1]));
    if (!l) return send(res, 404, { code: 'document_not_found', message: 'List ID does not exist' });
    return send(res, 200, listOut(l));
  }
  if (req.method === 'POST' && p === '/v3/contacts/import') {
    if (!body || !Array.isArray(body.listIds) || !Array.isArray(body.jsonBody)) return bad(res, 'listIds and jsonBody are required');
    for (const id of body.listIds) {
      const l = lists.get(id);
      if (!l) return send(res, 404, { code: 'document_not_found', message: 'List ID does not exist' });
      for (const c of body.jsonBody) l.members.add(String(c.email).toLowerCase());
    }
    return send(res, 202, { processId: next.process++ });
  }
  return send(res, 404, { code: 'not_found', message: `No route ${req.method} ${p}` });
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
      return bad(res, 'The body is not JSON');
    }
    handle(req, res, body);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));

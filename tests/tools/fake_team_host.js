'use strict';
// A stand-in for a Team host: http on 127.0.0.1, or https with the test
// certificate when --cert and --key are given.
//
//   node fake_team_host.js [--cert CERT.pem --key KEY.pem] --script SCRIPT.json --log LOG.jsonl
//
// Prints its port as one line. The script is read on every request:
//   { "routes": { "<METHOD> <path>": { ... }, "* <path>": { ... } } }
// and a route may say:
//   status        the status code (200)
//   body          the body text as it stands ("" for none)
//   json          a value sent as JSON text (in place of body)
//   base64        the body bytes in base64 (in place of body)
//   size          a JSON string body of exactly this many bytes
//   contentType   the Content-Type; null sends none ("application/json")
//   delayMs       wait this long before the head
//   silent        never answer
//   cut           send the head and half the body, then drop the connection
//   sequence      a list of routes answered one after the other (the last
//                 one again once the list is used up); starts over whenever
//                 the script changes
//   hostProof, identity
//                 a customer host proof or a customer authority answer built
//                 from the request (fake_customer_peers.js)
//   invitationEmails
//                 the host's invitation e-mail records: create, replay, list
//                 and receipt (fake_invitation_emails.js)
//   enrols        an enrolment that takes: the request's sessionToken counts
//                 as enrolled from then on (whatever happens to the answer,
//                 `cut` included), and `json` gets the request's deviceId
//                 unless it names one
//   whenEnrolled  the route answered in place of this one when the request's
//                 bearer token is an enrolled session token
//   requires      request members that must be strings; without them the
//                 answer is 400 {"error":"Missing <member>"} (and no enrolment)
//   echo          request members copied into `json`
// A route "<METHOD> /prefix/*" serves every path under /prefix/ that has no
// route of its own. A path without a route answers 404 {"error":"no route"}. Each request is
// appended to the log as one JSON line: method, path, headers, body.
const fs = require('fs');
const http = require('http');
const https = require('https');
const peers = require('./fake_customer_peers');
const invitationEmails = require('./fake_invitation_emails');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

let scriptText = null;
const served = {};
// Session tokens of the enrolments so far, kept across script changes.
const enrolled = new Set();

function routeFor(method, path) {
  let text = '';
  let script = {};
  try {
    text = fs.readFileSync(args.script, 'utf8');
    script = JSON.parse(text);
  } catch {
    script = {};
  }
  if (text !== scriptText) {
    scriptText = text;
    for (const k of Object.keys(served)) delete served[k];
  }
  const routes = script.routes || {};
  let key = routes[`${method} ${path}`] ? `${method} ${path}` : `* ${path}`;
  if (!routes[key]) {
    // "<METHOD> /prefix/*" answers every path under /prefix/.
    const wild = Object.keys(routes).find((k) => k.endsWith('/*') && k.startsWith(`${method} `) &&
      path.startsWith(k.slice(method.length + 1, -1)));
    if (wild) key = wild;
  }
  const route = routes[key] || null;
  if (!route || !Array.isArray(route.sequence)) return route;
  const n = served[key] || 0;
  served[key] = n + 1;
  return route.sequence[Math.min(n, route.sequence.length - 1)];
}

function built(route, body, req) {
  let request = {};
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch {
    request = {};
  }
  if (route.hostProof) return { status: 200, json: peers.hostProof(route.hostProof, request) };
  if (route.identity) return peers.identity(route.identity, request);
  if (route.invitationEmails) return invitationEmails.answer(route.invitationEmails, req, request);
  return route;
}

function enrolment(route, headers, body) {
  const bearer = /^Bearer (.+)$/.exec(headers.authorization || '');
  if (route.whenEnrolled && bearer && enrolled.has(bearer[1])) return route.whenEnrolled;
  if (!route.enrols && !route.requires && !route.echo) return route;
  let request = {};
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch {
    request = {};
  }
  const missing = (route.requires || []).find((m) => typeof request[m] !== 'string');
  if (missing) return { status: 400, json: { error: `Missing ${missing}` } };
  if (route.echo) {
    const json = { ...(route.json || {}) };
    for (const m of route.echo) json[m] = request[m];
    route = { ...route, json };
  }
  if (!route.enrols) return route;
  if (typeof request.sessionToken === 'string') enrolled.add(request.sessionToken);
  const json = { deviceId: request.deviceId, ...(route.json || {}) };
  return { ...route, json };
}

function bodyOf(route) {
  if (route.size !== undefined) {
    const data = Buffer.alloc(Math.max(2, route.size), 'x');
    data[0] = 0x22;
    data[data.length - 1] = 0x22;
    return data;
  }
  if (route.base64 !== undefined) return Buffer.from(route.base64, 'base64');
  if (route.json !== undefined) return Buffer.from(JSON.stringify(route.json));
  return Buffer.from(route.body !== undefined ? route.body : '');
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    fs.appendFileSync(
      args.log,
      JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body: body.toString('utf8') }) + '\n',
    );
    const scripted = routeFor(req.method, req.url) || { status: 404, json: { error: 'no route' } };
    const route = built(enrolment(scripted, req.headers, body), body, req);
    if (route.silent) return;
    const answer = () => {
      const data = bodyOf(route);
      const headers = { 'content-length': String(data.length) };
      const type = route.contentType === undefined ? 'application/json' : route.contentType;
      if (type !== null) headers['content-type'] = type;
      if (route.location) headers.location = route.location;
      res.writeHead(route.status || 200, headers);
      if (route.cut) {
        res.write(data.subarray(0, Math.floor(data.length / 2)));
        setTimeout(() => req.socket.destroy(), 20);
        return;
      }
      res.end(data);
    };
    if (route.delayMs) setTimeout(answer, route.delayMs);
    else answer();
  });
}

const server = args.cert
  ? https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, handle)
  : http.createServer(handle);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

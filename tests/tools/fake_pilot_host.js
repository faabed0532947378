'use strict';
// A backend script whose host mode is a stand-in for the local Team host:
//
//   node fake_pilot_host.js workspace-pilot-host FOLDER
//
// reads the startup request from standard input, logs its command line (as
// /proc has it) and the request, writes FOLDER/host.json, prints the ready
// line and serves the Team host routes the pilot uses on 127.0.0.1:
//   POST /v1/host/reconnect                  bearer: the control token
//   GET  /v1/workspaces/<id>/capabilities    bearer: an accepted session
// Any other run is a one-shot or lane of fake_reply_backend.js.
//
// The environment picks a variant:
//   FAKE_PILOT_HOST_LOG     file that gets one JSON line per start and request
//   FAKE_PILOT_HOST_MODE    "silent" (never answers), "nonjson" (a line that
//                           is not JSON), "exit" (ends with code 3 once it
//                           has read the startup request)
//   FAKE_PILOT_HOST_STDERR  text written on standard error at start
//   FAKE_PILOT_HOST_READY   the ready line's text, in place of the real one
//                           ({PORT} becomes the port)
//   FAKE_PILOT_HOST_DELAY_MS  wait this long before the ready line
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const argv = process.argv.slice(2);
if (argv[0] !== 'workspace-pilot-host') {
  require('./fake_reply_backend.js');
} else {
  hostMode(argv[1]);
}

function log(entry) {
  const file = process.env.FAKE_PILOT_HOST_LOG;
  if (file) fs.appendFileSync(file, JSON.stringify({ pid: process.pid, ...entry }) + '\n');
}

function commandLine() {
  try {
    return fs.readFileSync('/proc/self/cmdline', 'latin1').split('\0').slice(0, -1);
  } catch {
    return process.argv;
  }
}

function hostMode(folder) {
  const mode = process.env.FAKE_PILOT_HOST_MODE || '';
  if (process.env.FAKE_PILOT_HOST_STDERR) process.stderr.write(process.env.FAKE_PILOT_HOST_STDERR);
  const chunks = [];
  process.stdin.on('data', (c) => chunks.push(c));
  process.stdin.on('end', () => {
    const stdin = Buffer.concat(chunks).toString('utf8');
    if (mode === 'exit') {
      log({ event: 'exit', argv: commandLine(), stdin });
      process.exit(3);
    }
    start(folder, mode, stdin);
  });
}

function start(folder, mode, stdin) {
  log({ event: 'start', argv: commandLine(), stdin });
  let request = {};
  try {
    request = JSON.parse(stdin);
  } catch {
    request = {};
  }
  const workspaceId = 'ws_local';
  let sessions = new Set([request.sessionToken]);

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      log({ event: 'request', method: req.method, path: req.url, headers: req.headers, body });
      const bearer = (req.headers.authorization || '').replace(/^Bearer /, '');
      const send = (status, value) => {
        const data = JSON.stringify(value);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) });
        res.end(data);
      };
      if (req.method === 'POST' && req.url === '/v1/host/reconnect') {
        if (bearer !== request.controlToken) return send(401, { error: 'Unknown control token' });
        let next = {};
        try {
          next = JSON.parse(body);
        } catch {
          next = {};
        }
        if (typeof next.sessionToken !== 'string') return send(400, { error: 'sessionToken missing' });
        sessions = new Set([next.sessionToken]);
        return send(200, { ok: true });
      }
      if (req.method === 'GET' && req.url === `/v1/workspaces/${workspaceId}/capabilities`) {
        if (!sessions.has(bearer)) return send(401, { error: 'Session expired' });
        return send(200, {
          version: 1,
          workspaceId,
          userId: request.userId,
          enrollment: true,
          areas: ['tasks'],
          role: 'owner',
          deviceRenewal: false,
        });
      }
      return send(404, { error: 'no route' });
    });
  });
  server.listen(0, '127.0.0.1', () => {
    const port = server.address().port;
    const identity = { businessId: request.businessId, ownerUserId: request.userId, port, workspaceId, deviceId: request.deviceId };
    fs.writeFileSync(path.join(folder, 'host.json'), JSON.stringify(identity, null, 2));
    if (mode === 'silent') return;
    if (mode === 'nonjson') {
      process.stdout.write('starting the host\n');
      return;
    }
    const ready = process.env.FAKE_PILOT_HOST_READY;
    const line = ready !== undefined ? ready.replace('{PORT}', String(port)) : JSON.stringify({ endpoint: `http://127.0.0.1:${port}`, workspaceId });
    setTimeout(() => process.stdout.write(line + '\n'), Number(process.env.FAKE_PILOT_HOST_DELAY_MS || 0));
  });
}

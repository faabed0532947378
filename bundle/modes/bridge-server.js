'use strict';
// Server for companion apps on the given port, on the loopback address only.
// Admin endpoints (called by the core) need the admin token of this run; the
// companion API needs the companion token made by bridge-regenerate-token.
// Every request must name this server as its Host, so a page elsewhere cannot
// reach it by rebinding a name to 127.0.0.1.
const fs = require('node:fs');
const http = require('node:http');
const { diag } = require('../lib/stdio');
const state = require('../lib/bridge-state');
const store = require('../lib/store');
const chat = require('../lib/chat-store');
// The voice routes load their modules on their first request: the agent
// runtime and the speech clients cost every bridge start 10-20 ms of CPU.
const serveVoiceChat = (...args) => require('../lib/voice-chat').serveVoiceChat(...args);
const serveTtsPreview = (...args) => require('../lib/tts-preview').serveTtsPreview(...args);
const { send, readJsonObject, answerFailure } = require('../lib/json-http');

const HOST = '127.0.0.1';
// Bytes an event-stream client may leave unread before it is dropped (checked
// before each frame): a companion that stops reading must not grow the
// bridge without limit.
const MAX_CLIENT_QUEUE = 1024 * 1024;

function parsePort(text) {
  if (typeof text !== 'string' || !/^[0-9]{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

function createBridge({ port, adminToken }) {
  const clients = new Set();
  let db = null;
  const allowedHosts = new Set([`${HOST}:${port}`, `localhost:${port}`]);

  function publishState() {
    try {
      state.writeState({ pid: process.pid, port, connectedClients: clients.size });
    } catch (err) {
      diag(`bridge state not written: ${err.message}`);
    }
  }

  function broadcast(event, payload) {
    const frame = `event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`;
    for (const res of [...clients]) {
      // The backlog before this frame: one frame may be as large as a body.
      if (res.writableLength > MAX_CLIENT_QUEUE) {
        diag('[bridge] dropped an event-stream client that stopped reading');
        clients.delete(res);
        res.destroy();
        continue;
      }
      res.write(frame);
    }
  }

  function history(projectId, topicId) {
    if (db === null) db = store.open();
    return chat.listMessages(db, projectId, topicId);
  }

  const admin = {
    'POST /admin/broadcast-alert': async (req, res) => {
      const body = await readJsonObject(req);
      diag(`[bridge] admin broadcast-alert ${String(body.alertType)}`);
      broadcast('alert', {
        alertType: body.alertType ?? null,
        title: body.title ?? null,
        body: body.alertBody ?? null,
        jobId: body.jobId ?? null,
        data: body.data ?? null,
      });
      send(res, 200, { ok: true, delivered: clients.size });
    },
    'POST /admin/notify-history-updated': async (req, res) => {
      const body = await readJsonObject(req);
      diag(`[bridge] admin notify-history-updated ${JSON.stringify([body.projectId, body.topicId])}`);
      broadcast('history-updated', { projectId: body.projectId ?? null, topicId: body.topicId ?? null });
      send(res, 200, { ok: true });
    },
    'POST /admin/broadcast-confirm-required': async (req, res) => {
      const body = await readJsonObject(req);
      diag(`[bridge] admin broadcast-confirm-required ${String(body.toolName)}`);
      broadcast('confirm-required', body);
      send(res, 200, { ok: true });
    },
    // This bundle runs no computer-control operator.
    'GET /admin/windows-operator/status': async (req, res) => {
      send(res, 200, { running: false, stopped: false, job: null });
    },
  };

  const api = {
    'GET /api/status': async (req, res) => {
      send(res, 200, { running: true, port, connectedClients: clients.size });
    },
    'GET /api/history': async (req, res, url) => {
      const projectId = url.searchParams.get('projectId');
      const topicId = url.searchParams.get('topicId');
      if (!projectId || !topicId) return send(res, 400, { error: 'projectId and topicId are required' });
      send(res, 200, { messages: history(projectId, topicId) });
    },
    'GET /api/events': async (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write(': connected\n\n');
      clients.add(res);
      publishState();
      res.on('close', () => {
        clients.delete(res);
        publishState();
      });
    },
  };

  const voiceApi = {
    'POST /api/voice-chat': (req, res) => serveVoiceChat(req, res, readJsonObject),
    'POST /api/tts-preview': serveTtsPreview,
  };

  async function handle(req, res) {
    if (!allowedHosts.has(String(req.headers.host || '').toLowerCase())) {
      return send(res, 403, { error: 'Host not allowed' });
    }
    const url = new URL(req.url, `http://${HOST}:${port}`);
    const key = `${req.method} ${url.pathname}`;
    if (url.pathname.startsWith('/admin/')) {
      if (!state.sameSecret(adminToken, req.headers['x-dravik-admin-token'])) {
        return send(res, 401, { error: 'Unauthorized' });
      }
      const handler = admin[key];
      return handler ? handler(req, res) : send(res, 404, { error: 'Not found' });
    }
    // The voice assistant of this computer speaks with the admin token.
    const voice = voiceApi[key];
    if (voice) {
      if (!state.sameSecret(adminToken, req.headers['x-dravik-admin-token'])) {
        return send(res, 401, { error: 'Unauthorized' });
      }
      return voice(req, res);
    }
    if (url.pathname.startsWith('/api/')) {
      const auth = String(req.headers.authorization || '');
      const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      if (!state.companionTokenMatches(token)) return send(res, 401, { error: 'Unauthorized' });
      const handler = api[key];
      return handler ? handler(req, res, url) : send(res, 404, { error: 'Not found' });
    }
    send(res, 404, { error: 'Not found' });
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => answerFailure(req, res, err, (line) => diag(`[bridge] ${line}`)));
  });

  return {
    server,
    listen() {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, HOST, () => {
          server.off('error', reject);
          publishState();
          resolve();
        });
      });
    },
    close() {
      for (const res of clients) res.end();
      server.close();
      state.removeState(process.pid);
      if (db !== null) db.close();
    },
  };
}

async function main(args) {
  const port = parsePort(args[0]);
  if (port === null) {
    diag(`bridge-server needs a port from 1 to 65535, got ${JSON.stringify(args[0])}`);
    process.exitCode = 2;
    return;
  }
  const adminToken = process.env.QV_BRIDGE_ADMIN_TOKEN || '';
  if (adminToken === '') diag('[bridge] no admin token given: every admin call is refused');
  const bridge = createBridge({ port, adminToken });
  try {
    await bridge.listen();
  } catch (err) {
    diag(`[bridge] could not listen on ${HOST}:${port}: ${err.message}`);
    process.exitCode = 1;
    return;
  }
  diag(`[bridge] listening on ${HOST}:${port}`);
  const stop = () => {
    bridge.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  endWithParent(process.stdin, stop);
}

// The core starts the bridge with a pipe as standard input and never writes
// to it: the end of that input means the core is gone, however it ended, and
// the bridge must not outlive it holding the port and the old admin token.
// Input that is no pipe (the null device, a terminal) is left alone, so a
// bridge started by hand keeps running.
function endWithParent(input, stop) {
  let piped = false;
  try {
    const st = fs.fstatSync(input.fd);
    piped = st.isFIFO() || st.isSocket();
  } catch {
    return false;
  }
  if (!piped) return false;
  input.on('data', () => {});
  input.once('end', stop);
  input.once('error', stop);
  input.resume();
  return true;
}

module.exports = { main, createBridge, parsePort, endWithParent };

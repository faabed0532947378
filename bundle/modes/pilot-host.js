'use strict';
// The local Team host of one business:
//
//   index.js workspace-pilot-host FOLDER
//
// Reads one startup request line on standard input ({businessId,
// businessName, controlToken, deviceId, deviceName, sessionToken, userId}),
// serves the Team host API on an ephemeral port of 127.0.0.1, writes
// FOLDER/host.json and answers one ready line {endpoint, workspaceId} on
// standard output. Diagnostics go to standard error, which the core appends
// to FOLDER/host.log. The host outlives the program that started it.
//
// Tokens are kept only as SHA-256 digests, in memory; the workspace's records
// live in FOLDER/tasks.json. Standard output is never written after the
// ready line: the core has stopped reading it.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const BODY_LIMIT = 1024 * 1024;
const SAFE_ID = /^[A-Za-z0-9_-]{1,100}$/;

function digest(text) {
  return crypto.createHash('sha256').update(String(text)).digest('hex');
}

function same(digestA, text) {
  if (typeof text !== 'string' || !digestA) return false;
  const b = Buffer.from(digest(text), 'hex');
  const a = Buffer.from(digestA, 'hex');
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function log(message) {
  process.stderr.write(`[team-host] ${new Date().toISOString()} ${message}\n`);
}

function readStartup() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    process.stdin.on('data', (c) => {
      size += c.length;
      if (size > BODY_LIMIT) reject(new Error('startup request too large'));
      else chunks.push(c);
    });
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', reject);
  });
}

function checkStartup(text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    throw new Error('startup request is not JSON');
  }
  if (!request || typeof request !== 'object' || Array.isArray(request)) throw new Error('startup request is not an object');
  for (const key of ['businessId', 'controlToken', 'deviceId', 'sessionToken']) {
    if (typeof request[key] !== 'string' || request[key] === '') throw new Error(`startup request lacks ${key}`);
  }
  if (!SAFE_ID.test(request.businessId)) throw new Error('startup request has an invalid businessId');
  return request;
}

function readJson(file, fallback) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return fallback;
  }
}

function writeJson(file, value) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, JSON.stringify(value, null, 2), { mode: 0o600 });
  fs.renameSync(tmp, file);
}

// The workspace id stays with the folder across restarts.
function workspaceIdFor(folder) {
  const kept = readJson(path.join(folder, 'host.json'), {});
  if (kept && typeof kept.workspaceId === 'string' && SAFE_ID.test(kept.workspaceId)) return kept.workspaceId;
  return `ws_${crypto.randomBytes(12).toString('hex')}`;
}

function createHost(folder, request, workspaceId) {
  const state = {
    control: digest(request.controlToken),
    session: digest(request.sessionToken),
    refresh: null,
  };
  const tasksFile = path.join(folder, 'tasks.json');
  const replays = new Map();

  const capabilities = () => ({
    version: 1,
    workspaceId,
    userId: request.userId === undefined ? null : request.userId,
    enrollment: true,
    areas: ['tasks'],
    role: 'owner',
    deviceRenewal: true,
    customerBinding: null,
  });

  function tasks() {
    const list = readJson(tasksFile, []);
    return Array.isArray(list) ? list : [];
  }

  function handleTasks(method, id, body) {
    const list = tasks();
    if (!id && method === 'GET') return [200, list];
    if (!id && method === 'POST') {
      if (!body || typeof body !== 'object' || Array.isArray(body) || typeof body.title !== 'string') return [400, { error: 'A task needs a title' }];
      const task = { id: `task_${crypto.randomBytes(8).toString('hex')}`, title: body.title, done: body.done === true, createdAt: new Date().toISOString() };
      list.push(task);
      writeJson(tasksFile, list);
      return [201, task];
    }
    const at = list.findIndex((t) => t.id === id);
    if (id && at < 0) return [404, { error: 'No such task' }];
    if (id && method === 'GET') return [200, list[at]];
    if (id && method === 'PATCH') {
      if (!body || typeof body !== 'object' || Array.isArray(body)) return [400, { error: 'Invalid task change' }];
      if (body.title !== undefined && typeof body.title !== 'string') return [400, { error: 'Invalid task title' }];
      if (body.done !== undefined && typeof body.done !== 'boolean') return [400, { error: 'Invalid task state' }];
      list[at] = { ...list[at], ...(body.title !== undefined ? { title: body.title } : {}), ...(body.done !== undefined ? { done: body.done } : {}) };
      writeJson(tasksFile, list);
      return [200, list[at]];
    }
    if (id && method === 'DELETE') {
      const [removed] = list.splice(at, 1);
      writeJson(tasksFile, list);
      return [200, removed];
    }
    return [405, { error: 'Unsupported task operation' }];
  }

  function route(req, bearer, body) {
    const url = req.url;
    const method = req.method;
    if (method === 'POST' && url === '/v1/host/reconnect') {
      if (!same(state.control, bearer)) return [401, { error: 'Unknown control token' }];
      if (!body || typeof body.sessionToken !== 'string' || body.sessionToken === '') return [400, { error: 'sessionToken missing' }];
      state.session = digest(body.sessionToken);
      log('operator reconnected');
      return [200, { ok: true }];
    }
    const prefix = `/v1/workspaces/${workspaceId}`;
    if (url === `${prefix}/session/renew` && method === 'POST') {
      const b = body || {};
      if (typeof b.refreshToken !== 'string' || typeof b.nextRefreshToken !== 'string' || typeof b.sessionToken !== 'string') return [400, { error: 'Invalid renewal' }];
      // A renewal whose answer was lost comes again with the same values.
      const repeated = same(state.refresh, b.nextRefreshToken) && same(state.session, b.sessionToken);
      if (!repeated) {
        if (!same(state.refresh, b.refreshToken)) return [401, { error: 'Unknown refresh token' }];
        state.refresh = digest(b.nextRefreshToken);
        state.session = digest(b.sessionToken);
      }
      return [200, { workspaceId, userId: request.userId === undefined ? null : request.userId, deviceId: request.deviceId }];
    }
    if (!same(state.session, bearer)) return [401, { error: 'Session expired' }];
    if (url === `${prefix}/capabilities` && method === 'GET') return [200, capabilities()];
    if (url === `${prefix}/session` && method === 'POST') {
      if (!body || typeof body.refreshToken !== 'string' || body.refreshToken === '') return [400, { error: 'refreshToken missing' }];
      state.refresh = digest(body.refreshToken);
      return [200, { ok: true }];
    }
    const match = /^\/v1\/workspaces\/([^/]+)\/tasks(?:\/([^/]+))?$/.exec(url);
    if (match && match[1] === workspaceId && (!match[2] || SAFE_ID.test(match[2]))) return handleTasks(method, match[2], body);
    return [404, { error: 'no route' }];
  }

  return http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on('data', (c) => {
      size += c.length;
      if (size > BODY_LIMIT) tooLarge = true;
      else chunks.push(c);
    });
    req.on('end', () => {
      const send = (status, value) => {
        const data = JSON.stringify(value);
        res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) });
        res.end(data);
      };
      if (tooLarge) return send(413, { error: 'Request too large' });
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      if (text !== '') {
        try {
          body = JSON.parse(text);
        } catch {
          return send(400, { error: 'Request body is not JSON' });
        }
      }
      const auth = req.headers.authorization || '';
      const bearer = auth.startsWith('Bearer ') ? auth.slice(7) : null;
      const key = req.headers['idempotency-key'];
      if (typeof key === 'string' && replays.has(key)) {
        const [status, value] = replays.get(key);
        return send(status, value);
      }
      const [status, value] = route(req, bearer, body);
      if (typeof key === 'string' && status >= 200 && status < 300) replays.set(key, [status, value]);
      return send(status, value);
    });
  });
}

async function main(args) {
  const folder = args[0];
  if (!folder || !fs.statSync(folder, { throwIfNoEntry: false })?.isDirectory()) {
    log('the host folder is missing');
    process.exitCode = 2;
    return;
  }
  let request;
  try {
    request = checkStartup(await readStartup());
  } catch (err) {
    log(`cannot start: ${err.message}`);
    process.exitCode = 2;
    return;
  }
  const workspaceId = workspaceIdFor(folder);
  const server = createHost(folder, request, workspaceId);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    const kept = readJson(path.join(folder, 'host.json'), {});
    writeJson(path.join(folder, 'host.json'), {
      ...(kept && typeof kept === 'object' && !Array.isArray(kept) ? kept : {}),
      businessId: request.businessId,
      ownerUserId: request.userId === undefined ? null : request.userId,
      port,
      workspaceId,
      deviceId: request.deviceId,
    });
    log(`serving ${request.businessId} on 127.0.0.1:${port}`);
    process.stdout.write(`${JSON.stringify({ endpoint: `http://127.0.0.1:${port}`, workspaceId })}\n`);
  });
}

module.exports = { main };

'use strict';
// The host API of a local Team host. JSON only; every refusal is
// {"error": text} with its status: 400 a bad body, 401 no valid session (or
// control token, or invitation code), 403 a role that may not, 404 anything
// unknown, 409 a stale version or a clash.
//
// Roles are decided here, whatever the pilot allows: invitations, members and
// other people's devices are the owner's; viewers only read tasks.
const http = require('node:http');
const { send, refusal, readBody, parseJsonObject, answerFailure } = require('../json-http');
const { WorkspaceError, isSafeIdentifier, isToken } = require('./workspace');

const MAX_TITLE = 1000;
const MAX_NAME = 200;
const MAX_KEY = 200;

function bearer(req) {
  const auth = String(req.headers.authorization || '');
  return auth.startsWith('Bearer ') ? auth.slice(7) : '';
}

async function body(req) {
  const text = await readBody(req);
  return text.trim() === '' ? {} : parseJsonObject(text);
}

function needToken(value, key) {
  if (!isToken(value)) throw refusal(400, `${key} must be a token of 32 to 256 URL-safe characters`);
  return value;
}

function optionalName(value, key) {
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string' || value.length > MAX_NAME) {
    throw refusal(400, `${key} must be text of at most ${MAX_NAME} characters`);
  }
  return value;
}

function needVersion(input) {
  if (!Number.isInteger(input.version)) throw refusal(400, 'version must be the integer version of the task');
  return input.version;
}

function readTitle(value) {
  if (typeof value !== 'string' || value.trim() === '' || value.length > MAX_TITLE) {
    throw refusal(400, `title must be non-blank text of at most ${MAX_TITLE} characters`);
  }
  return value.trim();
}

// done arrives as a boolean or as 1 and 0, the way the records carry it.
function readDone(value) {
  if (value === true || value === 1) return true;
  if (value === false || value === 0) return false;
  throw refusal(400, 'done must be true, false, 1 or 0');
}

function requireOwner(session, what) {
  if (session.role !== 'owner') throw refusal(403, `Only the workspace owner can ${what}`);
}

function requireWriter(session) {
  if (session.role === 'viewer') throw refusal(403, 'Viewers cannot change tasks');
}

function ok(value, status = 200) {
  return { status, body: value };
}

// Routes under /v1/workspaces/W/ that need a session, by method and the
// path after W. A handler gets (session, input, id) and answers {status, body}.
function workspaceRoutes(ws) {
  return {
    'GET capabilities': (s) => ok(ws.capabilities(s)),
    'POST session': (s, input) => {
      ws.registerRefreshToken(s, needToken(input.refreshToken, 'refreshToken'));
      return ok({ registered: true });
    },
    'GET invitations': (s) => {
      requireOwner(s, 'manage invitations');
      return ok(ws.listInvitations());
    },
    'POST invitations': (s, input) => {
      requireOwner(s, 'manage invitations');
      const kind = input.kind;
      if (kind !== 'device' && kind !== 'member') throw refusal(400, 'kind must be "device" or "member"');
      const role = input.role;
      if (kind === 'member' && role !== 'member' && role !== 'viewer') {
        throw refusal(400, 'role must be "member" or "viewer"');
      }
      return ok(ws.createInvitation(s, { kind, role: role ?? null, name: optionalName(input.name, 'name') }), 201);
    },
    'DELETE invitations/:id': (s, input, id) => {
      requireOwner(s, 'manage invitations');
      return ok(ws.revokeInvitation(id));
    },
    'GET tasks': () => ok(ws.listTasks()),
    'POST tasks': (s, input) => {
      requireWriter(s);
      const title = readTitle(input.title);
      const done = input.done === undefined ? false : readDone(input.done);
      return ok(ws.createTask(s, { title, done }), 201);
    },
    'GET tasks/:id': (s, input, id) => ok(ws.getTask(id)),
    'PATCH tasks/:id': (s, input, id) => {
      requireWriter(s);
      const version = needVersion(input);
      const changes = {};
      if (input.title !== undefined) changes.title = readTitle(input.title);
      if (input.done !== undefined) changes.done = readDone(input.done);
      return ok(ws.updateTask(id, version, changes));
    },
    'DELETE tasks/:id': (s, input, id) => {
      requireWriter(s);
      return ok(ws.deleteTask(id, needVersion(input)));
    },
    'GET devices': (s) => ok(ws.listDevices(s)),
    'DELETE devices/:id': (s, input, id) => ok(ws.removeDevice(s, id)),
    'GET members': (s) => {
      requireOwner(s, 'list members');
      return ok(ws.listMembers());
    },
  };
}

// "tasks" -> ["tasks", null]; "tasks/abc" -> ["tasks/:id", "abc"]. Ids that
// are not safe identifiers name nothing here.
function routeOf(rest) {
  const parts = rest.split('/');
  if (parts.length === 1) return [parts[0], null];
  if (parts.length === 2 && parts[0] !== 'session' && isSafeIdentifier(parts[1])) return [`${parts[0]}/:id`, parts[1]];
  if (rest === 'session/renew') return [rest, null];
  return [null, null];
}

function createHostApi(ws, { log = () => {} } = {}) {
  const routes = workspaceRoutes(ws);

  async function enroll(req) {
    const input = await body(req);
    if (!isSafeIdentifier(input.deviceId)) {
      throw refusal(400, 'deviceId must be 1 to 100 letters, digits, "-" or "_"');
    }
    const deviceName = optionalName(input.deviceName, 'deviceName');
    const sessionToken = needToken(input.sessionToken, 'sessionToken');
    return ok(ws.enroll({ code: input.code, deviceId: input.deviceId, deviceName, sessionToken }));
  }

  async function reconnect(req) {
    if (!ws.controlTokenMatches(bearer(req))) throw refusal(401, 'Control token is invalid');
    const input = await body(req);
    return ok(ws.reconnect(needToken(input.sessionToken, 'sessionToken')));
  }

  async function renew(req) {
    const input = await body(req);
    return ok(
      ws.renew(
        needToken(input.refreshToken, 'refreshToken'),
        needToken(input.nextRefreshToken, 'nextRefreshToken'),
        needToken(input.sessionToken, 'sessionToken'),
      ),
    );
  }

  // A write repeated with the same Idempotency-Key by the same device gets
  // the first answer. Invitation codes are never stored, so a repeated
  // invitation gets its invitation again with a fresh code.
  async function withReplay(req, session, key, route, run) {
    const method = req.method;
    if (method === 'GET' || key === undefined) return run();
    if (typeof key !== 'string' || key === '' || key.length > MAX_KEY) {
      throw refusal(400, `Idempotency-Key must be 1 to ${MAX_KEY} characters`);
    }
    const path = req.url.split('?')[0];
    const earlier = ws.replay(session.deviceId, key);
    if (earlier) {
      if (earlier.method !== method || earlier.path !== path) {
        throw refusal(409, 'Idempotency-Key was already used for another request');
      }
      const stored = JSON.parse(earlier.body);
      if (route === 'POST invitations' && earlier.status === 201) return ok(ws.reissueInvitation(stored.invitationId), 201);
      return { status: earlier.status, body: stored };
    }
    let answer;
    try {
      answer = await run();
    } catch (err) {
      if (!(err.status >= 400 && err.status < 500)) throw err;
      answer = { status: err.status, body: { error: err.message } };
    }
    const kept = route === 'POST invitations' && answer.status === 201 ? { ...answer.body, code: null } : answer.body;
    ws.remember(session.deviceId, key, method, path, answer.status, kept);
    return answer;
  }

  async function workspace(req, rest) {
    const [route, id] = routeOf(rest);
    if (route === 'session/renew' && req.method === 'POST') return renew(req);
    const key = route ? `${req.method} ${route}` : null;
    const handler = key ? routes[key] : undefined;
    if (!handler) throw refusal(404, 'Not found');
    const session = ws.session(bearer(req));
    if (!session) throw refusal(401, 'Session is invalid or has ended');
    const input = req.method === 'GET' ? {} : await body(req);
    return withReplay(req, session, req.headers['idempotency-key'], key, () => handler(session, input, id));
  }

  async function dispatch(req) {
    const path = req.url.split('?')[0];
    if (path === '/v1/enroll' && req.method === 'POST') return enroll(req);
    if (path === '/v1/host/reconnect' && req.method === 'POST') return reconnect(req);
    const prefix = `/v1/workspaces/${ws.info().workspace_id}/`;
    if (path.startsWith(prefix)) return workspace(req, path.slice(prefix.length));
    throw refusal(404, 'Not found');
  }

  async function handle(req, res) {
    let answer;
    try {
      answer = await dispatch(req);
    } catch (err) {
      if (err instanceof WorkspaceError) answer = { status: err.status, body: { error: err.message } };
      else throw err;
    }
    send(res, answer.status, answer.body);
    return answer.status;
  }

  return http.createServer((req, res) => {
    // Paths hold workspace, task, device and invitation ids, never a secret.
    const path = req.url.split('?')[0];
    handle(req, res)
      .then((status) => log(`${req.method} ${path} ${status}`))
      .catch((err) => {
        answerFailure(req, res, err, log);
        log(`${req.method} ${path} ${err.status || 500}`);
      });
  });
}

module.exports = { createHostApi };

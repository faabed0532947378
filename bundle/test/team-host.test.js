'use strict';
// The local Team host: its startup contract as a process, and its API with
// an injectable clock.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { INDEX } = require('./helpers');
const { startHost } = require('../modes/workspace-pilot-host');

const DAY = 24 * 60 * 60 * 1000;

function token() {
  return crypto.randomBytes(32).toString('base64url');
}

function startupRequest(overrides = {}) {
  return {
    businessId: 'biz-1',
    businessName: 'Corner Shop',
    controlToken: token(),
    deviceId: 'host-device',
    deviceName: 'Desk computer',
    sessionToken: token(),
    userId: 'owner-1',
    ...overrides,
  };
}

function tempFolder(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-team-host-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  return path.join(root, 'workspace-hosts', 'biz-1');
}

function call(port, method, urlPath, { token: bearer, body, key, raw } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (bearer !== undefined) headers.Authorization = `Bearer ${bearer}`;
    if (key !== undefined) headers['Idempotency-Key'] = key;
    let data = raw;
    if (body !== undefined) data = JSON.stringify(body);
    if (data !== undefined) {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(data);
    }
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => (text += d));
      res.on('end', () => {
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, body: json, text });
      });
    });
    req.on('error', reject);
    if (data !== undefined) req.write(data);
    req.end();
  });
}

// A host in this process, with a clock the test moves.
async function inProcessHost(t, overrides = {}) {
  const folder = tempFolder(t);
  const clock = { ms: Date.parse('2026-03-01T12:00:00Z') };
  const request = startupRequest(overrides);
  const host = await startHost(folder, request, { now: () => clock.ms });
  t.after(() => host.close());
  const W = `/v1/workspaces/${host.workspaceId}`;
  const api = (method, rest, options) => call(host.port, method, rest.startsWith('/v1/') ? rest : `${W}/${rest}`, options);
  return { host, folder, clock, request, W, api, owner: request.sessionToken };
}

// Enrols a device from an invitation the owner makes; answers its token and ids.
async function enrolled(h, kind, role, deviceId = `dev-${crypto.randomBytes(4).toString('hex')}`) {
  const inv = await h.api('POST', 'invitations', { token: h.owner, body: { kind, role, name: `${role} person` } });
  assert.equal(inv.status, 201, inv.text);
  const sessionToken = token();
  const res = await h.api('POST', '/v1/enroll', {
    body: { code: inv.body.code, deviceId, deviceName: `${role} laptop`, sessionToken },
  });
  assert.equal(res.status, 200, res.text);
  return { token: sessionToken, deviceId, userId: res.body.userId };
}

function runHost(folder, stdinText) {
  const child = spawn(process.execPath, [INDEX, 'workspace-pilot-host', folder], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.stdin.end(stdinText);
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', () => {
      if (stdout.includes('\n')) resolve(JSON.parse(stdout.slice(0, stdout.indexOf('\n'))));
    });
    exited.then((code) => reject(new Error(`host exited ${code}: ${stderr}`)));
  });
  ready.catch(() => {});
  return {
    child,
    ready,
    exited,
    stdout: () => stdout,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

test('a bad startup request gets one stderr line and exit status 1', async (t) => {
  const folder = tempFolder(t);
  const good = startupRequest();
  const cases = [
    ['not JSON', 'hello\n'],
    ['an array', '[]\n'],
    ['no input at all', ''],
    ['a missing userId', JSON.stringify({ ...good, userId: undefined }) + '\n'],
    ['a short session token', JSON.stringify({ ...good, sessionToken: 'abc' }) + '\n'],
    ['a business id with a slash', JSON.stringify({ ...good, businessId: '../x' }) + '\n'],
    ['one token for both uses', JSON.stringify({ ...good, sessionToken: good.controlToken }) + '\n'],
  ];
  for (const [name, line] of cases) {
    const host = runHost(folder, line);
    const code = await host.exited;
    assert.equal(code, 1, name);
    assert.equal(host.stdout(), '', name);
    assert.equal(host.stderr().trim().split('\n').length, 1, `${name}: ${host.stderr()}`);
    assert.ok(!host.stderr().includes(good.controlToken), name);
  }
});

test('the host prints only its ready line, writes a private host.json and logs no token', async (t) => {
  const folder = tempFolder(t);
  const request = startupRequest();
  const host = runHost(folder, JSON.stringify(request) + '\n');
  t.after(() => host.stop());
  const ready = await host.ready;
  const identity = JSON.parse(fs.readFileSync(path.join(folder, 'host.json'), 'utf8'));
  assert.deepEqual(Object.keys(identity).sort(), ['businessId', 'deviceId', 'ownerUserId', 'port', 'workspaceId']);
  assert.equal(identity.businessId, 'biz-1');
  assert.equal(identity.ownerUserId, 'owner-1');
  assert.equal(identity.deviceId, 'host-device');
  assert.equal(ready.endpoint, `http://127.0.0.1:${identity.port}`);
  assert.equal(ready.workspaceId, identity.workspaceId);
  assert.match(ready.workspaceId, /^[A-Za-z0-9_-]{1,100}$/);
  assert.deepEqual(Object.keys(ready).sort(), ['endpoint', 'workspaceId']);
  assert.equal(fs.statSync(path.join(folder, 'host.json')).mode & 0o777, 0o600);
  for (const name of fs.readdirSync(folder)) {
    assert.equal(fs.statSync(path.join(folder, name)).mode & 0o077, 0, name);
  }

  const caps = await call(identity.port, 'GET', `/v1/workspaces/${ready.workspaceId}/capabilities`, {
    token: request.sessionToken,
  });
  assert.equal(caps.status, 200);
  await call(identity.port, 'POST', '/v1/host/reconnect', { token: request.controlToken, body: { sessionToken: token() } });
  assert.equal(host.stdout(), JSON.stringify(ready) + '\n');
  const files = [host.stderr(), ...fs.readdirSync(folder).map((n) => fs.readFileSync(path.join(folder, n)).toString('latin1'))];
  for (const text of files) {
    assert.ok(!text.includes(request.sessionToken), 'session token in the clear');
    assert.ok(!text.includes(request.controlToken), 'control token in the clear');
  }
});

test('a second host on a busy folder exits at once with status 1', async (t) => {
  const folder = tempFolder(t);
  const first = runHost(folder, JSON.stringify(startupRequest()) + '\n');
  t.after(() => first.stop());
  await first.ready;
  const second = runHost(folder, JSON.stringify(startupRequest()) + '\n');
  assert.equal(await second.exited, 1);
  assert.equal(second.stdout(), '');
  assert.match(second.stderr(), /Another host is already serving this folder/);
  assert.equal(first.child.exitCode, null);
});

test('a restart on the same folder keeps workspace, people, devices and tasks, and its port when free', async (t) => {
  const folder = tempFolder(t);
  const request = startupRequest();
  const first = runHost(folder, JSON.stringify(request) + '\n');
  const ready = await first.ready;
  const port = Number(new URL(ready.endpoint).port);
  const W = `/v1/workspaces/${ready.workspaceId}`;
  const owner = request.sessionToken;
  const inv = await call(port, 'POST', `${W}/invitations`, { token: owner, body: { kind: 'member', role: 'viewer' } });
  const viewerToken = token();
  const joined = await call(port, 'POST', '/v1/enroll', {
    body: { code: inv.body.code, deviceId: 'viewer-pc', deviceName: 'Viewer PC', sessionToken: viewerToken },
  });
  assert.equal(joined.status, 200, joined.text);
  const task = await call(port, 'POST', `${W}/tasks`, { token: owner, body: { title: 'Order stock' } });
  assert.equal(task.status, 201);
  await first.stop();

  const again = { ...request, controlToken: token(), sessionToken: token() };
  const second = runHost(folder, JSON.stringify(again) + '\n');
  t.after(() => second.stop());
  const ready2 = await second.ready;
  assert.deepEqual(ready2, ready);
  const tasks = await call(port, 'GET', `${W}/tasks`, { token: again.sessionToken });
  assert.deepEqual(tasks.body, [task.body]);
  const members = await call(port, 'GET', `${W}/members`, { token: again.sessionToken });
  assert.deepEqual(
    members.body.map((m) => [m.userId, m.role]),
    [
      ['owner-1', 'owner'],
      [joined.body.userId, 'viewer'],
    ],
  );
  const devices = await call(port, 'GET', `${W}/devices`, { token: again.sessionToken });
  assert.deepEqual(devices.body.map((d) => d.deviceId).sort(), ['host-device', 'viewer-pc']);
  // The enrolled device keeps its session; the replaced tokens no longer work.
  assert.equal((await call(port, 'GET', `${W}/tasks`, { token: viewerToken })).status, 200);
  assert.equal((await call(port, 'GET', `${W}/tasks`, { token: owner })).status, 401);
  const oldControl = await call(port, 'POST', '/v1/host/reconnect', {
    token: request.controlToken,
    body: { sessionToken: token() },
  });
  assert.equal(oldControl.status, 401);
});

test('a restart for another business or another owner is refused', async (t) => {
  const folder = tempFolder(t);
  const first = runHost(folder, JSON.stringify(startupRequest()) + '\n');
  await first.ready;
  await first.stop();
  for (const [change, sentence] of [
    [{ businessId: 'biz-2' }, /another business/],
    [{ userId: 'owner-2' }, /another owner/],
  ]) {
    const host = runHost(folder, JSON.stringify(startupRequest(change)) + '\n');
    assert.equal(await host.exited, 1);
    assert.match(host.stderr(), sentence);
  }
});

test('the capability document names exactly what the host serves', async (t) => {
  const h = await inProcessHost(t);
  const owner = await h.api('GET', 'capabilities', { token: h.owner });
  assert.deepEqual(owner.body, {
    version: 1,
    workspaceId: h.host.workspaceId,
    userId: 'owner-1',
    enrollment: true,
    areas: ['tasks'],
    role: 'owner',
    deviceRenewal: true,
  });
  const viewer = await enrolled(h, 'member', 'viewer');
  const doc = await h.api('GET', 'capabilities', { token: viewer.token });
  assert.equal(doc.body.role, 'viewer');
  assert.equal(doc.body.userId, viewer.userId);
});

test('requests without a valid session, unknown paths and bad bodies are refused', async (t) => {
  const h = await inProcessHost(t);
  const cases = [
    ['no session', 'GET', 'tasks', {}, 401],
    ['unknown token', 'GET', 'tasks', { token: token() }, 401],
    ['control token as session', 'GET', 'tasks', { token: h.request.controlToken }, 401],
    ['session token on reconnect', 'POST', '/v1/host/reconnect', { token: h.owner, body: { sessionToken: token() } }, 401],
    ['another workspace', 'GET', '/v1/workspaces/ws-other/tasks', { token: h.owner }, 404],
    ['unknown resource', 'GET', 'ownership', { token: h.owner }, 404],
    ['unknown resource without session', 'GET', 'contacts', {}, 404],
    ['unknown method', 'PUT', 'tasks', { token: h.owner, body: {} }, 404],
    ['unknown task', 'GET', 'tasks/nope', { token: h.owner }, 404],
    ['unsafe record id', 'GET', 'tasks/a.b', { token: h.owner }, 404],
    ['deeper path', 'GET', 'tasks/a/b', { token: h.owner }, 404],
    ['root', 'GET', '/', {}, 404],
    ['bad JSON', 'POST', 'tasks', { token: h.owner, raw: '{"title":' }, 400],
    ['array body', 'POST', 'tasks', { token: h.owner, raw: '[]' }, 400],
    ['blank title', 'POST', 'tasks', { token: h.owner, body: { title: '  ' } }, 400],
    ['body over 1 MiB', 'POST', 'tasks', { token: h.owner, raw: JSON.stringify({ title: 'x'.repeat(1024 * 1024) }) }, 413],
  ];
  for (const [name, method, rest, options, status] of cases) {
    const res = await h.api(method, rest, options);
    assert.equal(res.status, status, `${name}: ${res.text}`);
    assert.equal(typeof res.body.error, 'string', name);
  }
});

test('the control token only replaces the operator device session', async (t) => {
  const h = await inProcessHost(t);
  const next = token();
  const res = await h.api('POST', '/v1/host/reconnect', { token: h.request.controlToken, body: { sessionToken: next } });
  assert.equal(res.status, 200, res.text);
  assert.equal((await h.api('GET', 'capabilities', { token: h.owner })).status, 401);
  const doc = await h.api('GET', 'capabilities', { token: next });
  assert.equal(doc.body.role, 'owner');
  const bad = await h.api('POST', '/v1/host/reconnect', { token: h.request.controlToken, body: { sessionToken: 'x' } });
  assert.equal(bad.status, 400);
  for (const rest of ['tasks', 'capabilities', 'devices']) {
    assert.equal((await h.api('GET', rest, { token: h.request.controlToken })).status, 401, rest);
  }
});

test('a session renews with its refresh token, and a repeated renewal answers the same', async (t) => {
  const h = await inProcessHost(t);
  const refresh = token();
  assert.equal((await h.api('POST', 'session', { token: h.owner, body: { refreshToken: refresh } })).status, 200);
  assert.equal((await h.api('POST', 'session', { body: { refreshToken: token() } })).status, 401);
  const renewal = { refreshToken: refresh, nextRefreshToken: token(), sessionToken: token() };
  const first = await h.api('POST', 'session/renew', { body: renewal });
  assert.equal(first.status, 200, first.text);
  assert.deepEqual(first.body, { workspaceId: h.host.workspaceId, userId: 'owner-1', deviceId: 'host-device' });
  assert.equal((await h.api('GET', 'capabilities', { token: h.owner })).status, 401);
  assert.equal((await h.api('GET', 'capabilities', { token: renewal.sessionToken })).status, 200);

  const again = await h.api('POST', 'session/renew', { body: renewal });
  assert.deepEqual([again.status, again.body], [first.status, first.body]);
  assert.equal((await h.api('GET', 'capabilities', { token: renewal.sessionToken })).status, 200);

  const refused = [
    ['another session with the used refresh token', { ...renewal, sessionToken: token() }],
    ['another next token with the used refresh token', { ...renewal, nextRefreshToken: token() }],
    ['an unknown refresh token', { refreshToken: token(), nextRefreshToken: token(), sessionToken: token() }],
  ];
  for (const [name, body] of refused) {
    assert.equal((await h.api('POST', 'session/renew', { body })).status, 401, name);
  }
  assert.equal((await h.api('POST', 'session/renew', { body: { refreshToken: refresh } })).status, 400);
  // The next renewal uses the refresh token the last one installed.
  const next = { refreshToken: renewal.nextRefreshToken, nextRefreshToken: token(), sessionToken: token() };
  assert.equal((await h.api('POST', 'session/renew', { body: next })).status, 200);
  assert.equal((await h.api('POST', 'session/renew', { body: renewal })).status, 401);
});

test('invitations: made by the owner, listed without codes, used once, revoked and expiring', async (t) => {
  const h = await inProcessHost(t);
  const made = await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'member', role: 'member', name: 'Ann' } });
  assert.equal(made.status, 201);
  assert.deepEqual(Object.keys(made.body).sort(), ['code', 'expiresAt', 'invitationId']);
  assert.match(made.body.code, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(Date.parse(made.body.expiresAt), h.clock.ms + 7 * DAY);

  const listed = await h.api('GET', 'invitations', { token: h.owner });
  assert.equal(listed.body.length, 1);
  assert.equal(listed.body[0].invitationId, made.body.invitationId);
  assert.equal(listed.body[0].state, 'open');
  assert.ok(!JSON.stringify(listed.body).includes(made.body.code));
  assert.ok(!('code' in listed.body[0]));

  const enroll = (code, deviceId) =>
    h.api('POST', '/v1/enroll', { body: { code, deviceId, deviceName: 'Laptop', sessionToken: token() } });
  const first = await enroll(made.body.code, 'ann-laptop');
  assert.equal(first.status, 200);
  assert.deepEqual(Object.keys(first.body).sort(), ['deviceId', 'userId', 'workspaceId']);
  assert.equal(first.body.workspaceId, h.host.workspaceId);
  assert.equal(first.body.deviceId, 'ann-laptop');
  assert.notEqual(first.body.userId, 'owner-1');

  const revoked = await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'device' } });
  assert.equal((await h.api('DELETE', `invitations/${revoked.body.invitationId}`, { token: h.owner })).status, 200);
  assert.equal((await h.api('DELETE', 'invitations/inv-unknown', { token: h.owner })).status, 404);
  const expiring = await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'device' } });
  const lastMoment = await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'device' } });
  h.clock.ms += 7 * DAY - 1;
  assert.equal((await enroll(lastMoment.body.code, 'just-in-time')).status, 200);
  h.clock.ms += 1;
  const states = Object.fromEntries(
    (await h.api('GET', 'invitations', { token: h.owner })).body.map((i) => [i.invitationId, i.state]),
  );
  assert.equal(states[revoked.body.invitationId], 'revoked');
  assert.equal(states[expiring.body.invitationId], 'expired');
  assert.equal(states[made.body.invitationId], 'used');

  for (const [name, code] of [
    ['used', made.body.code],
    ['revoked', revoked.body.code],
    ['expired', expiring.body.code],
    ['unknown', token()],
    ['missing', undefined],
  ]) {
    const res = await enroll(code, `dev-${name}`);
    assert.equal(res.status, 401, name);
    assert.equal(res.body.error, 'Invitation is invalid or expired', name);
  }
  const bad = await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'member', role: 'owner' } });
  assert.equal(bad.status, 400);
  assert.equal((await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'guest' } })).status, 400);
});

test('a device invitation enrols another device of the same person; enrolment checks its body', async (t) => {
  const h = await inProcessHost(t);
  const second = await enrolled(h, 'device', 'member', 'owner-phone');
  assert.equal(second.userId, 'owner-1');
  const doc = await h.api('GET', 'capabilities', { token: second.token });
  assert.equal(doc.body.role, 'owner');

  const inv = await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'device' } });
  const cases = [
    ['device id already enrolled', { deviceId: 'owner-phone', sessionToken: token() }, 409],
    ['session token of another device', { deviceId: 'fresh', sessionToken: second.token }, 409],
    ['unsafe device id', { deviceId: '../x', sessionToken: token() }, 400],
    ['short session token', { deviceId: 'fresh', sessionToken: 'short' }, 400],
    ['device name not text', { deviceId: 'fresh', sessionToken: token(), deviceName: 5 }, 400],
  ];
  for (const [name, body, status] of cases) {
    const res = await h.api('POST', '/v1/enroll', { body: { code: inv.body.code, deviceName: 'x', ...body } });
    assert.equal(res.status, status, `${name}: ${res.text}`);
  }
  // None of the refusals used the code up.
  const ok = await h.api('POST', '/v1/enroll', {
    body: { code: inv.body.code, deviceId: 'fresh', deviceName: '', sessionToken: token() },
  });
  assert.equal(ok.status, 200, ok.text);
});

test('roles are enforced by the host', async (t) => {
  const h = await inProcessHost(t);
  const member = await enrolled(h, 'member', 'member', 'member-pc');
  const viewer = await enrolled(h, 'member', 'viewer', 'viewer-pc');
  const tokens = { owner: h.owner, member: member.token, viewer: viewer.token };
  const taskFor = async () => (await h.api('POST', 'tasks', { token: h.owner, body: { title: 'Shared' } })).body;
  // [operation, owner, member, viewer]
  const table = [
    ['GET tasks', 200, 200, 200],
    ['POST tasks', 201, 201, 403],
    ['PATCH task', 200, 200, 403],
    ['DELETE task', 200, 200, 403],
    ['GET invitations', 200, 403, 403],
    ['POST invitations', 201, 403, 403],
    ['DELETE invitation', 200, 403, 403],
    ['GET members', 200, 403, 403],
    ['GET devices', 200, 200, 200],
    ["DELETE another person's device", 200, 404, 404],
  ];
  for (const [operation, ...expected] of table) {
    for (const [i, role] of ['owner', 'member', 'viewer'].entries()) {
      const bearer = tokens[role];
      let res;
      if (operation === 'GET tasks') res = await h.api('GET', 'tasks', { token: bearer });
      if (operation === 'POST tasks') res = await h.api('POST', 'tasks', { token: bearer, body: { title: 'Mine' } });
      if (operation === 'PATCH task') {
        const task = await taskFor();
        res = await h.api('PATCH', `tasks/${task.id}`, { token: bearer, body: { version: task.version, done: true } });
      }
      if (operation === 'DELETE task') {
        const task = await taskFor();
        res = await h.api('DELETE', `tasks/${task.id}`, { token: bearer, body: { version: task.version } });
      }
      if (operation === 'GET invitations') res = await h.api('GET', 'invitations', { token: bearer });
      if (operation === 'POST invitations') res = await h.api('POST', 'invitations', { token: bearer, body: { kind: 'device' } });
      if (operation === 'DELETE invitation') {
        const inv = await h.api('POST', 'invitations', { token: h.owner, body: { kind: 'device' } });
        res = await h.api('DELETE', `invitations/${inv.body.invitationId}`, { token: bearer });
      }
      if (operation === 'GET members') res = await h.api('GET', 'members', { token: bearer });
      if (operation === 'GET devices') res = await h.api('GET', 'devices', { token: bearer });
      if (operation === "DELETE another person's device") {
        const other = await enrolled(h, 'member', 'member');
        res = await h.api('DELETE', `devices/${other.deviceId}`, { token: bearer });
      }
      assert.equal(res.status, expected[i], `${operation} as ${role}: ${res.text}`);
    }
  }
  // Devices: the owner sees every device, the others only their own.
  const seen = async (bearer) => (await h.api('GET', 'devices', { token: bearer })).body.map((d) => d.deviceId);
  assert.deepEqual(await seen(viewer.token), ['viewer-pc']);
  assert.ok((await seen(h.owner)).includes('member-pc'));
  // Anyone may remove a device of their own.
  assert.equal((await h.api('DELETE', 'devices/viewer-pc', { token: viewer.token })).status, 200);
});

test('tasks carry an integer version raised on every change; stale versions are refused', async (t) => {
  const h = await inProcessHost(t);
  const made = await h.api('POST', 'tasks', { token: h.owner, body: { title: '  Call the bank ' } });
  assert.deepEqual(Object.keys(made.body).sort(), ['done', 'id', 'title', 'version']);
  assert.equal(made.body.title, 'Call the bank');
  assert.equal(made.body.done, 0);
  assert.equal(made.body.version, 1);
  const id = made.body.id;
  const done = await h.api('PATCH', `tasks/${id}`, { token: h.owner, body: { version: 1, done: true } });
  assert.deepEqual(done.body, { id, title: 'Call the bank', version: 2, done: 1 });
  const renamed = await h.api('PATCH', `tasks/${id}`, { token: h.owner, body: { version: 2, title: 'Call' } });
  assert.deepEqual(renamed.body, { id, title: 'Call', version: 3, done: 1 });
  const cases = [
    ['PATCH with a stale version', 'PATCH', { version: 2, done: false }, 409],
    ['PATCH without a version', 'PATCH', { done: false }, 400],
    ['PATCH with a text version', 'PATCH', { version: '3', done: false }, 400],
    ['PATCH with done as text', 'PATCH', { version: 3, done: 'yes' }, 400],
    ['DELETE with a stale version', 'DELETE', { version: 1 }, 409],
    ['DELETE without a version', 'DELETE', undefined, 400],
  ];
  for (const [name, method, body, status] of cases) {
    const res = await h.api(method, `tasks/${id}`, { token: h.owner, body });
    assert.equal(res.status, status, `${name}: ${res.text}`);
  }
  assert.deepEqual((await h.api('GET', `tasks/${id}`, { token: h.owner })).body, renamed.body);
  assert.equal((await h.api('DELETE', `tasks/${id}`, { token: h.owner, body: { version: 3 } })).status, 200);
  assert.deepEqual((await h.api('GET', 'tasks', { token: h.owner })).body, []);
  assert.equal((await h.api('PATCH', `tasks/${id}`, { token: h.owner, body: { version: 3 } })).status, 404);
});

test('removing a device ends its session at once', async (t) => {
  const h = await inProcessHost(t);
  const member = await enrolled(h, 'member', 'member', 'member-pc');
  assert.equal((await h.api('GET', 'tasks', { token: member.token })).status, 200);
  assert.equal((await h.api('DELETE', 'devices/member-pc', { token: h.owner })).status, 200);
  assert.equal((await h.api('GET', 'tasks', { token: member.token })).status, 401);
  assert.equal((await h.api('DELETE', 'devices/member-pc', { token: h.owner })).status, 404);
  // The person stays a member; a new device invitation is the way back.
  const members = (await h.api('GET', 'members', { token: h.owner })).body;
  assert.ok(members.some((m) => m.userId === member.userId && m.devices === 0));
});

test('a repeated write with the same Idempotency-Key from the same device answers the first answer', async (t) => {
  const h = await inProcessHost(t);
  const member = await enrolled(h, 'member', 'member');
  const first = await h.api('POST', 'tasks', { token: h.owner, key: 'req-1', body: { title: 'Once' } });
  const again = await h.api('POST', 'tasks', { token: h.owner, key: 'req-1', body: { title: 'Once' } });
  assert.deepEqual([again.status, again.body], [first.status, first.body]);
  const other = await h.api('POST', 'tasks', { token: member.token, key: 'req-1', body: { title: 'Once' } });
  assert.notEqual(other.body.id, first.body.id);
  assert.equal((await h.api('GET', 'tasks', { token: h.owner })).body.length, 2);

  const id = first.body.id;
  const edit = await h.api('PATCH', `tasks/${id}`, { token: h.owner, key: 'req-1-edit', body: { version: 1, done: true } });
  const editAgain = await h.api('PATCH', `tasks/${id}`, { token: h.owner, key: 'req-1-edit', body: { version: 1, done: true } });
  assert.deepEqual(editAgain.body, edit.body);
  assert.equal(editAgain.body.version, 2);
  // A refusal is the first answer too.
  const stale = await h.api('DELETE', `tasks/${id}`, { token: h.owner, key: 'req-1-cleanup', body: { version: 1 } });
  assert.equal(stale.status, 409);
  const staleAgain = await h.api('DELETE', `tasks/${id}`, { token: h.owner, key: 'req-1-cleanup', body: { version: 2 } });
  assert.equal(staleAgain.status, 409);
  // The same key for another request is refused rather than answered wrongly.
  const clash = await h.api('DELETE', `tasks/${id}`, { token: h.owner, key: 'req-1', body: { version: 2 } });
  assert.equal(clash.status, 409);
  assert.match(clash.body.error, /Idempotency-Key/);
  assert.equal((await h.api('GET', `tasks/${id}`, { token: h.owner })).status, 200);
});

test('a repeated invitation gets the same invitation with a fresh code', async (t) => {
  const h = await inProcessHost(t);
  const body = { kind: 'member', role: 'member' };
  const first = await h.api('POST', 'invitations', { token: h.owner, key: 'inv-1', body });
  const again = await h.api('POST', 'invitations', { token: h.owner, key: 'inv-1', body });
  assert.equal(again.status, 201);
  assert.equal(again.body.invitationId, first.body.invitationId);
  assert.equal(again.body.expiresAt, first.body.expiresAt);
  assert.notEqual(again.body.code, first.body.code);
  assert.equal((await h.api('GET', 'invitations', { token: h.owner })).body.length, 1);
  const enroll = (code, deviceId) =>
    h.api('POST', '/v1/enroll', { body: { code, deviceId, deviceName: 'x', sessionToken: token() } });
  assert.equal((await enroll(first.body.code, 'd1')).status, 401);
  assert.equal((await enroll(again.body.code, 'd2')).status, 200);
  const used = await h.api('POST', 'invitations', { token: h.owner, key: 'inv-1', body });
  assert.equal(used.status, 409);
  const db = fs.readFileSync(path.join(h.folder, 'workspace.sqlite3')).toString('latin1');
  const wal = fs.readFileSync(path.join(h.folder, 'workspace.sqlite3-wal')).toString('latin1');
  for (const code of [first.body.code, again.body.code]) assert.ok(!db.includes(code) && !wal.includes(code));
});

test('the host outlives the program that started it and its closed pipes', async (t) => {
  const folder = tempFolder(t);
  const request = startupRequest();
  // Starts the host the way the program does (stdin and stdout as pipes,
  // stderr to host.log, its own process group), reads the ready line, and
  // exits without waiting for it.
  const launcher = `
    const fs = require('node:fs');
    const { spawn } = require('node:child_process');
    const [index, folder, line] = process.argv.slice(1);
    fs.mkdirSync(folder, { recursive: true });
    const log = fs.openSync(folder + '/host.log', 'a');
    const host = spawn(process.execPath, [index, 'workspace-pilot-host', folder],
      { stdio: ['pipe', 'pipe', log], detached: true });
    host.stdin.end(line + '\\n');
    let out = '';
    host.stdout.on('data', (d) => {
      out += d;
      if (!out.includes('\\n')) return;
      process.stdout.write(JSON.stringify({ pid: host.pid, ready: JSON.parse(out) }) + '\\n');
      process.exit(0);
    });`;
  const run = spawn(process.execPath, ['-e', launcher, INDEX, folder, JSON.stringify(request)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let text = '';
  run.stdout.setEncoding('utf8').on('data', (d) => (text += d));
  const code = await new Promise((resolve) => run.on('exit', resolve));
  assert.equal(code, 0);
  const { pid, ready } = JSON.parse(text);
  t.after(() => {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  });
  const port = Number(new URL(ready.endpoint).port);
  const caps = await call(port, 'GET', `/v1/workspaces/${ready.workspaceId}/capabilities`, {
    token: request.sessionToken,
  });
  assert.equal(caps.status, 200);
  // Stopped by its pid, it ends and frees the folder for the next host.
  process.kill(pid, 'SIGTERM');
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    try {
      process.kill(pid, 0);
    } catch {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.throws(() => process.kill(pid, 0));
  assert.match(fs.readFileSync(path.join(folder, 'host.log'), 'utf8'), /stopping on SIGTERM/);
  const next = runHost(folder, JSON.stringify(startupRequest()) + '\n');
  t.after(() => next.stop());
  assert.deepEqual(await next.ready, ready);
});

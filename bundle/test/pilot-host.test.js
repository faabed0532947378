'use strict';
// The local Team host mode: the startup exchange, host.json, the reconnect,
// the session and its renewal, and the tasks of the shared workspace.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { INDEX } = require('./helpers');

const TOKEN = (c) => c.repeat(43);

function startHost(t, folder, request) {
  const child = spawn(process.execPath, [INDEX, 'workspace-pilot-host', folder], { stdio: ['pipe', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdin.end(typeof request === 'string' ? request : `${JSON.stringify(request)}\n`);
  return new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ child, line: out.slice(0, nl), stderr: () => stderr });
    });
    child.on('exit', (code) => resolve({ child, line: null, code, stderr: () => stderr }));
  });
}

async function call(endpoint, method, p, { token, body, key } = {}) {
  const headers = {};
  if (token) headers.authorization = `Bearer ${token}`;
  if (key) headers['idempotency-key'] = key;
  if (body !== undefined) headers['content-type'] = 'application/json';
  const res = await fetch(endpoint + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, json: await res.json() };
}

function folder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-pilot-host-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const startup = {
  businessId: 'biz_1',
  businessName: 'Shop',
  controlToken: TOKEN('c'),
  deviceId: TOKEN('d'),
  deviceName: 'Desk',
  sessionToken: TOKEN('s'),
  userId: 'user-1',
};

test('the ready line, host.json and the capability document', async (t) => {
  const dir = folder(t);
  const host = await startHost(t, dir, startup);
  const ready = JSON.parse(host.line);
  assert.match(ready.endpoint, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.match(ready.workspaceId, /^ws_[0-9a-f]{24}$/);
  const identity = JSON.parse(fs.readFileSync(path.join(dir, 'host.json'), 'utf8'));
  assert.deepEqual(identity, {
    businessId: 'biz_1',
    ownerUserId: 'user-1',
    port: Number(new URL(ready.endpoint).port),
    workspaceId: ready.workspaceId,
    deviceId: TOKEN('d'),
  });
  const caps = await call(ready.endpoint, 'GET', `/v1/workspaces/${ready.workspaceId}/capabilities`, { token: TOKEN('s') });
  assert.equal(caps.status, 200);
  assert.deepEqual(caps.json, {
    version: 1,
    workspaceId: ready.workspaceId,
    userId: 'user-1',
    enrollment: true,
    areas: ['tasks'],
    role: 'owner',
    deviceRenewal: true,
    customerBinding: null,
  });
  const refused = await call(ready.endpoint, 'GET', `/v1/workspaces/${ready.workspaceId}/capabilities`, { token: TOKEN('x') });
  assert.deepEqual(refused, { status: 401, json: { error: 'Session expired' } });
  // No token ever reaches the folder or the log.
  for (const name of fs.readdirSync(dir)) assert.ok(!fs.readFileSync(path.join(dir, name), 'utf8').includes(TOKEN('c')));
  assert.ok(!host.stderr().includes(TOKEN('s')));
});

test('a second start keeps the workspace id; bad startup requests end the host', async (t) => {
  const dir = folder(t);
  const first = JSON.parse((await startHost(t, dir, startup)).line);
  const second = JSON.parse((await startHost(t, dir, startup)).line);
  assert.equal(second.workspaceId, first.workspaceId);
  assert.notEqual(second.endpoint, first.endpoint);
  for (const bad of ['not json\n', '[]\n', `${JSON.stringify({ ...startup, controlToken: 5 })}\n`, `${JSON.stringify({ ...startup, businessId: '../x' })}\n`]) {
    const host = await startHost(t, folder(t), bad);
    assert.equal(host.line, null);
    assert.equal(host.code, 2);
    assert.match(host.stderr(), /cannot start/);
  }
});

test('the reconnect, the refresh token and a renewal sent twice', async (t) => {
  const { endpoint, workspaceId } = JSON.parse((await startHost(t, folder(t), startup)).line);
  const caps = (token) => call(endpoint, 'GET', `/v1/workspaces/${workspaceId}/capabilities`, { token });
  assert.deepEqual(await call(endpoint, 'POST', '/v1/host/reconnect', { token: TOKEN('s'), body: { sessionToken: TOKEN('n') } }), {
    status: 401,
    json: { error: 'Unknown control token' },
  });
  assert.equal((await call(endpoint, 'POST', '/v1/host/reconnect', { token: TOKEN('c'), body: { sessionToken: TOKEN('n') } })).status, 200);
  assert.equal((await caps(TOKEN('s'))).status, 401);
  assert.equal((await caps(TOKEN('n'))).status, 200);

  assert.equal((await call(endpoint, 'POST', `/v1/workspaces/${workspaceId}/session`, { token: TOKEN('n'), body: { refreshToken: TOKEN('r') } })).status, 200);
  const renewal = { refreshToken: TOKEN('r'), nextRefreshToken: TOKEN('R'), sessionToken: TOKEN('m') };
  const renewed = await call(endpoint, 'POST', `/v1/workspaces/${workspaceId}/session/renew`, { body: renewal });
  assert.deepEqual(renewed, { status: 200, json: { workspaceId, userId: 'user-1', deviceId: TOKEN('d') } });
  // The same renewal again (its answer was lost) is answered the same way.
  assert.equal((await call(endpoint, 'POST', `/v1/workspaces/${workspaceId}/session/renew`, { body: renewal })).status, 200);
  assert.equal((await caps(TOKEN('n'))).status, 401);
  assert.equal((await caps(TOKEN('m'))).status, 200);
  const stale = await call(endpoint, 'POST', `/v1/workspaces/${workspaceId}/session/renew`, { body: { ...renewal, sessionToken: TOKEN('o') } });
  assert.deepEqual(stale, { status: 401, json: { error: 'Unknown refresh token' } });
});

test('tasks of the shared workspace, with idempotency keys', async (t) => {
  const dir = folder(t);
  const { endpoint, workspaceId } = JSON.parse((await startHost(t, dir, startup)).line);
  const tasks = `/v1/workspaces/${workspaceId}/tasks`;
  const token = TOKEN('s');
  assert.deepEqual(await call(endpoint, 'GET', tasks, { token }), { status: 200, json: [] });
  const made = await call(endpoint, 'POST', tasks, { token, body: { title: 'Call' }, key: 'req-1' });
  assert.equal(made.status, 201);
  assert.equal(made.json.title, 'Call');
  const again = await call(endpoint, 'POST', tasks, { token, body: { title: 'Call' }, key: 'req-1' });
  assert.deepEqual(again, made);
  assert.equal((await call(endpoint, 'GET', tasks, { token })).json.length, 1);
  const patched = await call(endpoint, 'PATCH', `${tasks}/${made.json.id}`, { token, body: { done: true } });
  assert.equal(patched.json.done, true);
  assert.deepEqual(await call(endpoint, 'PATCH', `${tasks}/${made.json.id}`, { token, body: { done: 'yes' } }), { status: 400, json: { error: 'Invalid task state' } });
  assert.deepEqual(await call(endpoint, 'POST', tasks, { token, body: { title: 5 } }), { status: 400, json: { error: 'A task needs a title' } });
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'tasks.json'), 'utf8'))[0].done, true);
  assert.equal((await call(endpoint, 'DELETE', `${tasks}/${made.json.id}`, { token })).status, 200);
  assert.deepEqual(await call(endpoint, 'GET', `${tasks}/${made.json.id}`, { token }), { status: 404, json: { error: 'No such task' } });
  assert.deepEqual(await call(endpoint, 'GET', `/v1/workspaces/${workspaceId}/contacts`, { token }), { status: 404, json: { error: 'no route' } });
  assert.equal((await call(endpoint, 'GET', tasks)).status, 401);
});

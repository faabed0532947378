'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');
const { INDEX, makeSandbox, runOnce } = require('./helpers');

const ADMIN = '123456789012345678901234567890123456789';

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function startBridge(box) {
  const port = await freePort();
  const child = spawn(process.execPath, [INDEX, 'bridge-server', String(port)], {
    env: { ...box.env, QV_BRIDGE_ADMIN_TOKEN: ADMIN },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  await new Promise((resolve, reject) => {
    const check = setInterval(() => {
      if (stderr.includes('listening')) {
        clearInterval(check);
        resolve();
      }
    }, 20);
    child.on('exit', (code) => {
      clearInterval(check);
      reject(new Error(`bridge exited ${code}: ${stderr}`));
    });
  });
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    port,
    host: `127.0.0.1:${port}`,
    stderr: () => stderr,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

test('admin endpoints need the admin token and the loopback Host', async (t) => {
  const box = makeSandbox();
  const bridge = await startBridge(box);
  t.after(async () => {
    await bridge.stop();
    box.cleanup();
  });
  const body = JSON.stringify({ projectId: 'p1', topicId: 't1' });
  const cases = [
    { name: 'no token', headers: { Host: bridge.host }, status: 401 },
    { name: 'wrong token', headers: { Host: bridge.host, 'X-Dravik-Admin-Token': ADMIN + '0' }, status: 401 },
    { name: 'foreign host', headers: { Host: `evil.example:${bridge.port}`, 'X-Dravik-Admin-Token': ADMIN }, status: 403 },
    { name: 'other port', headers: { Host: '127.0.0.1:1', 'X-Dravik-Admin-Token': ADMIN }, status: 403 },
    // Node's server refuses an HTTP/1.1 request without Host before we see it.
    { name: 'no host', headers: { 'X-Dravik-Admin-Token': ADMIN }, status: 400 },
    { name: 'right', headers: { Host: bridge.host, 'X-Dravik-Admin-Token': ADMIN }, status: 200 },
  ];
  for (const c of cases) {
    const res = await request(bridge.port, { method: 'POST', path: '/admin/notify-history-updated', headers: c.headers, body });
    assert.equal(res.status, c.status, c.name);
  }
  const bad = await request(bridge.port, {
    method: 'POST',
    path: '/admin/broadcast-alert',
    headers: { Host: bridge.host, 'X-Dravik-Admin-Token': ADMIN },
    body: 'not json',
  });
  assert.equal(bad.status, 400);
  const op = await request(bridge.port, {
    path: '/admin/windows-operator/status',
    headers: { Host: bridge.host, 'X-Dravik-Admin-Token': ADMIN },
  });
  assert.deepEqual(JSON.parse(op.text), { running: false, stopped: false, job: null });
  assert.equal(bridge.stderr().split('notify-history-updated').length - 1, 1);
});

test('companion API: token from bridge-regenerate-token, status, history and events', async (t) => {
  const box = makeSandbox();
  const project = runOnce(box, ['create-project', 'P']).envelope.data;
  const topic = runOnce(box, ['create-topic', project.id, 'T']).envelope.data;
  runOnce(box, ['chat-append', project.id, topic.id, 'user', 'hello']);
  assert.equal(runOnce(box, ['bridge-status']).envelope.data, null);

  const bridge = await startBridge(box);
  t.after(async () => {
    await bridge.stop();
    box.cleanup();
  });
  const before = await request(bridge.port, { path: '/api/status', headers: { Host: bridge.host, Authorization: 'Bearer x' } });
  assert.equal(before.status, 401);

  const first = runOnce(box, ['bridge-regenerate-token']).envelope.data.token;
  const token = runOnce(box, ['bridge-regenerate-token']).envelope.data.token;
  assert.match(token, /^[0-9a-f]{64}$/);
  const auth = (tok) => ({ Host: bridge.host, Authorization: `Bearer ${tok}` });
  assert.equal((await request(bridge.port, { path: '/api/status', headers: auth(first) })).status, 401);
  // The companion token never opens the admin endpoints.
  assert.equal((await request(bridge.port, { path: '/admin/windows-operator/status', headers: auth(token) })).status, 401);

  const status = await request(bridge.port, { path: '/api/status', headers: auth(token) });
  assert.deepEqual(JSON.parse(status.text), { running: true, port: bridge.port, connectedClients: 0 });
  const hist = await request(bridge.port, {
    path: `/api/history?projectId=${project.id}&topicId=${topic.id}`,
    headers: auth(token),
  });
  assert.deepEqual(
    JSON.parse(hist.text).messages.map((m) => m.content),
    ['hello'],
  );

  // A companion on the event stream sees a history notice.
  const events = await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: bridge.port, path: '/api/events', headers: auth(token), setHost: false }, resolve);
    req.end();
  });
  let seen = '';
  events.setEncoding('utf8').on('data', (d) => (seen += d));
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(runOnce(box, ['bridge-status']).envelope.data, { running: true, port: bridge.port, connectedClients: 1 });
  await request(bridge.port, {
    method: 'POST',
    path: '/admin/notify-history-updated',
    headers: { Host: bridge.host, 'X-Dravik-Admin-Token': ADMIN },
    body: JSON.stringify({ projectId: project.id, topicId: topic.id }),
  });
  await new Promise((r) => setTimeout(r, 100));
  assert.match(seen, /event: history-updated/);
  events.destroy();
});

test('bridge-server refuses a bad port', () => {
  const box = makeSandbox();
  try {
    for (const port of ['0', '70000', '-1', 'x', '']) {
      const run = runOnce(box, ['bridge-server', port]);
      assert.notEqual(run.status, 0, port);
    }
  } finally {
    box.cleanup();
  }
});

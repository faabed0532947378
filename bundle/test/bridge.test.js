'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');
const { makeSandbox, runOnce } = require('./helpers');
const { request, startBridge: startBridgeWith } = require('./bridge-support');

const ADMIN = '123456789012345678901234567890123456789';

function startBridge(box) {
  return startBridgeWith(box, ADMIN);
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

test('a bridge whose piped input ends stops and frees its port', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const bridge = await startBridgeWith(box, ADMIN, {}, { stdin: 'pipe' });
  const before = await request(bridge.port, { headers: { Host: bridge.host } });
  assert.equal(before.status, 404);
  bridge.closeInput();
  const timer = new Promise((_, reject) => setTimeout(() => reject(new Error('still running')), 2000).unref());
  assert.equal(await Promise.race([bridge.exited, timer]), 0);
  await assert.rejects(request(bridge.port, { headers: { Host: bridge.host } }), { code: 'ECONNREFUSED' });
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

function rssBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

test('a body over the limit gets 413, whether its length is declared or not', async (t) => {
  const box = makeSandbox();
  const bridge = await startBridge(box);
  t.after(async () => {
    await bridge.stop();
    box.cleanup();
  });
  const headers = { Host: bridge.host, 'X-Dravik-Admin-Token': ADMIN };
  const big = JSON.stringify({ alertType: 'x', alertBody: 'a'.repeat(1024 * 1024) });
  const declared = await request(bridge.port, { method: 'POST', path: '/admin/broadcast-alert', headers, body: big });
  assert.deepEqual([declared.status, JSON.parse(declared.text)], [413, { error: 'Request body too large' }]);
  const chunked = await request(bridge.port, {
    method: 'POST',
    path: '/admin/broadcast-alert',
    headers: { ...headers, 'Transfer-Encoding': 'chunked' },
    body: big,
  });
  assert.equal(chunked.status, 413);
  // Just under the limit still goes through.
  const fits = JSON.stringify({ alertType: 'x', alertBody: 'a'.repeat(1024 * 1024 - 40) });
  const ok = await request(bridge.port, { method: 'POST', path: '/admin/broadcast-alert', headers, body: fits });
  assert.equal(ok.status, 200);
});

test('an event-stream client that stops reading is dropped and memory stays bounded', async (t) => {
  const box = makeSandbox();
  const bridge = await startBridge(box);
  const sockets = [];
  t.after(async () => {
    for (const s of sockets) s.destroy();
    await bridge.stop();
    box.cleanup();
  });
  const token = runOnce(box, ['bridge-regenerate-token']).envelope.data.token;
  const subscribe = (reading) =>
    new Promise((resolve, reject) => {
      const s = net.connect(bridge.port, '127.0.0.1', () => {
        s.write(`GET /api/events HTTP/1.1\r\nHost: ${bridge.host}\r\nAuthorization: Bearer ${token}\r\n\r\n`);
      });
      sockets.push(s);
      s.gone = new Promise((r) => s.on('close', r));
      s.received = 0;
      s.once('data', (d) => {
        s.received += d.length;
        if (reading) s.on('data', (more) => (s.received += more.length));
        else s.pause();
        resolve(s);
      });
      s.on('error', () => {});
      setTimeout(() => reject(new Error('no event stream')), 5000).unref();
    });
  const reader = await subscribe(true);
  const idle = [];
  for (let i = 0; i < 20; i++) idle.push(await subscribe(false));
  const before = rssBytes(bridge.pid);
  const headers = { Host: bridge.host, 'X-Dravik-Admin-Token': ADMIN };
  const alert = JSON.stringify({ alertType: 'big', alertBody: 'b'.repeat(200 * 1024) });
  for (let i = 0; i < 60; i++) {
    const res = await request(bridge.port, { method: 'POST', path: '/admin/broadcast-alert', headers, body: alert });
    assert.equal(res.status, 200);
  }
  const grown = rssBytes(bridge.pid) - before;
  // Every non-reading client was closed by the bridge (seen once it reads
  // again); the reader stays.
  for (const s of idle) s.resume();
  await Promise.race([
    Promise.all(idle.map((s) => s.gone)),
    new Promise((_, reject) => setTimeout(() => reject(new Error('non-reading clients kept')), 15000).unref()),
  ]);
  const status = await request(bridge.port, { path: '/api/status', headers: { Host: bridge.host, Authorization: `Bearer ${token}` } });
  assert.equal(JSON.parse(status.text).connectedClients, 1);
  assert.ok(!reader.destroyed);
  // 20 clients holding 60 alerts of 200 KB would be 240 MB; dropped, the
  // bridge stays within a small multiple of one client's bound.
  assert.ok(grown < 64 * 1024 * 1024, `grew by ${grown} bytes`);
  assert.match(bridge.stderr(), /dropped an event-stream client/);
});

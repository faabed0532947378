'use strict';
// The providers' request transport on node:https: a server whose authority
// the process trusts gets the JSON body whole and streams its events back; one
// it does not trust is refused with a sentence naming the provider. Trust
// comes from NODE_EXTRA_CA_CERTS, read at start-up, so the trusting side runs
// in a child process as the agent stream does.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { makeTls } = require('./tls-support');
const { postForEvents } = require('../lib/agent-runtime/http');

const HTTP = path.join(__dirname, '..', 'lib', 'agent-runtime', 'http.js');

// Streams two events back and keeps what each request brought.
async function startServer(tls) {
  const seen = [];
  const server = https.createServer({ key: fs.readFileSync(tls.key), cert: fs.readFileSync(tls.cert) }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write('data: {"n":1}\n\n');
      setTimeout(() => res.end('event: done\ndata: [DONE]\n\n'), 10);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `https://127.0.0.1:${server.address().port}/v1/chat`, seen, stop: () => new Promise((r) => server.close(r)) };
}

function runChild(url, env) {
  const script = `
    const { postForEvents } = require(${JSON.stringify(HTTP)});
    (async () => {
      const events = [];
      for await (const ev of postForEvents({ label: 'Provider', url: ${JSON.stringify(url)},
        headers: { authorization: 'Bearer k-1' }, body: { text: 'grüße ✓', n: [1, 2] } })) events.push(ev);
      process.stdout.write(JSON.stringify(events));
    })().catch((err) => { process.stdout.write(JSON.stringify({ error: err.message })); });`;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { env: { ...process.env, ...env } });
    let out = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('close', () => resolve(JSON.parse(out)));
  });
}

test('a provider request over https arrives whole and its events stream back; an untrusted server is refused', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-agent-post-'));
  const tls = makeTls(dir);
  const server = await startServer(tls);
  t.after(async () => {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const events = await runChild(server.url, { NODE_EXTRA_CA_CERTS: tls.ca });
  assert.deepEqual(events, [{ event: 'message', data: '{"n":1}' }, { event: 'done', data: '[DONE]' }]);
  assert.equal(server.seen.length, 1);
  const [req] = server.seen;
  assert.equal(req.method, 'POST');
  assert.equal(req.url, '/v1/chat');
  assert.deepEqual(JSON.parse(req.body), { text: 'grüße ✓', n: [1, 2] });
  assert.equal(Number(req.headers['content-length']), Buffer.byteLength(req.body));
  assert.equal(req.headers['content-type'], 'application/json');
  assert.equal(req.headers.accept, 'text/event-stream');
  assert.equal(req.headers.authorization, 'Bearer k-1');

  // This process does not trust the test authority.
  await assert.rejects(
    async () => {
      for await (const ev of postForEvents({ label: 'Provider', url: server.url, body: {} })) assert.fail(`no event expected: ${ev.data}`);
    },
    (err) => err.name === 'ProviderError' && err.message.startsWith(`Could not reach Provider at ${new URL(server.url).origin}: `),
  );
  assert.equal(server.seen.length, 1, 'nothing reaches an untrusted server');
});

test('onSent is called once the request has left, before its answer; a request that never leaves does not call it', async (t) => {
  const http = require('node:http');
  const { post } = require('../lib/agent-runtime/post');
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => res.end('ok'));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((r) => server.close(r)));

  let sent = 0;
  const res = await post(`http://127.0.0.1:${server.address().port}/v1`, { body: '{"a":1}', onSent: () => (sent += 1) });
  assert.equal(sent, 1, 'called before the answer arrived');
  assert.equal(res.status, 200);
  for await (const chunk of res.body) assert.equal(String(chunk), 'ok');
  assert.equal(sent, 1);

  let refused = 0;
  await assert.rejects(post('http://127.0.0.1:9/v1', { body: '{}', onSent: () => (refused += 1) }), { code: 'ECONNREFUSED' });
  assert.equal(refused, 0);
});

test('an onSent that throws fails its request, not the process', async (t) => {
  const http = require('node:http');
  const { post } = require('../lib/agent-runtime/post');
  let answer;
  const server = http.createServer((req, res) => {
    req.resume();
    answer = res;
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((r) => server.close(r)));
  await assert.rejects(
    post(`http://127.0.0.1:${server.address().port}/v1`, {
      body: '{}',
      onSent: () => {
        throw new Error('step writer broke');
      },
    }),
    { message: 'step writer broke' },
  );
  if (answer) answer.destroy();
});

test('timeoutMs ends a request whose answer or body does not come in time; one that finishes keeps no timer', async (t) => {
  const http = require('node:http');
  const { post, TimeoutError } = require('../lib/agent-runtime/post');
  const held = [];
  const server = http.createServer((req, res) => {
    req.resume();
    held.push(res);
    if (req.url === '/quick') res.end('ok');
    // A body that starts and then stalls.
    else if (req.url === '/stall') res.writeHead(200).write('part');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    held.forEach((res) => res.destroy());
    return new Promise((r) => server.close(r));
  });
  const base = `http://127.0.0.1:${server.address().port}`;

  await assert.rejects(post(`${base}/silent`, { body: '{}', timeoutMs: 50 }), (err) => err instanceof TimeoutError);

  const stalled = await post(`${base}/stall`, { body: '{}', timeoutMs: 80 });
  await assert.rejects(
    (async () => {
      for await (const chunk of stalled.body) assert.equal(String(chunk), 'part');
    })(),
    (err) => err instanceof TimeoutError,
  );

  const quick = await post(`${base}/quick`, { body: '{}', timeoutMs: 60000 });
  let text = '';
  for await (const chunk of quick.body) text += chunk;
  assert.equal(text, 'ok');
  // The finished request's timer is gone: nothing is left to keep a process up.
  await new Promise((r) => setImmediate(r));
  assert.equal(process.getActiveResourcesInfo().filter((r) => r === 'Timeout').length, 0);
});

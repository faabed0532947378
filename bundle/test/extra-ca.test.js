'use strict';
// A runtime handed its extra certificate file late (QV_DEFERRED_EXTRA_CA_CERTS)
// must trust exactly what one started with NODE_EXTRA_CA_CERTS trusts, and
// show the run the same environment.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const tls = require('node:tls');
const { spawn } = require('node:child_process');
const { makeSandbox, runOnceAsync } = require('./helpers');
const { makeTls } = require('./tls-support');
const { beyondRoots, DEFERRED } = require('../lib/extra-ca');

let box;
let ours;
let other;
let server;
let url;
let client;

test.before(async () => {
  box = makeSandbox();
  fs.mkdirSync(path.join(box.root, 'ours'));
  fs.mkdirSync(path.join(box.root, 'other'));
  ours = makeTls(path.join(box.root, 'ours'));
  other = makeTls(path.join(box.root, 'other'));
  server = https.createServer({ cert: fs.readFileSync(ours.cert), key: fs.readFileSync(ours.key) }, (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<html><head><title>Trusted</title></head><body><p>Reached.</p></body></html>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  url = `https://127.0.0.1:${server.address().port}/`;
  // What a run does first (index.js), then each way it reaches the server.
  client = path.join(box.root, 'client.js');
  fs.writeFileSync(client, `
    require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'extra-ca.js'))}).takeDeferred();
    const fs = require('node:fs');
    const https = require('node:https');
    const [url, otherCa] = process.argv.slice(2);
    const get = (options) => new Promise((done) => https.get(url, options, (res) => { res.resume(); done('ok ' + res.statusCode); })
      .on('error', (err) => done(err.code || err.message)));
    (async () => {
      const out = { env: process.env.NODE_EXTRA_CA_CERTS ?? null, deferred: process.env.${DEFERRED} ?? null };
      out.https = await get({ agent: false });
      out.fetch = await fetch(url).then((r) => 'ok ' + r.status, (err) => (err.cause && err.cause.code) || err.message);
      out.ownCa = await get({ agent: false, ca: fs.readFileSync(otherCa) });
      out.again = await get({ agent: false });
      process.stdout.write(JSON.stringify(out));
    })();
  `);
});

test.after(() => {
  if (server) server.close();
  if (box) box.cleanup();
});

function runClient(env) {
  return new Promise((resolve, reject) => {
    const base = { ...process.env };
    delete base.NODE_EXTRA_CA_CERTS;
    delete base[DEFERRED];
    const child = spawn(process.execPath, [client, url, other.ca], { env: { ...base, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', () => resolve({ out: JSON.parse(stdout), stderr }));
  });
}

test('a deferred file is trusted as the runtime trusts one it read itself', async () => {
  const missing = path.join(box.root, 'no-such.pem');
  const cases = [
    { name: 'our CA', native: { NODE_EXTRA_CA_CERTS: ours.ca }, deferred: { [DEFERRED]: ours.ca }, reached: true },
    { name: 'another CA', native: { NODE_EXTRA_CA_CERTS: other.ca }, deferred: { [DEFERRED]: other.ca }, reached: false },
    { name: 'a missing file', native: { NODE_EXTRA_CA_CERTS: missing }, deferred: { [DEFERRED]: missing }, reached: false },
    { name: 'none', native: {}, deferred: {}, reached: false },
  ];
  for (const c of cases) {
    const native = await runClient(c.native);
    const deferred = await runClient(c.deferred);
    assert.deepEqual(deferred.out, native.out, c.name);
    assert.equal(deferred.out.deferred, null, `${c.name}: the hand-over variable is gone`);
    assert.equal(deferred.out.env, c.native.NODE_EXTRA_CA_CERTS ?? null, c.name);
    const reached = c.reached ? 'ok 200' : undefined;
    for (const way of ['https', 'fetch', 'again']) {
      if (reached) assert.equal(deferred.out[way], reached, `${c.name} ${way}`);
      else assert.notEqual(deferred.out[way], 'ok 200', `${c.name} ${way}`);
    }
    // A connection given its own authorities trusts only those.
    assert.notEqual(deferred.out.ownCa, 'ok 200', c.name);
    if (c.name === 'a missing file') assert.match(deferred.stderr, /^Warning: Ignoring extra certs from `.*no-such\.pem`, load failed: /m);
  }
});

test('an operation run through the entry trusts the deferred file', async () => {
  const env = { ...box.env, DRAVIK_FETCH_ALLOW_LOCAL: `127.0.0.1:${server.address().port}` };
  delete env.NODE_EXTRA_CA_CERTS;
  const trusting = await runOnceAsync({ env: { ...env, [DEFERRED]: ours.ca } }, ['web-fetch-text', url]);
  assert.equal(trusting.envelope.success, true, JSON.stringify(trusting.envelope));
  assert.equal(trusting.envelope.data.title, 'Trusted');
  const plain = await runOnceAsync({ env }, ['web-fetch-text', url]);
  assert.equal(plain.envelope.success, false);
});

test('certificates the runtime already holds are left out of what is added', () => {
  const [root] = tls.rootCertificates;
  const rewrapped = root.replace(/\n/g, '\r\n').replace(/([A-Za-z0-9+/=]{40})/, '$1\n');
  const ourCa = fs.readFileSync(ours.ca, 'latin1').trim();
  const trusted = ourCa.replace(/BEGIN CERTIFICATE/, 'BEGIN TRUSTED CERTIFICATE').replace(/END CERTIFICATE/, 'END TRUSTED CERTIFICATE');
  const file = `# a comment\n${rewrapped}\n${ourCa}\n${trusted}\n`;
  assert.equal(beyondRoots(file, tls.rootCertificates), `${ourCa}\n${trusted}`);
  assert.equal(beyondRoots('no certificates here', tls.rootCertificates), '');
});

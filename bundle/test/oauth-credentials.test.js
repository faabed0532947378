'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { makeSandbox, runOnce } = require('./helpers');
const { getSkillCredential, requireSkillCredential, missingCredentialText, businessAccess } = require('../lib/credentials');

function stage(box, text) {
  const file = path.join(box.staging, `qvmsg_${Date.now()}_${process.pid}_oauth.txt`);
  fs.writeFileSync(file, text, { mode: 0o600 });
  return `@qvmsg:${file}`;
}

test('oauth-get-api-key answers the key of staged credentials', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const cases = [
    { creds: { access: 'tok-1', expires: Date.now() + 60_000 }, data: { apiKey: 'tok-1' } },
    { creds: { apiKey: 'k-2' }, data: { apiKey: 'k-2' } },
    { creds: { refresh: 'r' }, data: {} },
  ];
  for (const c of cases) {
    const run = runOnce(box, ['oauth-get-api-key', 'openai', stage(box, JSON.stringify(c.creds))]);
    assert.deepEqual(run.envelope, { success: true, data: c.data });
  }
  const expired = runOnce(box, ['oauth-get-api-key', 'openai', stage(box, '{"access":"x","expires":1}')]);
  assert.equal(expired.envelope.success, false);
  const notJson = runOnce(box, ['oauth-get-api-key', 'openai', stage(box, 'nope')]);
  assert.equal(notJson.envelope.success, false);
  assert.ok(!notJson.stdout.includes('nope'));
});

test('credentials are read from the credential server with its token', async (t) => {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, token: req.headers['x-dravik-credential-token'], host: req.headers.host, body });
      res.setHeader('content-type', 'application/json');
      if (req.headers['x-dravik-credential-token'] !== 'tok') {
        res.statusCode = 403;
        return res.end('{"error":"forbidden"}');
      }
      if (req.method === 'GET' && req.url.startsWith('/skill-cred?key=NEVER_SAVED&')) {
        res.statusCode = 403;
        return res.end('{"error":"unsupported key"}');
      }
      if (req.method === 'GET') return res.end(JSON.stringify({ key: 'A_1', value: 'v1' }));
      res.end(JSON.stringify({ businesses: [{ allowed: true, businessId: 'b1' }] }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const port = server.address().port;
  const env = { QV_CREDENTIAL_IPC_PORT: String(port), QV_CREDENTIAL_IPC_TOKEN: 'tok' };

  assert.equal(await getSkillCredential('A_1', 'biz +1', env), 'v1');
  assert.equal(seen[0].url, '/skill-cred?key=A_1&businessId=biz%20%2B1');
  assert.equal(seen[0].host, `127.0.0.1:${port}`);
  assert.deepEqual(await businessAccess(['b1'], env), [{ allowed: true, businessId: 'b1' }]);
  assert.deepEqual(JSON.parse(seen[1].body), { businessIds: ['b1'] });

  await assert.rejects(getSkillCredential('K', '', { ...env, QV_CREDENTIAL_IPC_TOKEN: 'bad' }), /forbidden/);
  await assert.rejects(getSkillCredential('K', '', {}), /not available/);

  // A name the server has never been given to hand out is simply not stored.
  const asked = seen.length;
  assert.equal(await getSkillCredential('NEVER_SAVED', '', env), '');
  assert.equal(seen.length, asked + 1);
  // A name the server would never hand out is refused without asking.
  for (const bad of ['payments_api_key', 'A B', '', 'K'.repeat(129), undefined]) {
    await assert.rejects(getSkillCredential(bad, '', env), /is not a credential name \(upper-case letters, digits and _\)/);
  }
  assert.equal(seen.length, asked + 1);
});

test('a credential an operation needs names itself and save_skill_cred when it is not stored', async (t) => {
  const server = http.createServer((req, res) => {
    const key = new URL(req.url, 'http://x').searchParams.get('key');
    res.setHeader('content-type', 'application/json');
    if (key === 'BLANK_KEY') return res.end(JSON.stringify({ key, value: ' \t' }));
    if (key === 'SET_KEY') return res.end(JSON.stringify({ key, value: 'v' }));
    res.statusCode = 403;
    res.end('{"error":"unsupported key"}');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const saved = { port: process.env.QV_CREDENTIAL_IPC_PORT, token: process.env.QV_CREDENTIAL_IPC_TOKEN };
  t.after(() => {
    for (const [name, value] of [['QV_CREDENTIAL_IPC_PORT', saved.port], ['QV_CREDENTIAL_IPC_TOKEN', saved.token]]) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  });
  process.env.QV_CREDENTIAL_IPC_PORT = String(server.address().port);
  process.env.QV_CREDENTIAL_IPC_TOKEN = 'tok';
  assert.equal(await requireSkillCredential('SET_KEY', '', 'Sending'), 'v');
  // A service's key goes by its name in its section; a skill's own by its name.
  for (const [key, message] of [
    ['BREVO_API_KEY', 'Sending needs its API key to be set; store it in Settings → Connected services → E-mail marketing'],
    ['BLANK_KEY', 'Sending needs the skill credential BLANK_KEY to be set; store it in Settings → Skills and credentials'],
  ]) {
    await assert.rejects(requireSkillCredential(key, '', 'Sending'), { message });
  }
  await assert.rejects(requireSkillCredential('bad name', '', 'Sending'), { message: 'Could not read bad name: "bad name" is not a credential name (upper-case letters, digits and _)' });
  assert.equal(missingCredentialText('The bank link', ['A', 'B', 'C']),
    'The bank link needs the skill credentials A, B and C to be set; store them in Settings → Skills and credentials');
  // Keys of two sections are told by name.
  assert.equal(missingCredentialText('Both', ['BREVO_API_KEY', 'RUNWAY_API_KEY']),
    'Both needs the skill credentials BREVO_API_KEY and RUNWAY_API_KEY to be set; store them in Settings → Skills and credentials');
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnceAsync } = require('./helpers');
const { startFakeProvider } = require('../../tests/tools/fake_oauth_provider');

const MODEL_NOT_AVAILABLE =
  'This model is not available through the connected ChatGPT account. Choose another model and verify it. Your saved provider and model have not been changed.';
const USAGE_LIMITS =
  'ChatGPT account usage limits prevented verification. Check your account limits and try again later. No model has been changed.';
const AUTHORIZATION_NOT_VERIFIED =
  'ChatGPT account authorization could not be verified. Reconnect that account in Settings and try again. Your model selection has not been changed.';

// A sandbox whose provider settings point at the fake provider, with a
// "browser" that follows the sign-in page's redirect back to us.
async function setup(t, options) {
  const box = makeSandbox();
  const provider = await startFakeProvider(options);
  t.after(async () => {
    await provider.close();
    box.cleanup();
  });
  const settings = path.join(box.root, 'providers.json');
  fs.writeFileSync(settings, JSON.stringify({ 'openai-codex': provider.settings, other: provider.settings }));
  const browser = path.join(box.root, 'browser.js');
  fs.writeFileSync(browser, `#!${process.execPath}\nfetch(process.argv[2]).then((r) => r.text()).catch(() => {});\n`, { mode: 0o755 });
  box.env.DRAVIK_OAUTH_PROVIDERS = settings;
  box.env.DRAVIK_OAUTH_BROWSER = browser;
  return { box, provider };
}

function stage(box, value) {
  const file = path.join(box.staging, `dravik-oauth-${process.pid}-${Date.now()}-${Math.random()}.json`);
  fs.writeFileSync(file, JSON.stringify(value), { mode: 0o600 });
  return `@qvmsg:${file}`;
}

test('oauth-login signs in through the browser with PKCE and answers the credentials', async (t) => {
  const { box, provider } = await setup(t);
  const run = await runOnceAsync(box, ['oauth-login', 'openai-codex']);
  assert.equal(run.envelope.success, true, run.stdout + run.stderr);
  const creds = run.envelope.data;
  assert.equal(creds.access, 'access-1');
  assert.equal(creds.refresh, 'refresh-1');
  assert.equal(creds.accountId, 'acct-1');
  assert.ok(creds.expires > Date.now());
  const token = provider.seen.find((s) => s.path === '/token');
  assert.match(token.body, /code_verifier=/);
  assert.ok(!run.stderr.includes('refresh-1'), 'no secret in the diagnostics');
});

test('oauth-login without provider settings says what is missing', async (t) => {
  const { box } = await setup(t);
  delete box.env.DRAVIK_OAUTH_PROVIDERS;
  const run = await runOnceAsync(box, ['oauth-login', 'openai-codex']);
  assert.deepEqual(run.envelope, {
    success: false,
    error: 'Sign-in with openai-codex is not set up on this computer',
  });
});

test('endpoints other than https or loopback http are refused', async (t) => {
  const { box, provider } = await setup(t);
  const settings = path.join(box.root, 'plain.json');
  fs.writeFileSync(settings, JSON.stringify({ x: { ...provider.settings, tokenUrl: 'http://example.com/token' } }));
  box.env.DRAVIK_OAUTH_PROVIDERS = settings;
  const run = await runOnceAsync(box, ['oauth-login', 'x']);
  assert.deepEqual(run.envelope, { success: false, error: 'The token URL of x must use https' });
});

test('oauth-get-api-key renews due credentials and hands the new ones back', async (t) => {
  const { box, provider } = await setup(t);
  const due = { access: 'old', refresh: 'r-0', accountId: 'acct-1', expires: Date.now() + 1000 };
  const run = await runOnceAsync(box, ['oauth-get-api-key', 'openai-codex', stage(box, due)]);
  assert.equal(run.envelope.success, true, run.stdout);
  assert.equal(run.envelope.data.apiKey, 'access-1');
  assert.equal(run.envelope.data.newCredentials.accountId, 'acct-1', 'the account stays');
  assert.equal(run.envelope.data.newCredentials.refresh, 'refresh-1');
  assert.match(provider.seen.at(-1).body, /grant_type=refresh_token&refresh_token=r-0/);

  const fresh = { ...due, expires: Date.now() + 3600_000 };
  const again = await runOnceAsync(box, ['oauth-get-api-key', 'openai-codex', stage(box, fresh)]);
  assert.deepEqual(again.envelope, { success: true, data: { apiKey: 'old' } });
});

test('oauth-verify-model answers the fixed sentences', async (t) => {
  const cases = [
    { options: {}, model: 'gpt-6-sol', verified: true },
    { options: { models: ['gpt-6-luna'] }, model: 'gpt-6-sol', error: MODEL_NOT_AVAILABLE },
    { options: { modelsStatus: 429 }, model: 'gpt-6-sol', error: USAGE_LIMITS },
    { options: { modelsStatus: 401 }, model: 'gpt-6-sol', error: AUTHORIZATION_NOT_VERIFIED },
  ];
  for (const c of cases) {
    const { box, provider } = await setup(t, c.options);
    provider.grant('valid');
    const creds = { access: 'valid', refresh: 'r', accountId: 'acct-1', expires: Date.now() + 3600_000 };
    const run = await runOnceAsync(box, ['oauth-verify-model', c.model, stage(box, creds)]);
    if (c.verified) {
      assert.deepEqual(run.envelope, { success: true, data: { verified: true, model: c.model, newCredentials: creds } });
    } else {
      assert.deepEqual(run.envelope, { success: false, error: c.error });
    }
  }
});

test('oauth-verify-model keeps renewed credentials even when the model is refused', async (t) => {
  const { box } = await setup(t, { models: ['gpt-6-luna'] });
  const due = { access: 'old', refresh: 'r-0', accountId: 'acct-1', expires: 5 };
  const run = await runOnceAsync(box, ['oauth-verify-model', 'gpt-6-sol', stage(box, due)]);
  assert.equal(run.envelope.success, false);
  assert.equal(run.envelope.error, MODEL_NOT_AVAILABLE);
  assert.equal(run.envelope.newCredentials.access, 'access-1');
  assert.equal(run.envelope.newCredentials.accountId, 'acct-1');

  const { box: refused } = await setup(t, { refreshStatus: 400 });
  const denied = await runOnceAsync(refused, ['oauth-verify-model', 'gpt-6-sol', stage(refused, due)]);
  assert.deepEqual(denied.envelope, { success: false, error: AUTHORIZATION_NOT_VERIFIED });
});

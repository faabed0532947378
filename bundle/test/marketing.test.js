'use strict';
// The e-mail marketing operations in this process against a fresh store, the
// fake marketing service and a credential server holding BREVO_API_KEY.
const test = require('node:test');
const assert = require('node:assert/strict');
const helpers = require('./helpers');

const KEY = 'brevo-test-key';

async function setup(t, { key = KEY, url } = {}) {
  const brevo = await helpers.startToolFake(t, 'fake_brevo_server.js', ['--key', KEY]);
  const creds = await helpers.startCredentialServer(t, key ? { BREVO_API_KEY: key } : {});
  const store = helpers.withStore(t, { ...creds.env, DRAVIK_BREVO_API_URL: url === undefined ? `${brevo.base}/v3` : url, QV_OUTSIDE_TIMEOUT_MS: '5000' });
  return { ...store, brevo };
}

const campaign = { name: 'Spring', subject: 'Spring news', sender: { name: 'Shop', email: 'shop@example.com' }, text: 'Hello <all>\nof you' };

test('a campaign is created, test-sent and sent once, each send recorded with its outcome', async (t) => {
  const { data, failure, json, brevo, ctx } = await setup(t);
  const made = await data('marketing-brevo-create-campaign', json(campaign));
  assert.equal(made.campaignId, 1);
  assert.equal(made.status, 'draft');
  const test1 = await data('marketing-brevo-send-test', json({ campaignId: made.id, emailTo: ['me@example.com', 'me@example.com'] }));
  assert.deepEqual(test1.sentTo, ['me@example.com']);
  assert.match(await failure('marketing-brevo-send-test', json({ campaignId: 1, emailTo: ['refuse@example.com'] })),
    /^Brevo test send failed \(HTTP 400\): invalid_parameter: Email addresses are not valid$/);
  assert.match(await failure('marketing-brevo-send-test', json({ campaignId: 1, emailTo: [] })), /holds no e-mail address/);
  const sent = await data('marketing-brevo-send-now', json({ campaignId: 1 }));
  assert.equal(sent.status, 'sent');
  assert.equal(await failure('marketing-brevo-send-now', json({ campaignId: made.id })), 'Campaign Spring was sent already');
  assert.equal(await failure('marketing-brevo-send-now', json({ campaignId: 99 })), 'No campaign was made here with the id 99');
  assert.equal(await failure('marketing-brevo-send-now', 'null'), 'The send needs a JSON object');

  const seen = await brevo.requests();
  assert.deepEqual(seen.map((r) => `${r.method} ${r.path}`), [
    'POST /v3/emailCampaigns',
    'POST /v3/emailCampaigns/1/sendTest',
    'POST /v3/emailCampaigns/1/sendTest',
    'POST /v3/emailCampaigns/1/sendNow',
  ], 'each send is one request; refused ones are not repeated');
  assert.ok(seen.every((r) => r.headers['api-key'] === KEY));
  assert.equal(seen[0].body.htmlContent, '<p>Hello &lt;all&gt;<br>of you</p>');
  const sends = ctx.db().prepare('SELECT kind, ok, outcome, remote_id FROM marketing_sends ORDER BY seq').all();
  assert.deepEqual(sends.map((s) => [s.kind, s.ok]), [['test', 1], ['test', 0], ['campaign', 1]]);
  assert.match(sends[1].outcome, /Email addresses are not valid/);
  assert.equal(sends[2].remote_id, '1');
});

test('the contact sync pushes the CRM contacts with an e-mail into the named list, made when missing', async (t) => {
  const { data, json, brevo } = await setup(t);
  await data('crm-contact-create', json({ name: 'Ada Lovelace', email: 'ADA@example.com', company: 'Engines' }), '');
  await data('crm-contact-create', json({ name: 'No Mail' }), '');
  await data('crm-contact-create', json({ name: 'Bo', email: 'bo@example.org' }), '');
  const before = await data('crm-brevo-list-status', '', 'Quorvel Users');
  assert.deepEqual([before.exists, before.listId, before.size, before.lastSync], [false, null, 0, null]);

  const first = await data('crm-brevo-sync-contacts', 'null');
  assert.deepEqual([first.listName, first.listCreated, first.contacts, first.skipped], ['Quorvel Users', true, 2, 1]);
  const second = await data('crm-brevo-sync-contacts', json({ listName: 'Quorvel Users' }));
  assert.deepEqual([second.listId, second.listCreated], [first.listId, false]);
  const status = await data('crm-brevo-list-status', '', 'Quorvel Users');
  assert.deepEqual([status.exists, status.listId, status.size, status.lastSync.contacts], [true, first.listId, 2, 2]);
  assert.equal(status.lastSync.at, second.syncedAt);

  const imports = (await brevo.requests()).filter((r) => r.path === '/v3/contacts/import');
  assert.equal(imports.length, 2);
  assert.deepEqual(imports[0].body.jsonBody, [
    { email: 'ada@example.com', attributes: { FIRSTNAME: 'Ada', LASTNAME: 'Lovelace', COMPANY: 'Engines' } },
    { email: 'bo@example.org', attributes: { FIRSTNAME: 'Bo' } },
  ]);
  assert.deepEqual(imports[0].body.listIds, [first.listId]);
});

test('a review item goes as one transactional e-mail and an audience campaign to its list', async (t) => {
  const { data, failure, json, brevo } = await setup(t);
  const review = await data('marketing-brevo-send-review-item', json({
    item: { id: 'r1', title: 'Launch post', body: 'Draft & copy' },
    recipients: ['a@example.com', 'b@example.com'],
    sender: { email: 'shop@example.com' },
  }));
  assert.match(review.messageId, /@smtp-relay\.test>$/);
  assert.equal(await failure('marketing-brevo-send-audience-campaign', json({ ...campaign, listName: 'Nobody' })),
    'Brevo has no contact list named Nobody; sync the contacts first');
  assert.equal(await failure('marketing-brevo-send-audience-campaign', json(campaign)), 'The audience campaign needs listName or listIds');
  await data('crm-contact-create', json({ email: 'c@example.com' }), '');
  const synced = await data('crm-brevo-sync-contacts', json({}));
  const audience = await data('marketing-brevo-send-audience-campaign', json({ ...campaign, listName: 'Quorvel Users' }));
  assert.equal(audience.status, 'sent');
  const seen = await brevo.requests();
  const smtp = seen.find((r) => r.path === '/v3/smtp/email');
  assert.deepEqual(smtp.body.to, [{ email: 'a@example.com' }, { email: 'b@example.com' }]);
  assert.equal(smtp.body.subject, 'For review: Launch post');
  assert.equal(smtp.body.htmlContent, '<p>Draft &amp; copy</p>');
  const made = seen.filter((r) => r.path === '/v3/emailCampaigns');
  assert.deepEqual(made.at(-1).body.recipients, { listIds: [synced.listId] });
  assert.equal(seen.at(-1).path, `/v3/emailCampaigns/${audience.campaignId}/sendNow`);
});

test('each unset or unsafe setting is named, and the key never leaves for anywhere else', async (t) => {
  const cases = [
    [{ url: '' }, 'E-mail marketing is not set up on this computer: it has no address for the service; give it in Settings → Connected services → E-mail marketing'],
    [{ url: 'http://mail.example.com/v3' }, 'DRAVIK_BREVO_API_URL must use https (plain http only on this computer): http://mail.example.com'],
    [{ url: 'https://user:pw@mail.example.com' }, 'DRAVIK_BREVO_API_URL must not hold a user name or password'],
    [{ key: '' }, 'E-mail marketing needs its API key to be set; store it in Settings → Connected services → E-mail marketing'],
  ];
  for (const [opts, sentence] of cases) {
    await t.test(sentence, async (tt) => {
      const { failure, json, brevo } = await setup(tt, opts);
      assert.equal(await failure('marketing-brevo-create-campaign', json(campaign)), sentence);
      assert.equal(await failure('crm-brevo-list-status', '', 'Quorvel Users'), sentence);
      assert.deepEqual(await brevo.requests(), []);
    });
  }
  const { failure, json } = await setup(t, { key: 'wrong-key' });
  const said = await failure('marketing-brevo-create-campaign', json(campaign));
  assert.equal(said, 'Brevo campaign create failed (HTTP 401): unauthorized: Key not found');
  assert.equal(said.includes('wrong-key'), false);
});

test('the address a person gives in Settings (else config.json) is used while the environment names none, and the environment wins', async (t) => {
  const fs = require('node:fs');
  const path = require('node:path');
  const settings = (box, value) => {
    fs.mkdirSync(path.join(box.home, '.dravik'), { recursive: true });
    fs.writeFileSync(path.join(box.home, '.dravik', 'config.json'), JSON.stringify({ emailMarketingBaseUrl: value }));
  };
  await t.test('from Settings, before config.json', async (tt) => {
    const { data, box, brevo } = await setup(tt, { url: '' });
    settings(box, 'https://elsewhere.example/v3');
    await data('settings-kv-set', 'emailMarketingBaseUrl', `  ${brevo.base}/v3/ `);
    assert.equal((await data('marketing-brevo-create-campaign', JSON.stringify(campaign))).campaignId, 1);
    assert.equal((await brevo.requests()).length, 1);
  });
  await t.test('from config.json', async (tt) => {
    const { data, box, brevo } = await setup(tt, { url: '' });
    settings(box, `${brevo.base}/v3`);
    assert.equal((await data('marketing-brevo-create-campaign', JSON.stringify(campaign))).campaignId, 1);
  });
  await t.test('the environment first', async (tt) => {
    const { data, box, brevo } = await setup(tt);
    settings(box, 'https://elsewhere.example/v3');
    assert.equal((await data('marketing-brevo-create-campaign', JSON.stringify(campaign))).campaignId, 1);
  });
  for (const [value, sentence] of [
    ['http://mail.example.com/v3', 'The address in Settings → Connected services → E-mail marketing must use https (plain http only on this computer): http://mail.example.com'],
    ['https://mail.example.com/v3?key=1', 'The address in Settings → Connected services → E-mail marketing must not hold a query or fragment'],
  ]) {
    await t.test(sentence, async (tt) => {
      const { failure, box, brevo } = await setup(tt, { url: '' });
      settings(box, value);
      assert.equal(await failure('marketing-brevo-create-campaign', JSON.stringify(campaign)), sentence);
      assert.deepEqual(await brevo.requests(), []);
    });
  }
});

test('a redirect is not followed and an unreachable service is a failure', async (t) => {
  const http = require('node:http');
  const server = http.createServer((req, res) => res.writeHead(302, { location: 'http://127.0.0.1:1/steal' }).end());
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const { failure, json } = await setup(t, { url: `http://127.0.0.1:${server.address().port}/v3` });
  assert.equal(await failure('marketing-brevo-create-campaign', json(campaign)),
    'Brevo campaign create failed: the service answered with a redirect (HTTP 302), which is not followed');
  const closed = http.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const port = closed.address().port;
  await new Promise((r) => closed.close(r));
  process.env.DRAVIK_BREVO_API_URL = `http://127.0.0.1:${port}/v3`;
  assert.match(await failure('crm-brevo-list-status', '', 'x'), /^Brevo contact lists failed: the service could not be reached: ECONNREFUSED$/);
});

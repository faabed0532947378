'use strict';
// Social posts and community posts in this process against a fresh store,
// the fakes of the microblogging, chat and messenger services, the fake
// model server and a credential server holding the business's credentials.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const helpers = require('./helpers');
const { startFakeServer } = require('./agent-support');
const oauth1 = require('../lib/oauth1');

const BIZ = 'biz-social';
const SECRETS = {
  [`${BIZ}:TWITTER_API_KEY`]: 'x-consumer-key',
  [`${BIZ}:TWITTER_API_SECRET`]: 'x-consumer-secret',
  [`${BIZ}:TWITTER_ACCESS_TOKEN`]: 'x-token',
  [`${BIZ}:TWITTER_ACCESS_SECRET`]: 'x-token-secret',
  [`${BIZ}:DISCORD_BOT_TOKEN`]: 'discord-token',
  [`${BIZ}:TELEGRAM_BOT_TOKEN`]: '123:telegram-token',
  [`${BIZ}:DISCORD_HOST_CHANNELS`]: '["c-1", "c-2"]',
  [`${BIZ}:TELEGRAM_HOST_CHATS`]: '-1001, -1002',
};

async function setup(t, { secrets = SECRETS, env = {} } = {}) {
  const services = await helpers.startToolFake(t, 'fake_social_services.js', ['--telegram-token', '123:telegram-token']);
  const creds = await helpers.startCredentialServer(t, secrets);
  // Nothing secret in any reply.
  const values = Object.values(secrets).filter((v) => v.length > 8 && !v.startsWith('['));
  const store = helpers.withStore(
    t,
    {
      ...creds.env,
      DRAVIK_X_API_HOST: services.base,
      DRAVIK_DISCORD_API_HOST: services.base,
      DRAVIK_TELEGRAM_API_URL: services.base,
      QV_OUTSIDE_TIMEOUT_MS: '5000',
      ...env,
    },
    {
      bareFailures: false,
      onReply: (args, reply) => {
        for (const v of values) assert.equal(JSON.stringify(reply).includes(v), false, `${args[0]} answered a secret`);
      },
    },
  );
  fs.mkdirSync(path.join(store.box.home, '.dravik'), { recursive: true });
  const config = (c) => fs.writeFileSync(path.join(store.box.home, '.dravik', 'config.json'), JSON.stringify({ activeBusinessId: BIZ, ...c }));
  config({});
  return Object.assign(store, { services, config });
}

test('the signer matches the RFC 5849 examples', () => {
  const url = 'http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b';
  const base = oauth1.baseString('POST', url, [
    ['oauth_consumer_key', '9djdj82h48djs9d2'], ['oauth_token', 'kkk9d7dh3k39sjv7'], ['oauth_signature_method', 'HMAC-SHA1'],
    ['oauth_timestamp', '137131201'], ['oauth_nonce', '7d8f3e4a'], ...oauth1.queryPairs(url), ['c2', ''], ['a3', '2 q'],
  ]);
  assert.equal(base, 'POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkk9d7dh3k39sjv7');
  const header = oauth1.authorization({
    method: 'GET', url: 'http://photos.example.net/photos?file=vacation.jpg&size=original',
    consumerKey: 'dpf43f3p2l4k3l03', consumerSecret: 'kd94hf93k423kf44', token: 'nnch734d00sl2jdk', tokenSecret: 'pfkkdhi9sl3r4s00',
    nonce: 'chapoH', timestamp: 137131202, version: false,
  });
  // The example signs without oauth_version; ours carries it, so check the
  // signature of the example's own parameters.
  const example = oauth1.baseString('GET', 'http://photos.example.net/photos', [
    ['oauth_consumer_key', 'dpf43f3p2l4k3l03'], ['oauth_token', 'nnch734d00sl2jdk'], ['oauth_signature_method', 'HMAC-SHA1'],
    ['oauth_timestamp', '137131202'], ['oauth_nonce', 'chapoH'], ['file', 'vacation.jpg'], ['size', 'original'],
  ]);
  assert.equal(oauth1.signature(example, 'kd94hf93k423kf44', 'pfkkdhi9sl3r4s00'), 'MdpQcU8iPSUjWoN/UDMsK2sui9I=');
  assert.equal(oauth1.baseUri('HTTPS://Example.COM:443/a?b=c'), 'https://example.com/a');
  assert.equal(oauth1.encode("a b!*'()~"), 'a%20b%21%2A%27%28%29~');
  const parsed = oauth1.parseAuthorization(header);
  assert.equal(parsed.oauth_nonce, 'chapoH');
  assert.equal(parsed.oauth_timestamp, '137131202');
});

test('save checks the network and its text length; counts are per status', async (t) => {
  const { data, failure, json } = await setup(t);
  const x = await data('social-posts-save', json({ network: 'x', text: 'é'.repeat(280) }));
  assert.deepEqual([x.status, x.businessId, x.network], ['draft', BIZ, 'x']);
  assert.equal(await failure('social-posts-save', json({ network: 'x', text: 'é'.repeat(281) })), 'A x post takes at most 280 characters; this one has 281');
  assert.equal(await failure('social-posts-save', json({ network: 'myspace', text: 'hi' })),
    'Unknown network: myspace (one of x, discord, telegram, linkedin, facebook, instagram, youtube, tiktok)');
  assert.equal(await failure('social-posts-save', json({ network: 'discord', text: '  ' })), 'A post needs text');
  assert.equal(await failure('social-posts-save', '[1]'), 'The post row must be a JSON object');
  assert.equal(await failure('social-posts-save', json({ network: 'telegram', text: 'a', status: 'scheduled' })), 'A scheduled post needs scheduledAt');
  assert.match(await failure('social-posts-save', json({ network: 'telegram', text: 'a', scheduledAt: 'soon' })), /must be a date and time/);
  const later = await data('social-posts-save', json({ network: 'linkedin', text: 'l'.repeat(3000), scheduledAt: '2030-01-01T09:00:00Z' }));
  assert.deepEqual([later.status, later.scheduledAt], ['scheduled', '2030-01-01T09:00:00.000Z']);
  const edited = await data('social-posts-save', json({ id: x.id, text: 'shorter' }));
  assert.deepEqual([edited.id, edited.text, edited.network], [x.id, 'shorter', 'x']);
  assert.equal(await failure('social-posts-save', json({ id: 'ghost', text: 'x' })), 'No social post has the id ghost');
  assert.equal(await data('social-posts-cancel', x.id), false, 'a draft is not cancelled');
  assert.equal(await data('social-posts-cancel', later.id), true);
  assert.equal(await data('social-posts-cancel', later.id), false);
  assert.deepEqual(await data('social-posts-counts', '{}'), { draft: 1, scheduled: 0, sent: 0, failed: 0, cancelled: 1, total: 2 });
  assert.deepEqual((await data('social-posts-list', json({ status: 'cancelled' }))).map((p) => p.id), [later.id]);
  assert.equal((await data('social-posts-list', '')).length, 2);
  assert.deepEqual(await data('social-posts-counts', json({ businessId: 'other' })), { draft: 0, scheduled: 0, sent: 0, failed: 0, cancelled: 0, total: 0 });
  assert.match(await failure('social-posts-counts', '{'), /^The filter is not valid JSON/);
  assert.equal(await failure('social-posts-list', json({ status: 'gone' })), 'Unknown post status: gone (one of draft, scheduled, sent, failed, cancelled)');
  assert.equal(await data('social-posts-delete', 'ghost'), false);
  assert.equal(await data('social-posts-delete', x.id), true);
  assert.equal(await data('social-posts-delete', x.id), false);
});

test('posts are composed by the model, sent to each service with their remote ids, and a refusal marks the post failed', async (t) => {
  const model = await startFakeServer();
  t.after(() => model.stop());
  const { data, failure, json, services, config } = await setup(t, { env: { QV_OLLAMA_BASE_URL: model.baseUrl, QV_LLM_IDLE_TIMEOUT_MS: '5000' } });
  config({ llmProvider: 'ollama', llmModel: 'fake-model' });
  await model.next({ reply: 'Spring sale: all tools half price!' });
  await model.next({ reply: 'Spring sale on the chat' });
  await model.next({ reply: 'Spring sale in the chat group' });
  const composed = await data('social-posts-compose', json({ prompt: 'Announce the spring sale', networks: ['x', 'discord', 'telegram'], languageCode: 'en' }));
  assert.deepEqual(composed.posts.map((p) => [p.network, p.status, p.text]), [
    ['x', 'draft', 'Spring sale: all tools half price!'],
    ['discord', 'draft', 'Spring sale on the chat'],
    ['telegram', 'draft', 'Spring sale in the chat group'],
  ]);
  const asked = await model.requests();
  assert.equal(asked.length, 3);
  assert.match(JSON.stringify(asked[0].messages), /for x\..*280 characters.*code en/s);

  for (const p of composed.posts) assert.equal(await data('social-posts-send-now', p.id), true, p.network);
  const sent = await data('social-posts-list', json({ status: 'sent' }));
  assert.equal(sent.length, 3);
  for (const p of sent) assert.match(p.remoteId, /^\d+$/, p.network);
  assert.deepEqual(sent.map((p) => p.target).sort(), ['', '-1001', 'c-1'], 'the first configured channel and chat');
  assert.match(await failure('social-posts-send-now', sent[0].id), /^The post was sent already/);

  const seen = await services.requests();
  assert.deepEqual(seen.map((r) => r.service), ['x', 'discord', 'telegram'], 'one request per send');
  assert.deepEqual(seen[0].body, { text: 'Spring sale: all tools half price!' });
  assert.equal(seen[1].path, '/api/v10/channels/c-1/messages');
  assert.equal(seen[1].headers.authorization, 'Bot discord-token');
  assert.deepEqual(seen[2].body, { chat_id: '-1001', text: 'Spring sale in the chat group' });
  assert.equal(seen[2].tokenOk, true);

  // Refusals, by each service in its own words.
  const refusals = [
    ['x', '', 'x refused the post (HTTP 403): You are not allowed to create a Tweet with duplicate content.'],
    ['discord', 'c-2', 'discord refused the message to channel c-2 (HTTP 403): Missing Permissions'],
    ['telegram', 'missing', 'telegram refused the message to chat missing (HTTP 400): Bad Request: chat not found'],
  ];
  for (const [network, target, sentence] of refusals) {
    const p = await data('social-posts-save', json({ network, text: network === 'telegram' ? 'fine' : 'REFUSE me', target }));
    assert.equal(await failure('social-posts-send-now', p.id), sentence);
    const [after] = (await data('social-posts-list', json({ network, status: 'failed' })));
    assert.deepEqual([after.id, after.error, after.remoteId], [p.id, sentence, null]);
  }
  const other = await data('social-posts-save', json({ network: 'linkedin', text: 'hello' }));
  assert.equal(await failure('social-posts-send-now', other.id), 'Sending to linkedin is not supported; only x, discord and telegram posts can be sent');
  assert.equal(await failure('social-posts-send-now', 'ghost'), 'No social post has the id ghost');
});

test('a wrong signature is refused by the service and reported as a failure', async (t) => {
  const { data, failure, json } = await setup(t, { secrets: { ...SECRETS, [`${BIZ}:TWITTER_ACCESS_SECRET`]: 'not-the-secret' } });
  const p = await data('social-posts-save', json({ network: 'x', text: 'hello' }));
  assert.equal(await failure('social-posts-send-now', p.id), 'x refused the post (HTTP 401): Unauthorized (bad signature)');
});

test('each unset address and credential is named', async (t) => {
  const cases = [
    ['x', { DRAVIK_X_API_HOST: undefined }, SECRETS, 'Posting to x is not set up on this computer: it has no address for the service; give it in Settings → Connected services → X'],
    ['discord', { DRAVIK_DISCORD_API_HOST: undefined }, SECRETS, 'Posting to discord is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Discord'],
    ['telegram', { DRAVIK_TELEGRAM_API_URL: undefined }, SECRETS, 'Posting to telegram is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Telegram'],
    ['x', { DRAVIK_X_API_HOST: 'http://api.example.com' }, SECRETS, 'DRAVIK_X_API_HOST must use https (plain http only on this computer): http://api.example.com'],
    ['x', {}, {}, 'Posting to x needs its API key, API secret, access token and access token secret to be set; store them in Settings → Connected services → X'],
    ['discord', {}, { [`${BIZ}:DISCORD_HOST_CHANNELS`]: 'c-9' }, 'Posting to discord needs its bot token to be set; store it in Settings → Connected services → Discord'],
    ['telegram', {}, { [`${BIZ}:TELEGRAM_HOST_CHATS`]: '5' }, 'Posting to telegram needs its bot token to be set; store it in Settings → Connected services → Telegram'],
    ['discord', {}, { [`${BIZ}:DISCORD_BOT_TOKEN`]: 't' }, 'The post names no channel and the business has none stored in Settings → Connected services → Discord'],
  ];
  for (const [network, env, secrets, sentence] of cases) {
    await t.test(sentence, async (tt) => {
      const { data, failure, json, services } = await setup(tt, { env, secrets });
      const p = await data('social-posts-save', json({ network, text: 'hello' }));
      assert.equal(await failure('social-posts-send-now', p.id), sentence);
      assert.equal((await data('social-posts-list', '{}'))[0].status, 'failed');
      assert.deepEqual(await services.requests(), []);
    });
  }
});

test('connections say which credentials are stored, never their values', async (t) => {
  const { data, config } = await setup(t);
  const c = await data('social-connections');
  assert.equal(c.businessId, BIZ);
  const by = Object.fromEntries(c.networks.map((n) => [n.network, n]));
  assert.deepEqual([by.x.connected, by.discord.connected, by.telegram.connected, by.linkedin.connected], [true, true, true, false]);
  assert.deepEqual(by.linkedin.missing, ['LINKEDIN_ACCESS_TOKEN']);
  assert.equal(by.tiktok.sendingSupported, false);
  const community = await data('community-post-connections');
  assert.deepEqual(community.discord, { connected: true, channels: ['c-1', 'c-2'] });
  assert.deepEqual(community.telegram, { connected: true, chats: ['-1001', '-1002'] });
  config({ activeBusinessId: '' });
  const none = await data('social-connections');
  assert.ok(none.networks.every((n) => !n.connected), 'no business, no social credentials');
});

test('community runs post once per job id, compose in the asked language, and announcements are recorded', async (t) => {
  const model = await startFakeServer();
  t.after(() => model.stop());
  const { data, failure, json, services, config, ctx } = await setup(t, { env: { QV_OLLAMA_BASE_URL: model.baseUrl, QV_LLM_IDLE_TIMEOUT_MS: '5000' } });
  config({ llmProvider: 'ollama', llmModel: 'fake-model' });
  assert.deepEqual(await data('community-announcement-destinations', ''), {
    businessId: BIZ,
    destinations: [
      { network: 'discord', target: 'c-1' }, { network: 'discord', target: 'c-2' },
      { network: 'telegram', target: '-1001' }, { network: 'telegram', target: '-1002' },
    ],
  });
  assert.deepEqual(await data('community-announcement-destinations', 'elsewhere'), { businessId: 'elsewhere', destinations: [] });

  const first = await data('community-post-run-now', json({ message: 'Weekly hello' }), '', 'job-1');
  assert.equal(first.posted, 4);
  assert.equal((await services.requests()).length, 4);
  const again = await data('community-post-run-now', json({ message: 'Weekly hello' }), '', 'job-1');
  assert.equal(again.repeated, true);
  assert.deepEqual(again.results, first.results);
  assert.equal((await services.requests()).length, 4, 'a repeated job id posts nothing');

  await model.next({ reply: 'Hallo zusammen' });
  const composed = await data('community-post-run-now', json({ prompt: 'Greet the community', networks: ['telegram'] }), 'de', 'job-2');
  assert.equal(composed.message, 'Hallo zusammen');
  assert.equal(composed.posted, 2);
  assert.match(JSON.stringify((await model.requests())[0].messages), /language with the code de/);

  // A run that fails partly is a failure, recorded, and not posted again.
  await services.reset();
  const partial = json({ message: 'Partly', destinations: [{ network: 'discord', target: 'c-1' }, { network: 'discord', target: 'missing' }] });
  const said = await failure('community-post-run-now', partial, '', 'job-3');
  assert.equal(said, 'Posted to 1 of 2 destinations; discord refused the message to channel missing (HTTP 404): Unknown Channel');
  assert.equal(await failure('community-post-run-now', partial, '', 'job-3'), said);
  assert.equal((await services.requests()).length, 2);
  assert.equal(await failure('community-post-run-now', json({}), '', ''), 'The configuration needs a message or a prompt');
  assert.match(await failure('community-post-run-now', json({ message: 'x'.repeat(2001) }), '', ''), /^A discord message takes at most 2000 characters/);
  // A job whose first run never recorded its end is not posted again.
  ctx.db().prepare("INSERT INTO community_runs (job_id, business_id, state, created_at) VALUES ('job-4', ?, 'running', 'then')").run(BIZ);
  assert.match(await failure('community-post-run-now', json({ message: 'x' }), '', 'job-4'), /has not recorded its end; it is not posted again/);

  await services.reset();
  const sent = await data('community-announcement-send', json({ title: 'News', message: 'We moved', destinations: [{ network: 'telegram', chatId: -1009 }] }));
  assert.deepEqual(sent.results.map((r) => [r.network, r.target, r.ok]), [['telegram', '-1009', true]]);
  const all = await data('community-announcement-send', json({ message: 'To everyone' }));
  assert.equal(all.posted, 4);
  const seen = await services.requests();
  assert.deepEqual(seen[0].body, { chat_id: '-1009', text: 'News\n\nWe moved' });
  assert.equal(seen.length, 5);
  assert.equal(await failure('community-announcement-send', json({ title: 'Only' })), 'The announcement needs a message');
  assert.equal(await failure('community-announcement-send', json({ message: 'm', destinations: [{ network: 'x', target: '1' }] })),
    'Destination 1 names an unknown network: x (discord or telegram)');
  const rows = ctx.db().prepare('SELECT ok FROM community_announcements ORDER BY seq').all();
  assert.deepEqual(rows.map((r) => r.ok), [1, 1]);
});

test('a community post with nowhere to go says what to set', async (t) => {
  const { failure, json } = await setup(t, { secrets: {} });
  assert.equal(await failure('community-announcement-send', json({ message: 'hello' })),
    'There is nowhere to post: give channels, or store the channel ids of Discord or the chat ids of Telegram in Settings → Connected services');
});

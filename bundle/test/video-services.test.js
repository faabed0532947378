'use strict';
// Lifecycle events, monetization goals and the video services on a temporary
// store, the services and the X API faked on loopback, keys from a fake of
// the core's credential server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withStore } = require('./helpers');
const { startServices, startCredentials } = require('./video-support');

const json = JSON.stringify;

const KEYS = {
  '/HEYGEN_API_KEY': 'hg-key',
  '/RUNWAY_API_KEY': 'rw-key',
  'biz_1/TWITTER_BEARER_TOKEN': 'x-token',
  'biz_1/TWITTER_USERNAME': '@shop_1234',
  'biz_2/TWITTER_BEARER_TOKEN': 'x-token',
};

async function servicesStore(t, values = KEYS, extraEnv = {}) {
  const services = await startServices(t);
  const creds = await startCredentials(t, values);
  const s = withStore(t, {
    ...creds,
    DRAVIK_HEYGEN_API_URL: services.base,
    DRAVIK_RUNWAY_API_URL: services.base,
    DRAVIK_X_API_HOST: services.base,
    ...extraEnv,
  });
  return { ...s, services };
}

test('lifecycle events need an event name, list by event, time and sync state, and record their sync', async (t) => {
  const { data, failure } = withStore(t);
  const a = await data('product-lifecycle-event-record', json({ event: 'signup', at: '2026-01-01T10:00:00Z', plan: 'pro', syncStatus: 'synced' }));
  assert.deepEqual([a.event, a.plan, a.syncStatus, a.at], ['signup', 'pro', 'pending', '2026-01-01T10:00:00.000Z']);
  const b = await data('product-lifecycle-event-record', json({ event: 'upgrade', at: '2026-02-01T10:00:00Z' }));
  await data('product-lifecycle-event-record', json({ event: 'signup', at: '2026-03-01T10:00:00Z' }));
  const ids = async (filter) => (await data('product-lifecycle-events-list', json(filter))).map((e) => e.event + e.at.slice(5, 7));
  assert.deepEqual(await ids({}), ['signup01', 'upgrade02', 'signup03']);
  assert.deepEqual(await ids({ event: 'signup' }), ['signup01', 'signup03']);
  assert.deepEqual(await ids({ since: '2026-02-01T10:00:00Z' }), ['upgrade02', 'signup03']);
  const synced = await data('product-lifecycle-event-sync-status', json({ id: b.id, syncStatus: 'synced' }));
  assert.equal(synced.syncStatus, 'synced');
  assert.ok(synced.syncedAt);
  const failed = await data('product-lifecycle-event-sync-status', json({ id: a.id, syncStatus: 'failed', error: 'timeout' }));
  assert.deepEqual([failed.syncStatus, failed.syncError], ['failed', 'timeout']);
  assert.deepEqual(await ids({ syncStatus: 'synced' }), ['upgrade02']);
  assert.deepEqual(await ids({ syncStatus: 'pending', event: 'signup' }), ['signup03']);
  for (const [args, error] of [
    [['product-lifecycle-event-record', json({ plan: 'x' })], /^A lifecycle event needs an event name$/],
    [['product-lifecycle-event-record', 'hello'], /^The lifecycle event is not valid JSON/],
    [['product-lifecycle-event-record', '[]'], /^The lifecycle event must be a JSON object$/],
    [['product-lifecycle-event-record', json({ event: 'x', at: 'soon' })], /at is not a time: soon/],
    [['product-lifecycle-events-list', json({ syncStatus: 'done' })], /^Unknown sync status: done/],
    [['product-lifecycle-events-list', json({ event: "x' OR 1=1 --" })], null],
    [['product-lifecycle-event-sync-status', json({ id: 'ghost', syncStatus: 'synced' })], /^Unknown lifecycle event: ghost$/],
    [['product-lifecycle-event-sync-status', json({ id: a.id, syncStatus: 'done' })], /pending, synced or failed/],
    [['product-lifecycle-event-sync-status', json({ syncStatus: 'synced' })], /needs the event id/],
  ]) {
    if (error === null) assert.deepEqual(await data(...args), [], 'bound, not part of the statement');
    else assert.match(await failure(...args), error, args.join(' '));
  }
});

test('goals per business need a metric and a target; the delete answers whether it removed one', async (t) => {
  const { data, failure } = withStore(t);
  const g = await data('monetization-goal-save', json({ businessId: 'biz_1', metric: 'mrr', target: 5000, deadline: '2026-12-31', note: 'q4' }));
  assert.deepEqual([g.metric, g.target, g.deadline, g.note], ['mrr', 5000, '2026-12-31', 'q4']);
  await data('monetization-goal-save', json({ businessId: 'biz_2', metric: 'sales', target: 10 }));
  const edited = await data('monetization-goal-save', json({ id: g.id, target: 6000 }));
  assert.deepEqual([edited.metric, edited.target, edited.createdAt], ['mrr', 6000, g.createdAt]);
  assert.deepEqual((await data('monetization-goals-list', 'biz_1')).map((x) => x.target), [6000]);
  assert.equal(await data('monetization-goal-delete', g.id), true);
  assert.equal(await data('monetization-goal-delete', g.id), false);
  assert.deepEqual(await data('monetization-goals-list', 'biz_1'), []);
  for (const [args, error] of [
    [['monetization-goal-save', json({ metric: 'm', target: 1 })], /^A goal needs a businessId$/],
    [['monetization-goal-save', json({ businessId: 'b', target: 1 })], /^A goal needs a metric$/],
    [['monetization-goal-save', json({ businessId: 'b', metric: 'm', target: '5' })], /^A goal needs a target number$/],
    [['monetization-goal-save', json({ businessId: 'b', metric: 'm', target: 1, deadline: 'someday' })], /deadline is not a date/],
    [['monetization-goal-save', json({ id: 'ghost', target: 1 })], /^Unknown monetization goal: ghost$/],
  ]) {
    assert.match(await failure(...args), error);
  }
});

test('a goal for X starts from the follower count and aims at the next round number', async (t) => {
  const { data, failure, services } = await servicesStore(t);
  const stored = await data('monetization-goal-create-x', 'biz_1', '');
  assert.deepEqual([stored.accountHandle, stored.baseline, stored.target, stored.metric], ['shop_1234', 1234, 2000, 'x_followers']);
  const given = await data('monetization-goal-create-x', 'biz_2', '@small_95');
  assert.deepEqual([given.baseline, given.target, given.businessId], [95, 100, 'biz_2']);
  const seen = (await services.requests()).filter((r) => r.path.startsWith('/2/'));
  assert.deepEqual(seen.map((r) => r.path), [
    '/2/users/by/username/shop_1234?user.fields=public_metrics',
    '/2/users/by/username/small_95?user.fields=public_metrics',
  ]);
  assert.equal(seen[0].headers.authorization, 'Bearer x-token');
  assert.equal((await data('monetization-goals-list', 'biz_1')).length, 1);
  for (const [args, error] of [
    [['biz_2', ''], /store the account handle in Settings → Connected services → X/],
    [['biz_3', 'someone'], /needs its bearer token to be set; store it in Settings → Connected services → X/],
    [['biz_1', 'missing'], /gave no follower count for @missing: Could not find user/],
    [['biz_1', 'not a handle'], /^Not an X account handle: not a handle$/],
    [['', 'x'], /^A goal needs a businessId$/],
  ]) {
    assert.match(await failure('monetization-goal-create-x', ...args), error, args.join(' '));
  }
  assert.equal((await data('monetization-goals-list', 'biz_1')).length, 1, 'a failed lookup saves nothing');
});

test('a service that never answers ends the call at the time limit', async (t) => {
  const { failure } = await servicesStore(t, KEYS, { QV_OUTSIDE_TIMEOUT_MS: '2000' });
  assert.match(
    await failure('monetization-goal-create-x', 'biz_1', 'hang'),
    /^The X API could not be reached: no answer within 2 seconds$/,
  );
});

test('HeyGen lists avatars and voices and tests its key; Runway tests its key', async (t) => {
  const { data, services } = await servicesStore(t);
  assert.deepEqual((await data('heygen-list-avatars')).map((a) => a.avatarId), ['av_anna', 'av_ben']);
  assert.deepEqual((await data('heygen-list-voices'))[0], { voiceId: 'vo_warm', name: 'Warm', language: 'English', gender: 'female' });
  assert.deepEqual(await data('heygen-test'), { service: 'heygen', ok: true, remainingQuota: 3600 });
  assert.deepEqual(await data('runway-test'), { service: 'runway', ok: true, creditBalance: 500 });
  const seen = await services.requests();
  assert.equal(seen.find((r) => r.path === '/v2/avatars').headers['x-api-key'], 'hg-key');
  assert.equal(seen.find((r) => r.path === '/v1/organization').headers.authorization, 'Bearer rw-key');
});

test('a wrong key is the test answer; a missing address or key is a sentence naming it', async (t) => {
  const { data, failure } = await servicesStore(t, { '/HEYGEN_API_KEY': 'wrong', '/RUNWAY_API_KEY': 'wrong' });
  assert.deepEqual(await data('heygen-test'), { service: 'heygen', ok: false, status: 401, message: 'Unauthorized' });
  assert.deepEqual(await data('runway-test'), { service: 'runway', ok: false, status: 401, message: 'Invalid API key' });
  assert.match(await failure('heygen-list-avatars'), /^HeyGen refused \/v2\/avatars: HTTP 401: Unauthorized$/);
  const cases = [
    [{ DRAVIK_HEYGEN_API_URL: undefined }, 'heygen-list-voices', /^HeyGen is not set up on this computer: it has no address for the service; give it in Settings → Connected services → HeyGen$/],
    [{ DRAVIK_RUNWAY_API_URL: '' }, 'runway-test', /^Runway is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Runway$/],
    [{ DRAVIK_HEYGEN_API_URL: 'http://video.example.com' }, 'heygen-test', /must use https \(plain http only on this computer\)/],
    [{ DRAVIK_RUNWAY_API_URL: 'https://user:pw@runway.example' }, 'runway-test', /must not hold a user name or password/],
    // A bare host name means https, which the fake does not speak.
    [{ DRAVIK_HEYGEN_API_URL: '127.0.0.1:1' }, 'heygen-test', /^HeyGen could not be reached: /],
  ];
  for (const [env, op, error] of cases) {
    const saved = {};
    for (const [k, v] of Object.entries(env)) {
      saved[k] = process.env[k];
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
    try {
      assert.match(await failure(op), error, op);
    } finally {
      for (const [k, v] of Object.entries(saved)) {
        if (v === undefined) delete process.env[k];
        else process.env[k] = v;
      }
    }
  }
});

test('without keys stored the services name the credential', async (t) => {
  const { failure } = await servicesStore(t, {});
  assert.match(await failure('heygen-list-avatars'), /^HeyGen needs its API key to be set; store it in Settings → Connected services → HeyGen$/);
  assert.match(await failure('runway-test'), /^Runway needs its API key to be set; store it in Settings → Connected services → Runway$/);
});

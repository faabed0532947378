'use strict';
// News items and default topics, run in this process against a fresh store
// per test.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withStore } = require('./helpers');
const { NEWS_RETENTION_DAYS } = require('../ops/news');

test('items are upserted by URL within a scope, listed newest first and counted', async (t) => {
  const { data, json, reopen } = withStore(t);
  const item = (title, url, category, extra = {}) => json({ title, url, category, ...extra });
  const a = await data('news-upsert', item('A', 'https://n.example/a', 'tech', { publishedAt: '2024-05-01T10:00:00Z' }));
  await data('news-upsert', item('B', 'https://n.example/b', 'tech', { publishedAt: '2024-05-03T10:00:00Z' }));
  await data('news-upsert', item('C', 'https://n.example/c', 'world', { publishedAt: '2024-05-02T10:00:00Z' }));
  await data('news-upsert', item('Other scope', 'https://n.example/a', 'tech', { scopeKey: 'biz-1' }));
  const again = await data('news-upsert', item('A, revised', 'https://n.example/a', 'tech', { source: 'wire' }));
  assert.equal(again.id, a.id, 'the same URL in the same scope is the same item');
  assert.deepEqual([again.title, again.source, again.publishedAt, again.createdAt], ['A, revised', 'wire', a.publishedAt, a.createdAt]);

  reopen();
  assert.deepEqual((await data('news-list', 'tech', '50', '')).map((x) => x.title), ['B', 'A, revised']);
  assert.deepEqual((await data('news-list', 'tech', '1', '')).map((x) => x.title), ['B']);
  assert.deepEqual((await data('news-list', 'tech', '0', '')).map((x) => x.title), []);
  assert.deepEqual((await data('news-list-all', '100', '')).map((x) => x.title), ['B', 'C', 'A, revised']);
  assert.deepEqual((await data('news-list-all', '100', 'biz-1')).map((x) => x.title), ['Other scope']);
  assert.deepEqual(await data('news-counts', ''), { tech: 2, world: 1 });
  assert.deepEqual(await data('news-counts', 'biz-1'), { tech: 1 });
  assert.deepEqual(await data('news-counts', 'none'), {});
});

test('news refusals name what is wrong', async (t) => {
  const { failure, json } = withStore(t);
  for (const [args, error] of [
    [['news-upsert', json({ url: 'u', category: 'c' })], 'A news item needs a title'],
    [['news-upsert', json({ title: 't', category: 'c' })], 'A news item needs a url'],
    [['news-upsert', json({ title: 't', url: 'u' })], 'A news item needs a category'],
    [['news-upsert', json({ title: 't', url: 'u', category: 'c', scopeKey: 3 })], 'The news item scopeKey must be a text'],
    [['news-upsert', 'null'], 'The news item must be a JSON object'],
    [['news-list', 'c', 'ten', ''], 'The news list limit must be a whole number, not "ten"'],
    [['news-list-all', '', ''], 'The news list limit must be a whole number, not ""'],
  ]) {
    assert.equal(await failure(...args), error, args.join(' '));
  }
});

test('pruning removes items not saved within the retention and answers what went', async (t) => {
  const { data, json, box } = withStore(t);
  const old = await data('news-upsert', json({ title: 'Old', url: 'u1', category: 'c', scopeKey: 's' }));
  const fresh = await data('news-upsert', json({ title: 'Fresh', url: 'u2', category: 'c' }));
  // Age the first item past the retention, as if saved long ago.
  const Database = require('better-sqlite3');
  const db = new Database(box.dbFile);
  const long = new Date(Date.now() - (NEWS_RETENTION_DAYS + 1) * 24 * 3600 * 1000).toISOString();
  db.prepare('UPDATE news_items SET stored_at = ? WHERE id = ?').run(long, old.id);
  db.close();
  assert.deepEqual(await data('news-prune'), {
    removed: 1,
    retentionDays: NEWS_RETENTION_DAYS,
    items: [{ id: old.id, scopeKey: 's', url: 'u1' }],
  });
  assert.deepEqual((await data('news-list-all', '100', '')).map((x) => x.id), [fresh.id]);
  assert.deepEqual(await data('news-list-all', '100', 's'), []);
  assert.deepEqual((await data('news-prune')).removed, 0);
});

test('default topics: the missing ones are added to the project and all are answered', async (t) => {
  const { data, failure, json, reopen } = withStore(t);
  const project = await data('create-project', 'News');
  const general = await data('create-topic', project.id, 'General');
  const first = await data('ensure-default-topics', project.id, json(['Tech', ' general ', 'World', 'tech']));
  assert.deepEqual(first.map((x) => x.name), ['General', 'Tech', 'World']);
  assert.equal(first[0].id, general.id);
  reopen();
  const second = await data('ensure-default-topics', project.id, json(['World', 'Sports']));
  assert.deepEqual(second.map((x) => x.name), ['General', 'Tech', 'World', 'Sports']);
  assert.deepEqual(second.slice(0, 3).map((x) => x.id), first.map((x) => x.id), 'existing topics are kept');
  for (const [args, error] of [
    [['ensure-default-topics', 'ghost', '["A"]'], 'Unknown project: ghost'],
    [['ensure-default-topics', project.id, 'not json'], /^The default topic list is not valid JSON: /],
    [['ensure-default-topics', project.id, '{"a":1}'], 'The default topics must be a JSON array of topic names'],
    [['ensure-default-topics', project.id, '["A", ""]'], 'The default topics must be a JSON array of topic names'],
    [['ensure-default-topics', project.id, '[1]'], 'The default topics must be a JSON array of topic names'],
  ]) {
    const got = await failure(...args);
    if (error instanceof RegExp) assert.match(got, error);
    else assert.equal(got, error);
  }
  assert.equal((await data('list-topics', project.id)).length, 4, 'a refusal adds nothing');
});

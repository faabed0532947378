'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const Database = require('better-sqlite3');
const { makeSandbox, runOnce, runOnceAsync } = require('./helpers');
const chat = require('../lib/chat-store');
const { latestVersion } = require('../lib/migrations');

function data(box, args) {
  const run = runOnce(box, args);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.envelope.success, true, run.stdout);
  return run.envelope.data;
}

function messagesOf(box, projectId, topicId) {
  const db = new Database(box.dbFile, { readonly: true });
  try {
    return chat.listMessages(db, projectId, topicId);
  } finally {
    db.close();
  }
}

test('projects, topics and messages survive across processes', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());

  const alpha = data(box, ['create-project', '  Alpha  ']);
  assert.equal(alpha.name, 'Alpha');
  assert.equal(typeof alpha.id, 'string');
  // Quotes and SQL in a name are just text.
  const odd = data(box, ['create-project', "x'); DROP TABLE chat_projects; --"]);
  assert.deepEqual(data(box, ['list-projects']).map((p) => [p.id, p.name]), [
    [alpha.id, 'Alpha'],
    [odd.id, "x'); DROP TABLE chat_projects; --"],
  ]);

  const general = data(box, ['create-topic', alpha.id, 'General']);
  const ideas = data(box, ['create-topic', alpha.id, 'Ideas']);
  assert.deepEqual([general.name, ideas.name], ['General', 'Ideas']);
  assert.deepEqual(data(box, ['list-topics', alpha.id]).map((x) => x.id), [general.id, ideas.id]);
  assert.deepEqual(data(box, ['list-topics', odd.id]), []);

  const messages = [
    ['user', 'Hello'],
    ['assistant', 'Hi. How can I help?'],
    ['user', 'Zeilen\nund Ümlaute ✓'],
    ['user', ''],
  ];
  for (const [role, content] of messages) {
    const appended = data(box, ['chat-append', alpha.id, general.id, role, content]);
    assert.equal(appended.role, role);
    assert.equal(appended.topicId, general.id);
  }
  const stored = messagesOf(box, alpha.id, general.id);
  assert.deepEqual(stored.map((m) => [m.role, m.content]), messages);
  for (const m of stored) assert.ok(!Number.isNaN(Date.parse(m.createdAt)));
  assert.deepEqual(messagesOf(box, alpha.id, ideas.id), []);

  const db = new Database(box.dbFile, { readonly: true });
  t.after(() => db.close());
  assert.equal(db.pragma('journal_mode', { simple: true }), 'wal');
  assert.equal(db.pragma('user_version', { simple: true }), latestVersion);
});

test('bad chat arguments are refused with a sentence', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const one = data(box, ['create-project', 'One']);
  const two = data(box, ['create-project', 'Two']);
  const topicOfTwo = data(box, ['create-topic', two.id, 'Elsewhere']);

  const cases = [
    [['create-project', ''], 'Project name must not be empty'],
    [['create-project', ' \t\n'], 'Project name must not be empty'],
    [['create-topic', one.id, '  '], 'Topic name must not be empty'],
    [['create-topic', 'nope', 'Name'], 'Unknown project: nope'],
    [['create-topic', one.id], 'Missing argument: name'],
    [['list-topics'], 'Missing argument: projectId'],
    [['list-topics', 'nope'], 'Unknown project: nope'],
    [['chat-append', 'nope', topicOfTwo.id, 'user', 'x'], 'Unknown project: nope'],
    [['chat-append', one.id, 'nope', 'user', 'x'], 'Unknown topic: nope'],
    // A topic is found only under its own project.
    [['chat-append', one.id, topicOfTwo.id, 'user', 'x'], `Unknown topic: ${topicOfTwo.id}`],
    [['chat-append', two.id, topicOfTwo.id, ' ', 'x'], 'Message role must not be empty'],
    [['chat-append', two.id, topicOfTwo.id, 'user'], 'Missing argument: content'],
  ];
  for (const [args, error] of cases) {
    const run = runOnce(box, args);
    assert.equal(run.status, 0);
    assert.deepEqual(run.envelope, { success: false, error }, JSON.stringify(args));
  }
  // Nothing of the refused calls was stored.
  assert.deepEqual(data(box, ['list-projects']).map((p) => p.name), ['One', 'Two']);
  assert.deepEqual(data(box, ['list-topics', one.id]), []);
  assert.deepEqual(messagesOf(box, two.id, topicOfTwo.id), []);
});

test('processes sharing a fresh store all succeed', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());

  // Several first opens at once race to create the schema.
  const created = await Promise.all(
    Array.from({ length: 6 }, (_, i) => runOnceAsync(box, ['create-project', `P${i}`])),
  );
  for (const run of created) assert.equal(run.envelope && run.envelope.success, true, run.stdout + run.stderr);
  assert.equal(data(box, ['list-projects']).length, 6);

  const project = created[0].envelope.data;
  const topic = data(box, ['create-topic', project.id, 'Busy']);
  const appends = await Promise.all(
    Array.from({ length: 8 }, (_, i) => runOnceAsync(box, ['chat-append', project.id, topic.id, 'user', `m${i}`])),
  );
  for (const run of appends) assert.equal(run.envelope && run.envelope.success, true, run.stdout + run.stderr);
  const contents = messagesOf(box, project.id, topic.id).map((m) => m.content).sort();
  assert.deepEqual(contents, Array.from({ length: 8 }, (_, i) => `m${i}`).sort());
});

test('a store written by a newer program is left alone', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  data(box, ['create-project', 'Kept']);
  const db = new Database(box.dbFile);
  db.pragma(`user_version = ${latestVersion + 1}`);
  db.close();

  const run = runOnce(box, ['list-projects']);
  assert.equal(run.envelope.success, false);
  assert.match(run.envelope.error, /newer version/);
  const after = new Database(box.dbFile, { readonly: true });
  t.after(() => after.close());
  assert.equal(after.pragma('user_version', { simple: true }), latestVersion + 1);
  assert.equal(after.prepare('SELECT count(*) AS n FROM chat_projects').get().n, 1);
});

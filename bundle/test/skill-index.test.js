'use strict';
// Once the index has settled, a query reads no document again unless it
// moved: a document edited in place (as editors write it), a skill folder
// added or removed, and a workspace document are each seen by the next query.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnceAsync } = require('./helpers');
const { writeSkill, userSkills, startModelServer } = require('./skills-support');

// Longer than the index waits before it trusts a stamp.
function settle() {
  return new Promise((resolve) => setTimeout(resolve, 2100));
}

// A sandbox whose runs reach the fake model server, both gone after the test.
async function retrievalBox(t) {
  const box = makeSandbox();
  const server = await startModelServer();
  t.after(() => {
    server.stop();
    box.cleanup();
  });
  box.env.QV_TEST_OLLAMA_PORT = String(server.port);
  return box;
}

test('a settled index sees documents edited in place and skill folders added or removed', async (t) => {
  const box = await retrievalBox(t);
  const home = userSkills(box);
  const ws = path.join(box.root, 'ws');
  writeSkill(home, 'travel', 'Book flights and hotels.\n');
  writeSkill(home, 'poems', 'Rhymes and verses.\n');
  writeSkill(path.join(ws, '.dravik', 'skills'), 'notes', 'Meeting notes.\n');
  const set = await runOnceAsync(box, ['settings-kv-set', 'skillEmbeddingModel', 'words']);
  assert.equal(set.envelope.success, true);
  const picked = async (message) => {
    const r = await runOnceAsync(box, ['skill-rag-query', message, ws]);
    assert.equal(r.envelope.success, true, r.envelope.error);
    return r.envelope.data.skills.map((s) => s.name);
  };
  const settled = async () => {
    await settle();
    await picked('settle');
  };

  await settled();
  assert.deepEqual(await picked('a haiku about the sea'), []);
  const steps = [
    // The same size as before, so only the times and the text tell.
    [() => fs.writeFileSync(path.join(home, 'poems', 'SKILL.md'), 'Haiku and the sea.\n'), ['poems']],
    [() => writeSkill(home, 'harbour', 'Boats at sea, a haiku.\n'), ['poems', 'harbour']],
    [() => fs.rmSync(path.join(home, 'poems'), { recursive: true }), ['harbour']],
    [() => fs.writeFileSync(path.join(ws, '.dravik', 'skills', 'notes', 'SKILL.md'), 'A haiku, the sea, the sea.\n'), ['notes', 'harbour']],
  ];
  for (const [change, expected] of steps) {
    await settled();
    change();
    assert.deepEqual(await picked('a haiku about the sea'), expected);
  }
});

// The core's watch of the user's folder hands a token; while a run gets the
// token the row was checked under, it takes the row as it stands and reads
// no document. A new token, one for another folder or one in no known form
// sends it back to the documents.
test('a query trusts the stored index while the watch token stands, and only for the watched folder', async (t) => {
  const box = await retrievalBox(t);
  const home = userSkills(box);
  writeSkill(home, 'travel', 'Book flights and hotels.\n');
  writeSkill(home, 'poems', 'Rhymes and verses.\n');
  assert.equal((await runOnceAsync(box, ['settings-kv-set', 'skillEmbeddingModel', 'words'])).envelope.success, true);
  const picked = async (token, dir = home) => {
    const env = token === null ? {} : { QV_SKILLS_WATCH: token, QV_SKILLS_WATCH_DIR: dir };
    Object.assign(box.env, env);
    try {
      const r = await runOnceAsync(box, ['skill-rag-query', 'a haiku about the sea']);
      assert.equal(r.envelope.success, true, r.envelope.error);
      return r.envelope.data.skills.map((s) => s.name);
    } finally {
      delete box.env.QV_SKILLS_WATCH;
      delete box.env.QV_SKILLS_WATCH_DIR;
    }
  };
  const edit = (text) => fs.writeFileSync(path.join(home, 'poems', 'SKILL.md'), text);
  assert.deepEqual(await picked('00000000000000aa:1'), []);

  // Nothing read while the token stands, even a document that changed.
  edit('Haiku and the sea.\n');
  assert.deepEqual(await picked('00000000000000aa:1'), []);
  assert.deepEqual(await picked('00000000000000aa:2'), ['poems']);

  // Each of these leaves the row to be checked against the documents.
  const untrusted = [
    ['no token', null, home],
    ['a token for another folder', '00000000000000aa:2', path.join(box.root, 'elsewhere')],
    ['a relative folder', '00000000000000aa:2', 'skills'],
    ['a token in no known form', 'zz:2', home],
  ];
  let text = 'Haiku and the sea.\n';
  for (const [what, token, dir] of untrusted) {
    text = text === 'Rhymes and verses.\n' ? 'Haiku and the sea.\n' : 'Rhymes and verses.\n';
    edit(text);
    assert.deepEqual(await picked(token, dir), text.startsWith('Haiku') ? ['poems'] : [], what);
  }
});

// Skills that score the same go in the order of their names, as the current
// collation sorts them. The stored index keeps that order, made under the
// collation of the run that wrote it; a run under another one (here Swedish,
// where "ä" follows "z") compares the names again.
test('equal scores follow the names in the collation of the run, also from a row stored under another', async (t) => {
  const box = await retrievalBox(t);
  const home = userSkills(box);
  for (const name of ['zebra', 'äpple', 'Apple', 'banana']) writeSkill(home, name, 'Book flights and hotels.\n');
  assert.equal((await runOnceAsync(box, ['settings-kv-set', 'skillEmbeddingModel', 'words'])).envelope.success, true);
  Object.assign(box.env, { QV_SKILLS_WATCH: '00000000000000aa:1', QV_SKILLS_WATCH_DIR: home });
  const picked = async (locale) => {
    Object.assign(box.env, { LC_ALL: locale, LANG: locale });
    const r = await runOnceAsync(box, ['skill-rag-query', 'flights and hotels']);
    assert.equal(r.envelope.success, true, r.envelope.error);
    const scores = new Set(r.envelope.data.skills.map((s) => s.score));
    assert.equal(scores.size, 1, 'the documents score the same');
    return r.envelope.data.skills.map((s) => s.name);
  };
  const english = ['Apple', 'äpple', 'banana'];
  const swedish = ['Apple', 'banana', 'zebra'];
  // The first run writes the row; the token then lets the others take it as it stands.
  assert.deepEqual(await picked('en_US.UTF-8'), english);
  assert.deepEqual(await picked('en_US.UTF-8'), english);
  assert.deepEqual(await picked('sv_SE.UTF-8'), swedish);
  assert.deepEqual(await picked('en_US.UTF-8'), english);
});

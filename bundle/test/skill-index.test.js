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

test('a settled index sees documents edited in place and skill folders added or removed', async (t) => {
  const box = makeSandbox();
  const server = await startModelServer();
  t.after(() => {
    server.stop();
    box.cleanup();
  });
  box.env.QV_TEST_OLLAMA_PORT = String(server.port);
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

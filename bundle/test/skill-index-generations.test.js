'use strict';
// A run reads the stored index, then waits for the message's vector. If
// another run rewrites the row meanwhile, the first still answers from what
// it read, texts included; once those are gone it says so rather than mix
// two rows, and reads the folders again.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { makeSandbox } = require('./helpers');
const { writeSkill, userSkills, startModelServer } = require('./skills-support');

// Longer than the index waits before it trusts a file's stamp; a query then
// keeps the stamps, so the next read takes the stored row.
async function settled(run) {
  await new Promise((resolve) => setTimeout(resolve, 2100));
  await run(['skill-rag-query', 'settle']);
}

test('a read index keeps its texts through one rewrite of its row and gives way after two', async (t) => {
  const box = makeSandbox();
  const server = await startModelServer();
  Object.assign(process.env, { HOME: box.home, XDG_RUNTIME_DIR: box.env.XDG_RUNTIME_DIR, QV_TEST_OLLAMA_PORT: String(server.port) });
  const { createContext } = require('../lib/context');
  const { runOperation } = require('../lib/dispatch');
  const { loadIndex } = require('../lib/skill-index');
  const modelServer = require('../lib/model-server');
  const ctx = createContext();
  t.after(() => {
    ctx.close();
    server.stop();
    box.cleanup();
  });
  const run = async (argv) => {
    const r = await runOperation(argv, ctx);
    assert.equal(r.success, true, r.error);
    return r.data;
  };
  const home = userSkills(box);
  const travel = (body) => writeSkill(home, 'travel', `${body}\n`);
  travel('Book flights and hotels.');
  writeSkill(home, 'poems', 'Rhymes in verse.\n');
  await run(['settings-kv-set', 'skillEmbeddingModel', 'words']);
  await run(['skill-rag-init']);
  const db = ctx.db();
  const [query] = await modelServer.embed('words', ['flights and hotels']);
  const read = async (options) => {
    const index = loadIndex(db, 'words', null, options);
    await index.settle();
    return index;
  };
  const bodies = (ranked) => ranked && ranked.map((s) => s.body.trim());

  await settled(run);
  const first = await read();
  assert.deepEqual(bodies(first.rank(query, 3, 0.2)), ['Book flights and hotels.']);
  travel('Book flights and hotels, or trains.');
  await run(['skill-rag-query', 'flights']);
  assert.deepEqual(bodies(first.rank(query, 3, 0.2)), ['Book flights and hotels.'], 'what it read, after one rewrite');
  travel('Book flights and hotels, or a boat.');
  await run(['skill-rag-query', 'flights']);
  assert.equal(first.rank(query, 3, 0.2), null, 'its texts are gone after two');
  await settled(run);
  assert.deepEqual(bodies((await read({ rescan: true })).rank(query, 3, 0.2)), ['Book flights and hotels, or a boat.']);
});

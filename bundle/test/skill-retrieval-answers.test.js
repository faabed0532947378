'use strict';
// skill-rag-query on a fixed set of skills gives these answers, word for
// word: the skills, their order, their scores and the XML. The expected
// answers were taken from the retrieval that read every document on every
// query, so the stored index must not change a single answer, also after the
// documents change under it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnceAsync } = require('./helpers');
const { writeSkill, userSkills, startModelServer, startCredentialServer } = require('./skills-support');

const MESSAGES = [
  'Please book flights and a hotel for my trip',
  'the invoice total & the supplier <b>',
  'a haiku about the café',
  'zzz qqq',
  '   ',
];

// Answers with the sandbox's folder written as <root>.
const EXPECTED = require('./skill-retrieval-answers.json');

function fixture(box) {
  const home = userSkills(box);
  writeSkill(home, 'travel', '---\ndescription: Plan trips with flights & hotels\nversion: 2\n---\nBook <flights>, compare "hotels".\n');
  writeSkill(home, 'travel-lite', '---\ndescription: Short trips, one hotel\n---\nA hotel for one night.\n');
  writeSkill(home, 'invoices', '---\ndescription: Turn invoice PDFs into entries\n---\nFind the invoice total and the supplier.\n');
  writeSkill(home, 'poems', '---\ndescription: Write short poems\n---\nRhymes and verses, café style.\n');
  writeSkill(home, 'hidden', '---\nenabled: false\ndescription: flights flights hotel\n---\nflights\n');
  writeSkill(home, 'broken', '---\ndescription: [flights\n---\nhotel\n');
  writeSkill(home, 'gated', '---\ncredentials: [MISSING_KEY]\n---\nflights hotel trip\n');
  writeSkill(home, 'keyed', '---\ncredentials: [PRESENT_KEY]\n---\nThe invoice supplier, with a key.\n');
  writeSkill(home, 'catalogue', 'No front matter: flights and a trip.', { '.dravik-plugin.json': '{"pluginId":"p"}' });
  fs.mkdirSync(path.join(home, 'empty-folder'));
  const ws = path.join(box.root, 'ws');
  // The same document in both places scores the same; the user's comes first.
  writeSkill(path.join(ws, '.dravik', 'skills'), 'travel', fs.readFileSync(path.join(home, 'travel', 'SKILL.md'), 'utf8'));
  writeSkill(path.join(ws, '.dravik', 'skills'), 'haiku', '---\ndescription: Haiku on request\n---\nA haiku about the café.\n');
  return { home, ws };
}

// Edits of every kind the folders see between two queries.
function change({ home, ws }) {
  fs.writeFileSync(path.join(home, 'poems', 'SKILL.md'), '---\ndescription: Write short poems\n---\nRhymes and verses, hotel style.\n');
  fs.writeFileSync(path.join(home, 'invoices', '.dravik-plugin.json'), '{"pluginId":"q"}');
  fs.rmSync(path.join(home, 'catalogue'), { recursive: true });
  writeSkill(home, 'trip-notes', '---\ndescription: Notes from a trip\n---\nflights, hotel, trip.\n');
  writeSkill(home, 'travel-lite', '---\nenabled: false\n---\nA hotel for one night.\n');
  fs.rmSync(path.join(home, 'empty-folder'), { recursive: true });
  writeSkill(path.join(ws, '.dravik', 'skills'), 'haiku', '---\ndescription: Haiku on request\n---\nA haiku about the invoice.\n');
}

// Longer than the index waits before it trusts a file's stamp.
function settle() {
  return new Promise((resolve) => setTimeout(resolve, 2100));
}

// Per folder of the index, whether every skill file in it has a kept stamp.
function keptStamps(box) {
  const Database = require('better-sqlite3');
  const db = new Database(box.dbFile, { readonly: true });
  try {
    const rows = db.prepare("SELECT folder, records FROM skill_index WHERE model = 'words'").all();
    return Object.fromEntries(rows.map((r) => [r.folder, JSON.parse(r.records).every((x) => !x.skill || x.stamp !== null)]));
  } finally {
    db.close();
  }
}

async function answers(box, ws) {
  const out = [];
  for (const message of MESSAGES) {
    for (const args of [[message], [message, ws]]) {
      const r = await runOnceAsync(box, ['skill-rag-query', ...args]);
      assert.ok(r.envelope, `one JSON document expected, got ${r.stdout} ${r.stderr}`);
      assert.equal(r.envelope.success, true, r.envelope.error);
      out.push(JSON.parse(JSON.stringify(r.envelope.data).split(box.root).join('<root>')));
    }
  }
  return out;
}

test('skill retrieval answers a fixed set of skills as it always has, before and after the documents change', async (t) => {
  const box = makeSandbox();
  const server = await startModelServer();
  const creds = await startCredentialServer({ PRESENT_KEY: 'v' });
  t.after(() => {
    server.stop();
    box.cleanup();
    return creds.stop();
  });
  Object.assign(box.env, creds.env, { QV_TEST_OLLAMA_PORT: String(server.port) });
  const folders = fixture(box);
  const set = await runOnceAsync(box, ['settings-kv-set', 'skillEmbeddingModel', 'words']);
  assert.equal(set.envelope.success, true);

  // Just written, every document is read again on each query; once settled,
  // the stored records stand in for the unchanged ones.
  const before = await answers(box, folders.ws);
  await settle();
  assert.deepEqual(await answers(box, folders.ws), before);
  assert.deepEqual(keptStamps(box), { [userSkills(box)]: true, [path.join(folders.ws, '.dravik', 'skills')]: true });
  change(folders);
  const after = await answers(box, folders.ws);
  await settle();
  assert.deepEqual(await answers(box, folders.ws), after);
  assert.deepEqual(before, EXPECTED.before);
  assert.deepEqual(after, EXPECTED.after);
});

'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, runOnceAsync } = require('./helpers');
const { writeSkill, userSkills, startModelServer, startCredentialServer, deadPort } = require('./skills-support');

async function run(box, args) {
  const r = await runOnceAsync(box, args);
  assert.ok(r.envelope, `one JSON document expected, got ${r.stdout} ${r.stderr}`);
  return r.envelope;
}

function data(envelope) {
  assert.equal(envelope.success, true, envelope.error);
  return envelope.data;
}

test('listing reads every folder, marks plugins, gates on credentials and survives a bad document', async (t) => {
  const box = makeSandbox();
  const creds = await startCredentialServer({ WEATHER_API_KEY: 'k-123' });
  t.after(() => {
    box.cleanup();
    return creds.stop();
  });
  Object.assign(box.env, creds.env);
  const home = userSkills(box);
  writeSkill(home, 'notes', '---\ndescription: Take notes\nversion: 1.2\n---\nWrite things down.\n');
  writeSkill(home, 'weather', '---\ndescription: Forecasts\ncredentials: [WEATHER_API_KEY]\n---\nAsk the service.\n');
  writeSkill(home, 'mail', '---\ncredentials:\n  - MAIL_TOKEN\n  - WEATHER_API_KEY\n---\nSend mail.\n');
  writeSkill(home, 'broken', '---\ndescription: [unclosed\n---\nBody\n');
  writeSkill(home, 'twice', '---\ndescription: a\ndescription: b\n---\nBody\n');
  writeSkill(home, 'off', '---\nenabled: false\n---\nQuiet.\n');
  writeSkill(home, 'catalogue', 'No front matter at all.', { '.dravik-plugin.json': '{"pluginId":"p"}' });
  fs.mkdirSync(path.join(home, 'empty-folder'));
  const ws = path.join(box.root, 'ws');
  writeSkill(path.join(ws, '.dravik', 'skills'), 'notes', '---\ndescription: Workspace notes\n---\nLocal.\n');

  const list = data(await run(box, ['list-skills', ws]));
  const byKey = Object.fromEntries(list.map((s) => [`${s.source}:${s.name}`, s]));
  assert.deepEqual(Object.keys(byKey).sort(), [
    'plugin:catalogue', 'user:broken', 'user:mail', 'user:notes', 'user:off', 'user:twice', 'user:weather', 'workspace:notes',
  ]);
  assert.deepEqual(byKey['user:notes'], {
    name: 'notes', description: 'Take notes', version: '1.2', source: 'user', path: path.join(home, 'notes'),
    enabled: true, eligible: true, gate: { credentials: [], missing: [] },
  });
  assert.equal(byKey['user:weather'].eligible, true);
  assert.deepEqual(byKey['user:mail'].gate, { credentials: ['MAIL_TOKEN', 'WEATHER_API_KEY'], missing: ['MAIL_TOKEN'] });
  assert.equal(byKey['user:mail'].eligible, false);
  for (const bad of ['user:broken', 'user:twice']) {
    assert.equal(byKey[bad].eligible, false, bad);
    assert.match(byKey[bad].gate.error, /^SKILL\.md: front matter is not valid YAML/, bad);
  }
  assert.equal(byKey['user:off'].enabled, false);
  assert.equal(byKey['plugin:catalogue'].description, null);
  assert.ok(!creds.asked.includes(undefined));
  // Without a credential server a gated skill is not eligible; the list still answers.
  delete box.env.QV_CREDENTIAL_IPC_PORT;
  const again = data(await run(box, ['list-skills']));
  assert.equal(again.find((s) => s.name === 'weather').eligible, false);
  assert.equal(again.find((s) => s.name === 'notes').eligible, true);
});

test('get-skill finds a listed name only and prefers the workspace copy', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const home = userSkills(box);
  writeSkill(home, 'notes', '---\ndescription: Home\ntags: [a, b]\n---\nHome body\n');
  const ws = path.join(box.root, 'ws');
  writeSkill(path.join(ws, '.dravik', 'skills'), 'notes', '---\ndescription: Workspace\n---\nWorkspace body\n');
  // A document outside the skills folders that a joined path would reach.
  writeSkill(path.join(box.home, '.dravik'), 'outside', 'secret');

  const own = data(await run(box, ['get-skill', 'notes']));
  assert.deepEqual(own.frontmatter, { description: 'Home', tags: ['a', 'b'] });
  assert.equal(own.body, 'Home body\n');
  assert.equal(data(await run(box, ['get-skill', 'notes', ws])).body, 'Workspace body\n');
  for (const name of ['../outside', 'missing', '']) {
    const r = await run(box, ['get-skill', name]);
    assert.equal(r.success, false);
    assert.equal(r.error, `Skill not found: ${name}`);
  }
});

test('retrieval embeds each skill once, and a message picks its skill', async (t) => {
  const box = makeSandbox();
  const record = path.join(box.root, 'embeds.log');
  const server = await startModelServer({ FAKE_OLLAMA_RECORD: record });
  t.after(() => {
    server.stop();
    box.cleanup();
  });
  box.env.QV_TEST_OLLAMA_PORT = String(server.port);
  const home = userSkills(box);
  writeSkill(home, 'invoices', '---\ndescription: Turn invoice PDFs into bookkeeping entries\n---\nRead the invoice, find the total and the supplier.\n');
  writeSkill(home, 'travel', '---\ndescription: Plan trips with flights and hotels\n---\nBook flights, compare hotels, build an itinerary.\n');
  writeSkill(home, 'poems', '---\ndescription: Write short poems\n---\nRhymes and verses on request.\n');
  writeSkill(home, 'hidden', '---\nenabled: false\ndescription: invoice invoice invoice\n---\ninvoice\n');

  const unset = await run(box, ['skill-rag-query', 'anything']);
  assert.equal(unset.success, false);
  assert.match(unset.error, /choose one in Settings → Memory engine/);
  data(await run(box, ['settings-kv-set', 'skillEmbeddingModel', 'words']));

  assert.deepEqual(data(await run(box, ['skill-rag-init'])), { model: 'words', skills: 4, indexed: 3, embedded: 3, reused: 0 });
  assert.deepEqual(data(await run(box, ['skill-rag-init'])), { model: 'words', skills: 4, indexed: 3, embedded: 0, reused: 3 });

  fs.writeFileSync(record, '');
  const picked = data(await run(box, ['skill-rag-query', 'Please book flights and a hotel for my trip']));
  assert.equal(picked.skills[0].name, 'travel');
  assert.ok(picked.skills.every((s) => s.name !== 'hidden'));
  assert.match(picked.xml, /^<skills>\n<skill name="travel" source="user" score="0\.\d{4}">\nBook flights/);
  const embeds = fs.readFileSync(record, 'utf8').trim().split('\n');
  assert.equal(embeds.length, 1, 'the message is embedded once and no skill again');
  assert.deepEqual(JSON.parse(embeds[0].slice('embed '.length)).input, ['Please book flights and a hotel for my trip']);

  assert.equal(data(await run(box, ['skill-rag-query', 'the invoice total from this supplier'])).skills[0].name, 'invoices');
  // A changed skill is embedded again; the others are not.
  writeSkill(home, 'poems', '---\ndescription: Write short poems\n---\nHaiku too.\n');
  fs.writeFileSync(record, '');
  data(await run(box, ['skill-rag-query', 'a haiku please']));
  const inputs = fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l.slice(6)).input);
  assert.equal(inputs.length, 2);
  assert.equal(inputs[0].length, 1);
  assert.match(inputs[0][0], /^poems\n/);
  const none = data(await run(box, ['skill-rag-query', 'zzz qqq']));
  assert.deepEqual(none, { skills: [], xml: '<skills></skills>' });
});

test('retrieval says what to start or download when the server or model is missing', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  writeSkill(userSkills(box), 'notes', 'Notes.');
  data(await run(box, ['settings-kv-set', 'skillEmbeddingModel', 'words']));
  box.env.QV_TEST_OLLAMA_PORT = String(await deadPort());
  const down = await run(box, ['skill-rag-query', 'notes']);
  assert.equal(down.success, false);
  assert.equal(down.error, `The local model server is not running on 127.0.0.1:${box.env.QV_TEST_OLLAMA_PORT}: start it (memory setup) and try again`);

  const server = await startModelServer();
  t.after(() => server.stop());
  box.env.QV_TEST_OLLAMA_PORT = String(server.port);
  data(await run(box, ['settings-kv-set', 'skillEmbeddingModel', 'absent-model']));
  const missing = await run(box, ['skill-rag-init']);
  assert.equal(missing.success, false);
  assert.match(missing.error, /^The local model server has no model "absent-model": download it/);
});

test('memory health reports the server, the model, one embedding and the index', async (t) => {
  const box = makeSandbox();
  const tags = JSON.stringify({ models: [{ name: 'words:latest', size: 1 }] });
  const server = await startModelServer({ FAKE_OLLAMA_TAGS_BODY: tags });
  t.after(() => {
    server.stop();
    box.cleanup();
  });
  box.env.QV_TEST_OLLAMA_PORT = String(server.port);
  writeSkill(userSkills(box), 'notes', 'Notes.');

  const unset = data(await run(box, ['memory-health']));
  assert.equal(unset.server.running, true);
  assert.equal(unset.healthy, false);
  assert.match(unset.model.error, /skillEmbeddingModel/);
  // The stored report stands until a refresh.
  data(await run(box, ['settings-kv-set', 'skillEmbeddingModel', 'words']));
  assert.deepEqual(data(await run(box, ['memory-health'])), unset);
  const stale = data(await run(box, ['memory-health-refresh']));
  assert.deepEqual(stale.model, { name: 'words', present: true, error: null });
  assert.deepEqual(stale.embedding, { ok: true, dims: 768, error: null });
  assert.deepEqual(stale.index, { skills: 1, embedded: 0, fresh: false });
  data(await run(box, ['skill-rag-init']));
  const fresh = data(await run(box, ['memory-health-refresh']));
  assert.equal(fresh.healthy, true);
  assert.deepEqual(data(await run(box, ['memory-health'])), fresh);

  server.stop();
  const down = data(await run(box, ['memory-health-refresh']));
  assert.equal(down.server.running, false);
  assert.equal(down.healthy, false);
  assert.match(down.embedding.error, /not running on 127\.0\.0\.1:/);
});

'use strict';
// The skill operations: the list, one skill, and retrieval. Retrieval embeds
// each enabled, eligible skill once per content and model through the local
// model server, keeps the vectors in the store, and ranks skills for a
// message by cosine similarity. The model is the backend setting
// skillEmbeddingModel. Retrieval lists the skills through the stored index
// (lib/skill-index.js), so a query reads only documents that changed.
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const { getSetting } = require('../lib/settings-store');
const skills = require('../lib/skills');
const { loadIndex, firstLook, readTogether, squares } = require('../lib/skill-index');
const modelServer = require('../lib/model-server');

const MODEL_SETTING = 'skillEmbeddingModel';
const TOP_K = 3;
const MIN_SCORE = 0.2;
// Skills embedded in one request.
const BATCH = 64;

function workspaceArg(args, index) {
  const v = args[index];
  return typeof v === 'string' && v !== '' ? v : null;
}

function embeddingModel(db) {
  const model = (getSetting(db, MODEL_SETTING) || '').trim();
  if (model === '') {
    throw new OperationError(
      'No embedding model is set for skill retrieval: choose one in Settings → Memory engine (for example nomic-embed-text)',
    );
  }
  return model;
}

function toBlob(vector) {
  return Buffer.from(new Float32Array(vector).buffer);
}

function fromBlob(blob) {
  return new Float32Array(blob.buffer, blob.byteOffset, blob.byteLength / 4);
}

function retrievable(list) {
  return list.filter((s) => s.enabled && s.eligible);
}

// Vectors for every skill, embedding only contents the store lacks.
async function ensureVectors(db, model, list) {
  if (list.length === 0) return { vectors: new Map(), embedded: 0 };
  const find = db.prepare('SELECT vector FROM skill_vectors WHERE content_hash = ? AND model = ?').pluck();
  const put = db.prepare(
    `INSERT OR REPLACE INTO skill_vectors (content_hash, model, dims, vector, created_at)
     VALUES (?, ?, ?, ?, ?)`,
  );
  const vectors = new Map();
  const missing = [];
  for (const s of list) {
    const text = skills.retrievalText(s);
    const hash = skills.contentHash(text);
    const blob = find.get(hash, model);
    if (blob) vectors.set(s, fromBlob(blob));
    else missing.push({ s, text, hash });
  }
  for (let i = 0; i < missing.length; i += BATCH) {
    const batch = missing.slice(i, i + BATCH);
    const embedded = await modelServer.embed(model, batch.map((m) => m.text));
    const now = Date.now();
    db.transaction(() => {
      batch.forEach((m, j) => {
        put.run(m.hash, model, embedded[j].length, toBlob(embedded[j]), now);
        vectors.set(m.s, Float32Array.from(embedded[j]));
      });
    })();
  }
  return { vectors, embedded: missing.length };
}

// The stored index with every gate settled. withVectors() embeds the
// retrievable skills the store has no vector for; done() keeps what was read.
// `early`, when given, runs once the folders are statted and before the
// stored digests are read; `options` go to loadIndex.
async function indexedSkills(db, model, workspaceDir, early = () => {}, options = {}) {
  const index = loadIndex(db, model, workspaceDir, options);
  await early(index);
  await index.settle();
  return {
    index,
    ...index.counts(),
    async withVectors() {
      const { vectors, embedded } = await ensureVectors(db, model, index.missing());
      for (const [s, v] of vectors) index.setVector(s, v);
      index.save();
      return embedded;
    },
    done: () => index.save(),
  };
}

// cosine(query, vector) with the two sums of squares known: the same sums in
// the same order, so the very same number.
function cosineKnown(query, querySquares, vector, vectorSquares) {
  if (query.length !== vector.length) return 0;
  let dot = 0;
  for (let i = 0; i < query.length; i += 1) dot += query[i] * vector[i];
  return querySquares === 0 || vectorSquares === 0 ? 0 : dot / Math.sqrt(querySquares * vectorSquares);
}

function cosine(a, b) {
  return cosineKnown(a, squares(a), b, squares(b));
}

function escapeXml(text) {
  return String(text).replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c]);
}

function skillsXml(picked) {
  if (picked.length === 0) return '<skills></skills>';
  const items = picked.map(
    ({ name, source, body, score }) =>
      `<skill name="${escapeXml(name)}" source="${escapeXml(source)}" score="${score.toFixed(4)}">\n${escapeXml(body.trim())}\n</skill>`,
  );
  return `<skills>\n${items.join('\n')}\n</skills>`;
}

async function listSkillsOp(args) {
  return (await skills.listSkills(workspaceArg(args, 0))).map(skills.summary);
}

// Looked up among the listed skills by exact name, never joined into a path.
async function getSkillOp(args) {
  const name = requireText(args, 0, 'name');
  const list = await skills.listSkills(workspaceArg(args, 1));
  const found = list.filter((s) => s.name === name);
  if (found.length === 0) throw new OperationError(`Skill not found: ${name}`);
  // A workspace skill stands in front of the user's of the same name.
  return skills.detail(found[found.length - 1]);
}

async function ragInit(args, ctx) {
  const db = ctx.db();
  const model = embeddingModel(db);
  const found = await indexedSkills(db, model, workspaceArg(args, 0));
  const embedded = await found.withVectors();
  return { model, skills: found.skills, indexed: found.usable, embedded, reused: found.usable - embedded };
}

async function ragQuery(args, ctx) {
  const message = requireText(args, 0, 'userMessage');
  const db = ctx.db();
  const workspace = workspaceArg(args, 1);
  const { model, look } = readTogether(db, () => ({ model: embeddingModel(db), look: firstLook(db, workspace) }));
  // When nothing but the message needs embedding, its request goes out
  // first and the stored digests are read while the model server works.
  let pending = null;
  const found = await indexedSkills(db, model, workspace, async (index) => {
    if (message.trim() === '' || !index.needsOnlyTheMessage()) return;
    let sent;
    const out = new Promise((resolve) => {
      sent = resolve;
    });
    pending = modelServer.embed(model, [message], { onSent: sent });
    // A failed request is answered where its vector is awaited.
    await Promise.race([out, pending.catch(() => {})]);
  }, { look });
  if (message.trim() === '' || found.usable === 0) {
    found.done();
    return { skills: [], xml: skillsXml([]) };
  }
  await found.withVectors();
  found.index.prepare();
  const [query] = await (pending || modelServer.embed(model, [message]));
  let ranked = found.index.rank(query, TOP_K, MIN_SCORE);
  if (!ranked) {
    // Another run replaced the stored index since it was read: the folders
    // are read again, which cannot be overtaken.
    const again = await indexedSkills(db, model, workspace, undefined, { rescan: true });
    await again.withVectors();
    ranked = again.index.rank(query, TOP_K, MIN_SCORE);
  }
  return {
    skills: ranked.map(({ name, source, path, description, score }) => ({ name, source, path, description, score })),
    xml: skillsXml(ranked),
  };
}

register('list-skills', listSkillsOp);
register('get-skill', getSkillOp);
register('skill-rag-init', ragInit);
register('skill-rag-query', ragQuery);

module.exports = { MODEL_SETTING, cosine, ensureVectors, embeddingModel, retrievable };

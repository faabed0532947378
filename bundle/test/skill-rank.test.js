'use strict';
// Ranking skips skills it can tell fall short without scoring them exactly.
// It must still pick what scoring every skill by its cosine picks, in the
// same order with the same scores: here against that plain ranking, for
// vectors kept whole and by dimension, vectors of another length, zero
// vectors, exact ties, negative scores and floors of every sign, both from
// the documents and from the stored index.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { makeSandbox } = require('./helpers');
const { writeSkill, userSkills } = require('./skills-support');

// A small deterministic generator, so a failure can be run again.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s ^ (s >>> 15), 0x2c1b3c6d) + 0x6d2b79f5) >>> 0;
    return s / 2 ** 32;
  };
}

const DIMS = 24;

// Values from a small set, so that sums meet exactly and ties are common,
// or from many, more than a one-byte code can tell apart.
function vectorOf(random, kind, values = 'few') {
  const dims = kind === 'short' ? DIMS / 2 : DIMS;
  const v = new Array(dims).fill(0);
  if (kind === 'zero') return v;
  const value = () => (values === 'few' ? [-1, -0.5, 0.25, 0.5, 1, 2][Math.floor(random() * 6)] : random() * 4 - 1);
  if (kind === 'sparse') for (let k = 0; k < 6; k += 1) v[Math.floor(random() * dims)] = value();
  else for (let d = 0; d < dims; d += 1) v[d] = random() < 0.8 ? value() : 0;
  return v;
}

function cosine(query, vector) {
  if (query.length !== vector.length) return 0;
  let dot = 0;
  let qs = 0;
  let vs = 0;
  for (let i = 0; i < query.length; i += 1) qs += query[i] * query[i];
  for (let i = 0; i < vector.length; i += 1) vs += vector[i] * vector[i];
  for (let i = 0; i < query.length; i += 1) dot += query[i] * vector[i];
  return qs === 0 || vs === 0 ? 0 : dot / Math.sqrt(qs * vs);
}

// Every skill scored, best first, then by name, then in listing order.
function plainRanking(names, vectors, query, top, min) {
  const collator = new Intl.Collator();
  return names
    .map((name, seq) => ({ name, seq, score: cosine(query, vectors.get(name)) }))
    .filter((s) => s.score >= min)
    .sort((a, b) => b.score - a.score || collator.compare(a.name, b.name) || a.seq - b.seq)
    .slice(0, top)
    .map(({ name, score }) => [name, score]);
}

test('ranking picks what scoring every skill by its cosine picks', async (t) => {
  const box = makeSandbox();
  Object.assign(process.env, { HOME: box.home, XDG_RUNTIME_DIR: box.env.XDG_RUNTIME_DIR });
  const { createContext } = require('../lib/context');
  const { loadIndex } = require('../lib/skill-index');
  const ctx = createContext();
  t.after(() => {
    ctx.close();
    box.cleanup();
  });
  const home = userSkills(box);
  const names = [];
  for (let i = 0; i < 160; i += 1) {
    const name = `${['a', 'B', 'ä', 'c'][i % 4]}skill-${String(i).padStart(3, '0')}`;
    names.push(name);
    writeSkill(home, name, `Skill ${i}.\n`);
  }
  names.sort();
  // One model's vectors of few distinct values and another's of many: each
  // has an index row of its own.
  const models = ['few', 'many'].map((values) => {
    const random = generator(values === 'few' ? 20261218 : 7);
    const kinds = ['dense', 'sparse', 'sparse', 'short', 'zero'];
    const vectors = new Map();
    names.forEach((name, i) => {
      // Every fifth repeats an earlier vector: the same score under another name.
      const kind = kinds[Math.floor(random() * kinds.length)];
      vectors.set(name, i % 5 === 4 ? vectors.get(names[i - 3]) : vectorOf(random, kind, values));
    });
    return { model: values, random, vectors };
  });
  const db = ctx.db();
  // As a query does: what lacks its vector gets it, and the index is kept.
  const indexed = async ({ model, vectors }) => {
    const index = loadIndex(db, model, null);
    await index.settle();
    const missing = index.missing();
    for (const s of missing) index.setVector(s, Float32Array.from(vectors.get(s.name)));
    index.save();
    return { index, filled: missing.length };
  };
  const scanned = [];
  for (const m of models) scanned.push((await indexed(m)).index);
  // Once the documents are older than the index's wait, their stamps are
  // kept, and the next run takes the stored row without reading them.
  await new Promise((resolve) => setTimeout(resolve, 2100));
  for (const [k, m] of models.entries()) {
    await indexed(m);
    const { index: stored, filled } = await indexed(m);
    assert.equal(filled, 0, 'the stored row has every vector');
    // What the index keeps is float32.
    const kept = new Map([...m.vectors].map(([name, v]) => [name, Array.from(Float32Array.from(v))]));
    const queries = [
      ...Array.from({ length: 12 }, (_, j) => vectorOf(m.random, j % 3 === 0 ? 'sparse' : 'dense', m.model)),
      vectorOf(m.random, 'short'),
      vectorOf(m.random, 'zero'),
      // The very vector of a skill, whose score must be 1 or its rounding.
      kept.get(names[7]),
    ];
    for (const [q, query] of queries.entries()) {
      for (const [top, min] of [[3, 0.2], [3, 0], [5, -1], [1, 0.99], [160, -2]]) {
        const expected = plainRanking(names, kept, query, top, min);
        for (const [label, index] of [['from the documents', scanned[k]], ['from the store', stored]]) {
          const got = index.rank(query, top, min).map((s) => [s.name, s.score]);
          assert.deepEqual(got, expected, `${m.model} values, query ${q}, top ${top}, least ${min}, ${label}`);
        }
      }
    }
  }
});

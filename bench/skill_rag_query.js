#!/usr/bin/env node
'use strict';
// skill-rag-query over 500 and over 5,000 skills against a bare /api/embed
// round trip of the same message, side by side in one process against the
// fake model server (tests/tools/fake_ollama_server.js, word-hashed vectors).
// The skills are embedded once beforehand and left to settle. In the program
// the core's watch of the skills folder hands each run a token that stays the
// same while nothing there changes, and nothing changes here, so the bench
// hands one token as the core would: a query then costs the stored index, one
// embedding of the message and the ranking. Each round times one bare round
// trip and one query; printed are the medians of both and of the paired
// ratios, whose goal is 1.5 or less. The same follows without a token (a run
// started by hand, or a watch that cannot vouch), when a query stats every
// folder and document. Each count runs in a process of its own.
//   node bench/skill_rag_query.js [SKILLS...]
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.join(__dirname, '..');
const { post } = require(path.join(root, 'bundle', 'lib', 'agent-runtime', 'post'));
const counts = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [500, 5000];
// Paired rounds timed, after as many untimed ones to let both paths warm up.
const ROUNDS = 201;
const WARMUP = 50;
// Longer than the time within which the index reads a just-written file again.
const SETTLE_MS = 2100;

const WORDS = ['invoice', 'travel', 'flight', 'hotel', 'poem', 'email', 'report', 'budget', 'calendar', 'meeting',
  'contract', 'summary', 'translate', 'code', 'review', 'garden', 'recipe', 'music', 'photo', 'weather'];

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
}

function ms(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function measure(count, port) {
  const box = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-rag-bench-'));
  process.env.HOME = box;
  process.env.XDG_RUNTIME_DIR = box;
  const { createContext } = require(path.join(root, 'bundle', 'lib', 'context'));
  const { runOperation } = require(path.join(root, 'bundle', 'lib', 'dispatch'));
  let ctx;
  try {
    for (let i = 0; i < count; i += 1) {
      const dir = path.join(box, '.dravik', 'skills', `skill-${i}`);
      fs.mkdirSync(dir, { recursive: true });
      const words = [0, 1, 2, 3].map((k) => WORDS[(i * 7 + k * 3) % WORDS.length]);
      fs.writeFileSync(path.join(dir, 'SKILL.md'),
        `---\ndescription: Skill ${i} about ${words.join(' ')}\nversion: "1.0"\n---\nUse this for ${words.join(', ')} work number ${i}.\n`);
    }
    ctx = createContext();
    const must = async (argv) => {
      const r = await runOperation(argv, ctx);
      if (!r.success) throw new Error(`${argv[0]}: ${r.error}`);
      return r.data;
    };
    await must(['settings-kv-set', 'skillEmbeddingModel', 'words']);
    await must(['skill-rag-init']);
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
    const message = 'please plan the travel with a flight and a hotel';
    const watched = { QV_SKILLS_WATCH: '0123456789abcdef:0', QV_SKILLS_WATCH_DIR: path.join(box, '.dravik', 'skills') };
    for (const [label, env] of [['with the watch token', watched], ['without a token', {}]]) {
      delete process.env.QV_SKILLS_WATCH;
      delete process.env.QV_SKILLS_WATCH_DIR;
      Object.assign(process.env, env);
      await rounds(count, port, message, must, label);
    }
  } finally {
    if (ctx) ctx.close();
    fs.rmSync(box, { recursive: true, force: true });
  }
}

async function rounds(count, port, message, must, label) {
  // One query to take the settled stamps (and the token) in.
  let picked = await must(['skill-rag-query', message]);

  const bare = [];
  const query = [];
  const ratio = [];
  for (let r = -WARMUP; r < ROUNDS; r += 1) {
    let t = process.hrtime.bigint();
    // The same request on the same client as the query's own.
    const res = await post(`http://127.0.0.1:${port}/api/embed`, {
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'words', input: [message] }),
    });
    const chunks = [];
    for await (const chunk of res.body) chunks.push(chunk);
    JSON.parse(Buffer.concat(chunks).toString('utf8'));
    const bareMs = ms(t);
    t = process.hrtime.bigint();
    picked = await must(['skill-rag-query', message]);
    const queryMs = ms(t);
    if (r < 0) continue;
    bare.push(bareMs);
    query.push(queryMs);
    ratio.push(queryMs / bareMs);
  }
  console.log(`skills: ${count}, ${label}, picked: ${picked.skills.map((s) => s.name).join(', ')}`);
  console.log(`  bare /api/embed round trip: ${median(bare).toFixed(2)} ms (median of ${ROUNDS})`);
  console.log(`  skill-rag-query:            ${median(query).toFixed(2)} ms`);
  console.log(`  median paired ratio: ${median(ratio).toFixed(2)} (goal 1.5 or less)`);
}

// Each count in a process of its own, as each query in the program runs in
// one: what one case leaves on the heap does not weigh on the next.
function eachApart() {
  for (const count of counts) {
    const child = spawnSync(process.execPath, [__filename, String(count)], { stdio: 'inherit' });
    if (child.status !== 0) process.exit(child.status || 1);
  }
}

async function main() {
  if (counts.length > 1) {
    eachApart();
    return;
  }
  const server = spawn(process.execPath, [path.join(root, 'tests', 'tools', 'fake_ollama_server.js')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = String(await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once('line', resolve))).trim();
  process.env.QV_TEST_OLLAMA_PORT = port;
  try {
    for (const count of counts) await measure(count, port);
  } finally {
    server.kill('SIGTERM');
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

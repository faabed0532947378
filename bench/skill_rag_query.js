#!/usr/bin/env node
'use strict';
// skill-rag-query over 500 skills against a bare /api/embed round trip of the
// same message, one run each, in one process against the fake model server
// (tests/tools/fake_ollama_server.js, word-hashed vectors). The skills are
// embedded once beforehand, so the query costs the listing, the vector look-up,
// one embedding of the message and the ranking. Prints both times and their
// ratio; the goal is 1.5 or less.
//   node bench/skill_rag_query.js [SKILLS]
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.join(__dirname, '..');
const count = Number(process.argv[2] || 500);
const box = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-rag-bench-'));
process.env.HOME = box;
process.env.XDG_RUNTIME_DIR = box;

const WORDS = ['invoice', 'travel', 'flight', 'hotel', 'poem', 'email', 'report', 'budget', 'calendar', 'meeting',
  'contract', 'summary', 'translate', 'code', 'review', 'garden', 'recipe', 'music', 'photo', 'weather'];

async function main() {
  const server = spawn(process.execPath, [path.join(root, 'tests', 'tools', 'fake_ollama_server.js')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once('line', resolve));
  process.env.QV_TEST_OLLAMA_PORT = String(port).trim();
  try {
    for (let i = 0; i < count; i += 1) {
      const dir = path.join(box, '.dravik', 'skills', `skill-${i}`);
      fs.mkdirSync(dir, { recursive: true });
      const words = [0, 1, 2, 3].map((k) => WORDS[(i * 7 + k * 3) % WORDS.length]);
      fs.writeFileSync(path.join(dir, 'SKILL.md'),
        `---\ndescription: Skill ${i} about ${words.join(' ')}\nversion: "1.0"\n---\nUse this for ${words.join(', ')} work number ${i}.\n`);
    }
    const { createContext } = require(path.join(root, 'bundle', 'lib', 'context'));
    const { runOperation } = require(path.join(root, 'bundle', 'lib', 'dispatch'));
    const ctx = createContext();
    const must = async (argv) => {
      const r = await runOperation(argv, ctx);
      if (!r.success) throw new Error(`${argv[0]}: ${r.error}`);
      return r.data;
    };
    await must(['settings-kv-set', 'skillEmbeddingModel', 'words']);
    await must(['skill-rag-init']);
    const message = 'please plan the travel with a flight and a hotel';

    let t = process.hrtime.bigint();
    const res = await fetch(`http://127.0.0.1:${process.env.QV_TEST_OLLAMA_PORT}/api/embed`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ model: 'words', input: [message] }),
    });
    await res.json();
    const bare = Number(process.hrtime.bigint() - t) / 1e6;

    t = process.hrtime.bigint();
    const picked = await must(['skill-rag-query', message]);
    const query = Number(process.hrtime.bigint() - t) / 1e6;
    ctx.close();
    console.log(`skills: ${count}, picked: ${picked.skills.map((s) => s.name).join(', ')}`);
    console.log(`bare /api/embed round trip: ${bare.toFixed(2)} ms`);
    console.log(`skill-rag-query:            ${query.toFixed(2)} ms`);
    console.log(`ratio: ${(query / bare).toFixed(2)} (goal 1.5 or less)`);
  } finally {
    server.kill('SIGTERM');
    fs.rmSync(box, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

'use strict';
// A stand-in for the local model server, on 127.0.0.1 only.
//
//   node fake_ollama_server.js [--host 127.0.0.1:PORT]
//
// Listens on the given address (an ephemeral port when none or port 0) and
// prints the port as the first line of standard output once it listens.
//
// GET /api/version   {"version":"0.0.0-fake"}
// GET /api/tags      FAKE_OLLAMA_TAGS_BODY as it stands (default: two
//                    models) with status FAKE_OLLAMA_TAGS_STATUS (default 200)
// POST /api/embed    answers from the request's model name:
//   good        768 values, most of them non-zero
//   ints        768 whole numbers
//   one-nonzero 767 zeros and one 0.001
//   zeros       768 zeros
//   short, long 767 and 769 values
//   nan         a NaN among the values (so the body is not JSON)
//   overflow    1e400 among the values (a number that is not finite)
//   null-item   null among the values
//   empty       "embeddings": []
//   words       one vector per input (a text or a list of texts): each word,
//               lower-cased, hashed into one of 768 slots, then normalised,
//               so texts that share words point the same way
//   singular    "embedding" in place of "embeddings"
//   status-NNN  status NNN
//   anything else: 404 {"error":"model not found"}
// POST /api/pull    streams scripted lines, chosen by the request's model
//                    (see pullScripts); unknown models answer one error line.
//                    With FAKE_OLLAMA_PULL_GATE set, the rest of the stream
//                    waits after the first line until that file exists.
// Each embed and pull request body is appended as one line to
// FAKE_OLLAMA_RECORD ("embed <body>", "pull <body>") when that is set.
const fs = require('node:fs');
const http = require('node:http');

let host = '127.0.0.1';
let port = 0;
for (let i = 2; i < process.argv.length; i += 1) {
  if (process.argv[i] === '--host') {
    const [h, p] = String(process.argv[++i]).split(':');
    host = h;
    port = Number(p || 0);
  } else {
    process.stderr.write(`fake_ollama_server: unknown argument ${process.argv[i]}\n`);
    process.exit(2);
  }
}
if (host !== '127.0.0.1') {
  process.stderr.write('fake_ollama_server: listens on 127.0.0.1 only\n');
  process.exit(2);
}

const defaultTags = JSON.stringify({
  models: [
    { name: 'nomic-embed-text:latest', size: 274302450, modified_at: '2026-01-02T03:04:05Z' },
    { name: 'qwen2.5', size: 4661224676, modified_at: '2026-02-03T04:05:06Z' },
  ],
});

function values(n, fill) {
  return Array.from({ length: n }, (_, i) => fill(i));
}

// FNV-1a of the word's UTF-8 bytes.
function slotOf(word) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(word, 'utf8')) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h % 768;
}

function wordsVector(text) {
  const v = new Array(768).fill(0);
  for (const w of String(text).toLowerCase().match(/[\p{L}\p{N}]+/gu) || []) v[slotOf(w)] += 1;
  const norm = Math.sqrt(v.reduce((a, x) => a + x * x, 0));
  return norm === 0 ? v : v.map((x) => x / norm);
}

function embedBody(model, request) {
  if (model === 'words') {
    const input = request && request.input;
    const texts = Array.isArray(input) ? input : [input];
    return JSON.stringify({ model, embeddings: texts.map(wordsVector) });
  }
  const good = values(768, (i) => (i + 1) / 1000);
  switch (model) {
    case 'good': return JSON.stringify({ model, embeddings: [good] });
    case 'ints': return JSON.stringify({ embeddings: [values(768, (i) => i % 5)] });
    case 'one-nonzero': return JSON.stringify({ embeddings: [values(768, (i) => (i === 500 ? 0.001 : 0))] });
    case 'zeros': return JSON.stringify({ embeddings: [values(768, () => 0)] });
    case 'short': return JSON.stringify({ embeddings: [good.slice(0, 767)] });
    case 'long': return JSON.stringify({ embeddings: [[...good, 0.5]] });
    case 'nan': return JSON.stringify({ embeddings: [good] }).replace('0.001', 'NaN');
    case 'overflow': return JSON.stringify({ embeddings: [good] }).replace('0.001', '1e400');
    case 'null-item': return JSON.stringify({ embeddings: [good] }).replace('0.001', 'null');
    case 'empty': return JSON.stringify({ embeddings: [] });
    case 'singular': return JSON.stringify({ embedding: good });
    default: return null;
  }
}

// Each script: the raw lines in order (a line feed is added after each unless
// `noFinalNewline`), then the ending: 'end' or 'cut' (the connection drops).
const progressLines = [
  '{"status":"pulling manifest"}',
  '{"status":"pulling abc","digest":"sha256:abc","completed":5,"total":10}\r',
  '{"status":"pulling abc","completed":10,"total":10}',
  '{"error":7,"status":"verifying sha256 digest"}',
  '[1,2]',
];
const pullScripts = {
  'qwen2.5': { lines: [...progressLines, '{"status":"success"}'], noFinalNewline: true },
  unlisted: { lines: ['{"status":"pulling manifest"}', '{"status":"success"}'] },
  stalled: { lines: ['{"status":"pulling manifest"}', '{"status":"pulling abc","completed":1,"total":9}'] },
  'err-disk': { lines: [progressLines[0], '{"error":"write failed: No Space Left on device"}', '{"status":"success"}'] },
  'err-perm': { lines: ['{"error":"open /models/blobs: Access is denied."}'] },
  'err-412': { lines: ['{"error":"pull model manifest: 412: requires something"}'] },
  'err-other': { lines: ['{"error":"file does not exist"}'] },
  'err-both': { lines: ['{"error":"disk full; permission denied"}'] },
  'not-json': { lines: [progressLines[0], 'this is not json', '{"status":"success"}'] },
  'empty-line': { lines: [progressLines[0], '', '{"status":"success"}'] },
  'bad-utf8': { lines: [progressLines[0], '{"status":"\xff"}', '{"status":"success"}'] },
  'early-end': { lines: [progressLines[0], '{"status":"pulling abc","comp'], noFinalNewline: true, ending: 'cut' },
};

function waitForFile(file, then) {
  if (!file || fs.existsSync(file)) return then();
  return setTimeout(() => waitForFile(file, then), 10);
}

function streamPull(res, model) {
  const status = /^status-(\d{3})$/.exec(model);
  if (status) return send(res, Number(status[1]), JSON.stringify({ error: 'scripted status' }));
  const script = pullScripts[model] || { lines: [`{"error":"pull model manifest: file does not exist"}`] };
  res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
  const last = script.lines.length - 1;
  const piece = (i) => Buffer.from(script.lines[i] + (i === last && script.noFinalNewline ? '' : '\n'), 'latin1');
  const rest = () => {
    for (let i = 1; i <= last; i += 1) res.write(piece(i));
    if (script.ending === 'cut') setTimeout(() => res.destroy(), 50);
    else res.end();
  };
  res.write(piece(0));
  return waitForFile(process.env.FAKE_OLLAMA_PULL_GATE, rest);
}

function send(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(body);
}

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (d) => { raw += d; });
  req.on('end', () => {
    if (req.method === 'GET' && req.url === '/api/version') {
      send(res, 200, JSON.stringify({ version: '0.0.0-fake' }));
    } else if (req.method === 'GET' && req.url === '/api/tags') {
      send(res, Number(process.env.FAKE_OLLAMA_TAGS_STATUS || 200),
        process.env.FAKE_OLLAMA_TAGS_BODY ?? defaultTags);
    } else if (req.method === 'POST' && req.url === '/api/pull') {
      if (process.env.FAKE_OLLAMA_RECORD) fs.appendFileSync(process.env.FAKE_OLLAMA_RECORD, `pull ${raw}\n`);
      let model = '';
      try { model = String(JSON.parse(raw).model); } catch { /* answered as unknown */ }
      streamPull(res, model);
    } else if (req.method === 'POST' && req.url === '/api/embed') {
      if (process.env.FAKE_OLLAMA_RECORD) fs.appendFileSync(process.env.FAKE_OLLAMA_RECORD, `embed ${raw}\n`);
      let model = '';
      let request = null;
      try { request = JSON.parse(raw); model = String(request.model); } catch { /* answered as unknown */ }
      const status = /^status-(\d{3})$/.exec(model);
      if (status) return send(res, Number(status[1]), JSON.stringify({ error: 'scripted status' }));
      const body = embedBody(model, request);
      if (body === null) return send(res, 404, JSON.stringify({ error: `model "${model}" not found` }));
      return send(res, 200, body);
    } else {
      send(res, 404, JSON.stringify({ error: 'not found' }));
    }
    return undefined;
  });
});

server.listen(port, host, () => {
  process.stdout.write(`${server.address().port}\n`);
});
server.on('error', (e) => {
  process.stderr.write(`fake_ollama_server: ${e.message}\n`);
  process.exit(1);
});
process.on('SIGTERM', () => process.exit(0));

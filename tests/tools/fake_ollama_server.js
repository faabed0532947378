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
//   singular    "embedding" in place of "embeddings"
//   status-NNN  status NNN
//   anything else: 404 {"error":"model not found"}
// Each embed request body is appended as one line to FAKE_OLLAMA_RECORD
// ("embed <body>") when that is set.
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

function embedBody(model) {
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
    } else if (req.method === 'POST' && req.url === '/api/embed') {
      if (process.env.FAKE_OLLAMA_RECORD) fs.appendFileSync(process.env.FAKE_OLLAMA_RECORD, `embed ${raw}\n`);
      let model = '';
      try { model = String(JSON.parse(raw).model); } catch { /* answered as unknown */ }
      const status = /^status-(\d{3})$/.exec(model);
      if (status) return send(res, Number(status[1]), JSON.stringify({ error: 'scripted status' }));
      const body = embedBody(model);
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

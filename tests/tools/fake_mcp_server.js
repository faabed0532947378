'use strict';
// A stand-in for an MCP server: HTTPS on 127.0.0.1 with a test certificate.
//
//   node fake_mcp_server.js --cert CERT.pem --key KEY.pem --replies REPLIES.json
//
// Prints the port it listens on as one line, then one JSON line per request:
// {"method", "path", "headers" (raw name/value pairs as received), "body"}.
// The replies file is read afresh for every request and maps the called
// tool's name (params.name of the body) to a reply, "*" for any other:
//   { "status": 200, "headers": {...}, "body": "text",
//     "json": value          the body is this value as JSON text
//     "size": N              a JSON body of exactly N bytes
//     "stall": true          send the head and the body so far, then nothing
//     "delay_ms": N          wait before answering }
// A status without a standard reason phrase goes out with an empty one.
const fs = require('fs');
const https = require('https');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function sizedBody(size) {
  const head = '{"result":{"structuredContent":"';
  const tail = '"}}';
  return head + 'x'.repeat(Math.max(0, size - head.length - tail.length)) + tail;
}

function pickReply(body) {
  const replies = JSON.parse(fs.readFileSync(args.replies, 'utf8'));
  let name = '';
  try {
    const doc = JSON.parse(body);
    if (doc && doc.params && typeof doc.params.name === 'string') name = doc.params.name;
  } catch (e) {
    // not JSON: the default reply
  }
  return replies[name] || replies['*'] || { status: 500, body: 'no reply set' };
}

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const headers = [];
      for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      process.stdout.write(JSON.stringify({ method: req.method, path: req.url, headers, body }) + '\n');
      const reply = pickReply(body);
      const answer = () => {
        let text = reply.body || '';
        if (reply.json !== undefined) text = JSON.stringify(reply.json);
        if (reply.size !== undefined) text = sizedBody(reply.size);
        const status = reply.status || 200;
        const headers = Object.assign({ 'content-type': 'application/json' }, reply.headers || {});
        if (reply.stall) {
          res.writeHead(status, headers);
          res.write(text.slice(0, 10));
          return;
        }
        headers['content-length'] = String(Buffer.byteLength(text));
        if (require('http').STATUS_CODES[status]) res.writeHead(status, headers);
        else res.writeHead(status, '', headers);
        res.end(text);
      };
      if (reply.delay_ms) setTimeout(answer, reply.delay_ms);
      else answer();
    });
  });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

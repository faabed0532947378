'use strict';
// A stand-in for the release storage: HTTPS on 127.0.0.1 with a test
// certificate, answering each path as a routes file says.
//
//   node fake_release_server.js --cert CERT.pem --key KEY.pem --routes ROUTES.json
//
// Prints the port it listens on as one line, then one line "GET <path>" per
// request. A route:
//   { "status": 200, "headers": {...},
//     "body": "text" | "body_b64": "..." ,
//     "generate": N          body of N bytes: "PK\x03\x04" then zeros, streamed
//     "delay_head_ms": N     wait before sending the status line
//     "stall_body": true     send the head and the body so far, then nothing
//     "cut_after": N         send N bytes of a longer body (or of a generated one),
//                            then drop the connection }
// "{PORT}" in a header value becomes the server's port.
// Paths without a route answer 404.
const fs = require('fs');
const https = require('https');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const routes = JSON.parse(fs.readFileSync(args.routes, 'utf8'));

function bodyOf(route) {
  if (route.body_b64 !== undefined) return Buffer.from(route.body_b64, 'base64');
  return Buffer.from(route.body || '', 'utf8');
}

function streamGenerated(res, size, cutAfter, socket) {
  const chunk = Buffer.alloc(65536);
  let sent = 0;
  const head = Buffer.from([0x50, 0x4b, 0x03, 0x04]);
  const limit = cutAfter === undefined ? size : Math.min(size, cutAfter);
  const pump = () => {
    while (sent < limit) {
      let piece = chunk.subarray(0, Math.min(chunk.length, limit - sent));
      if (sent === 0) piece = Buffer.concat([head, piece.subarray(head.length)]);
      sent += piece.length;
      if (!res.write(piece)) {
        res.once('drain', pump);
        return;
      }
    }
    if (limit < size) setTimeout(() => socket.destroy(), 100);
    else res.end();
  };
  pump();
}

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    process.stdout.write(`${req.method} ${req.url}\n`);
    const route = routes[req.url];
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not here');
      return;
    }
    const answer = () => {
      const headers = {};
      for (const [name, value] of Object.entries(route.headers || {})) {
        headers[name] = String(value).replace('{PORT}', String(server.address().port));
      }
      if (route.generate !== undefined) {
        headers['content-length'] = String(route.generate);
        res.writeHead(route.status || 200, headers);
        streamGenerated(res, route.generate, route.cut_after, req.socket);
        return;
      }
      const body = bodyOf(route);
      if (route.cut_after !== undefined) {
        headers['content-length'] = String(body.length);
        res.writeHead(route.status || 200, headers);
        res.write(body.subarray(0, route.cut_after));
        setTimeout(() => req.socket.destroy(), 100);
        return;
      }
      res.writeHead(route.status || 200, headers);
      if (route.stall_body) {
        res.flushHeaders();
        if (body.length) res.write(body);
        return;
      }
      res.end(body);
    };
    if (route.delay_head_ms) setTimeout(answer, route.delay_head_ms);
    else answer();
  });

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

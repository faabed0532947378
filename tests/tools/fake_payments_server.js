'use strict';
// A stand-in for the payment service, on 127.0.0.1 only.
//
//   node fake_payments_server.js
//
// Prints the port it listens on as the first line of standard output.
//   POST /checkout-sessions  -> {"id":"cs_N","url":"http://127.0.0.1:PORT/pay/cs_N"}
//   POST /billing-sessions   -> {"id":"bs_N","url":"http://127.0.0.1:PORT/billing/bs_N"}
//   a body with customerEmail "refuse@example.com" -> 402 {"error":"card declined"}
//   GET /admin/requests      every request so far: [{path, body, authorization}]
const http = require('node:http');

const requests = [];
let n = 0;
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const send = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && req.url === '/admin/requests') return send(200, requests);
    let body = null;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return send(400, { error: 'body is not JSON' });
    }
    requests.push({ path: req.url, body, authorization: req.headers.authorization || null });
    if (body && body.customerEmail === 'refuse@example.com') return send(402, { error: 'card declined' });
    const kind = { '/checkout-sessions': ['cs', 'pay'], '/billing-sessions': ['bs', 'billing'] }[req.url];
    if (req.method !== 'POST' || !kind) return send(404, { error: 'not found' });
    n += 1;
    const id = `${kind[0]}_${n}`;
    return send(200, { id, url: `http://127.0.0.1:${server.address().port}/${kind[1]}/${id}` });
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));

'use strict';
// Plain http: requests go out on our own client on node:net. A raw socket
// server answers each case byte by byte, so the answers node:http would take
// apart for us (chunks, interim answers, a close that ends the body, a close
// too early) are each seen once; the failures read as node:http words them.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { post, preferPlainClient } = require('../lib/agent-runtime/post');

preferPlainClient();

// A server that hands each request (head and body as sent) to `answer`.
async function rawServer(answer) {
  const seen = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let data = Buffer.alloc(0);
    let answered = false;
    socket.on('data', (piece) => {
      data = Buffer.concat([data, piece]);
      const end = data.indexOf('\r\n\r\n');
      if (answered || end < 0) return;
      const head = data.toString('latin1', 0, end);
      const length = Number(/\r\ncontent-length: (\d+)/i.exec(head)[1]);
      if (data.length < end + 4 + length) return;
      answered = true;
      const request = { head, body: data.subarray(end + 4, end + 4 + length).toString('utf8') };
      seen.push(request);
      answer(socket, request);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: (path) => `http://127.0.0.1:${server.address().port}${path}`,
    seen,
    stop: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

async function text(body) {
  const parts = [];
  for await (const chunk of body) parts.push(chunk);
  return Buffer.concat(parts).toString('utf8');
}

test('a plain http request leaves whole and each kind of answer reads back whole', { timeout: 20000 }, async (t) => {
  const answers = {
    '/chunked': (s) => {
      s.write('HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n');
      setTimeout(() => s.end('7\r\n, world\r\n0\r\n\r\n'), 5);
    },
    '/sized': (s) => s.end('HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nsized'),
    '/to-close': (s) => s.end('HTTP/1.1 200 OK\r\n\r\nuntil the close'),
    '/continue': (s) => s.end('HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok'),
    '/empty': (s) => s.write('HTTP/1.1 204 No Content\r\n\r\n'),
    '/refused': (s) => s.end('HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing'),
  };
  const server = await rawServer((socket, { head }) => answers[head.split(' ')[1].replace(/\?.*/, '')](socket));
  t.after(server.stop);

  const cases = [
    ['/chunked', 200, 'hello, world'],
    ['/sized', 201, 'sized'],
    ['/to-close', 200, 'until the close'],
    ['/continue', 200, 'ok'],
    ['/empty', 204, ''],
    ['/refused', 404, 'missing'],
  ];
  for (const [path, status, body] of cases) {
    const res = await post(server.url(`${path}?q=1`), { headers: { authorization: 'Bearer k-1' }, body: '{"text":"grüße ✓"}' });
    assert.equal(res.status, status, path);
    assert.equal(res.ok, status < 300, path);
    assert.equal(await text(res.body), body, path);
  }

  // A user and password in the address sign the request.
  const signed = new URL(server.url('/sized'));
  signed.username = 'u%40x';
  signed.password = 'p%3Ass';
  assert.equal(await text((await post(signed.toString(), { body: '{}' })).body), 'sized');
  assert.ok(server.seen.at(-1).head.split('\r\n').includes(`authorization: Basic ${Buffer.from('u@x:p:ss').toString('base64')}`));

  const [first] = server.seen;
  const lines = first.head.split('\r\n');
  assert.equal(lines[0], 'POST /chunked?q=1 HTTP/1.1');
  assert.ok(lines.includes(`Host: ${new URL(server.url('/')).host}`));
  assert.ok(lines.includes('authorization: Bearer k-1'));
  assert.ok(lines.includes(`content-length: ${Buffer.byteLength('{"text":"grüße ✓"}')}`));
  assert.equal(first.body, '{"text":"grüße ✓"}');
});

test('the answer reads the same once the parser speaks its older calling form', { timeout: 20000 }, async (t) => {
  const server = await rawServer((socket) => socket.end('HTTP/1.1 202 Accepted\r\nContent-Length: 4\r\n\r\nsame'));
  t.after(server.stop);
  // Asking for kOnExecute switches every parser of the process to the older form.
  assert.equal(typeof require('http-parser-js').HTTPParser.kOnExecute, 'number');
  const res = await post(server.url('/old-form'), { body: '{}' });
  assert.equal(res.status, 202);
  assert.equal(await text(res.body), 'same');
});

test('a large answer read slowly arrives whole', { timeout: 20000 }, async (t) => {
  const size = 4 * 1024 * 1024;
  const server = await rawServer((socket) => {
    socket.write(`HTTP/1.1 200 OK\r\nContent-Length: ${size}\r\n\r\n`);
    socket.end(Buffer.alloc(size, 'x'));
  });
  t.after(server.stop);
  const res = await post(server.url('/big'), { body: '{}' });
  let length = 0;
  for await (const chunk of res.body) {
    assert.ok(chunk.every((b) => b === 0x78));
    length += chunk.length;
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.equal(length, size);
});

test('a request that cannot be sent or answered fails as node:http would say it', { timeout: 20000 }, async (t) => {
  const server = await rawServer((socket, { head }) => {
    const path = head.split(' ')[1];
    if (path === '/hang-up') socket.destroy();
    else if (path === '/broken-off') socket.end('HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart');
    else if (path === '/not-http') socket.end('SSH-2.0-something\r\n\r\n');
    else if (path === '/stalled') socket.write('HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart');
  });
  t.after(server.stop);

  await assert.rejects(post(server.url('/hang-up'), { body: '{}' }), { code: 'ECONNRESET', message: 'socket hang up' });
  const broken = await post(server.url('/broken-off'), { body: '{}' });
  await assert.rejects(text(broken.body), { message: 'other side closed' });
  await assert.rejects(post(server.url('/not-http'), { body: '{}' }), (err) => err.message.startsWith('Parse Error'));

  // A header that would end the head early is refused before anything is sent.
  const before = server.seen.length;
  await assert.rejects(post(server.url('/x'), { headers: { authorization: 'Bearer k\r\nx-evil: 1' }, body: '{}' }), {
    code: 'ERR_INVALID_CHAR',
    message: 'Invalid character in header content ["authorization"]',
  });
  await assert.rejects(post(server.url('/x'), { headers: { 'bad name': 'v' }, body: '{}' }), { code: 'ERR_INVALID_HTTP_TOKEN' });
  assert.equal(server.seen.length, before);

  // Cancelling ends the body under way with an AbortError and closes the connection.
  const controller = new AbortController();
  const stalled = await post(server.url('/stalled'), { body: '{}', signal: controller.signal });
  const reading = text(stalled.body);
  controller.abort();
  await assert.rejects(reading, { name: 'AbortError' });
});

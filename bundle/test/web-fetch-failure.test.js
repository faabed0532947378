'use strict';
// A fetch that fails on the way says so in words, never with the network
// library's code.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const web = require('../lib/web-fetch');

test('a closed port and an unknown name read as sentences', async (t) => {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  const saved = process.env.DRAVIK_FETCH_ALLOW_LOCAL;
  process.env.DRAVIK_FETCH_ALLOW_LOCAL = `127.0.0.1:${port}`;
  t.after(() => { if (saved === undefined) delete process.env.DRAVIK_FETCH_ALLOW_LOCAL; else process.env.DRAVIK_FETCH_ALLOW_LOCAL = saved; });
  await assert.rejects(web.fetchPage(`http://127.0.0.1:${port}/feed`), { message: 'The page could not be fetched: 127.0.0.1 refused the connection' });
  await assert.rejects(web.fetchPage('https://nosuch.invalid/rss'), (e) => {
    assert.match(e.message, /^The page could not be fetched: (no site is known by the name nosuch\.invalid|the name nosuch\.invalid could not be looked up)/);
    assert.doesNotMatch(e.message, /getaddrinfo|E[A-Z]{4,}/);
    return true;
  });
});

test('the codes it knows, and the message of one it does not', () => {
  const url = new URL('https://news.example/rss');
  const cases = [
    ['ECONNRESET', 'The page could not be fetched: news.example broke off the connection'],
    ['ETIMEDOUT', 'The page could not be fetched: news.example did not answer'],
    ['UNABLE_TO_VERIFY_LEAF_SIGNATURE', 'The page could not be fetched: the certificate of news.example is not trusted'],
    ['ERR_TLS_CERT_ALTNAME_INVALID', 'The page could not be fetched: the certificate of news.example is not trusted'],
  ];
  for (const [code, sentence] of cases) assert.equal(web.fetchFailure(Object.assign(new Error('x'), { code }), url), sentence, code);
  assert.equal(web.fetchFailure(new Error('socket hang up'), url), 'The page could not be fetched: socket hang up');
});

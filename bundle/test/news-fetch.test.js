'use strict';
// The article operations against the fake web server (HTTP and HTTPS on
// 127.0.0.1 with a throw-away CA), with only the fake's two ports let through
// the local-address rule. Plain HTTP runs in this process; HTTPS runs go
// through one-shot bundle processes, as the core starts them, that trust the
// test CA.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { makeSandbox, runOnceAsync } = require('./helpers');
const { makeTls } = require('./tls-support');
const { runOperation } = require('../lib/dispatch');
const web = require('../lib/web-fetch');
const { headlineOverlap, HEADLINE_MATCH_THRESHOLD } = require('../ops/news-fetch');

const FAKE = path.join(__dirname, '..', '..', 'tests', 'tools', 'fake_web_server.js');

let box;
let server;
let ports;
let env;
let httpBase;
let httpsBase;
let savedAllow;

test.before(async () => {
  box = makeSandbox();
  const tls = makeTls(box.root);
  server = spawn(process.execPath, [FAKE, '--cert', tls.cert, '--key', tls.key], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: server.stdout });
  ports = await new Promise((resolve) => lines.once('line', (l) => resolve(JSON.parse(l))));
  lines.on('line', () => {});
  httpBase = `http://127.0.0.1:${ports.http}`;
  httpsBase = `https://127.0.0.1:${ports.https}`;
  env = {
    ...box.env,
    NODE_EXTRA_CA_CERTS: tls.ca,
    DRAVIK_FETCH_ALLOW_LOCAL: `127.0.0.1:${ports.http},127.0.0.1:${ports.https}`,
  };
  savedAllow = process.env.DRAVIK_FETCH_ALLOW_LOCAL;
  process.env.DRAVIK_FETCH_ALLOW_LOCAL = env.DRAVIK_FETCH_ALLOW_LOCAL;
});


test.after(() => {
  if (savedAllow === undefined) delete process.env.DRAVIK_FETCH_ALLOW_LOCAL;
  else process.env.DRAVIK_FETCH_ALLOW_LOCAL = savedAllow;
  if (server) server.kill();
  if (box) box.cleanup();
});

async function run(...args) {
  // Anything that reaches the HTTPS port needs the process that trusts the CA.
  const viaHttps = args.some((a) => a.startsWith('https://127.0.0.1') || a.endsWith('/to-https'));
  if (!viaHttps) return runOperation(args, undefined);
  const r = await runOnceAsync({ env }, args);
  assert.ok(r.envelope, `${args[0]}: not one JSON document: ${r.stdout} ${r.stderr}`);
  return r.envelope;
}
async function data(...args) {
  const e = await run(...args);
  assert.equal(e.success, true, `${args.join(' ')}: ${JSON.stringify(e)}`);
  return e.data;
}
async function failure(...args) {
  const e = await run(...args);
  assert.equal(e.success, false, `${args.join(' ')} should fail: ${JSON.stringify(e)}`);
  return e.error;
}

test('RSS 2.0, RSS 1.0 and Atom give the same feed', async () => {
  for (const [file, format] of [['rss2.xml', 'rss2'], ['rss1.xml', 'rss1'], ['atom.xml', 'atom']]) {
    const feed = await data('news-fetch-rss', `${httpsBase}/${file}`);
    assert.equal(feed.format, format);
    assert.equal(feed.title, 'Fake Tech Daily');
    assert.equal(feed.items.length, 2, file);
    const [chips, rain] = feed.items;
    assert.equal(chips.title, 'Chip makers report record quarter', file);
    assert.equal(chips.published, '2024-01-01T10:00:00.000Z', file);
    assert.equal(chips.summary, 'Sales rose sharply.', file);
    assert.equal(rain.title, 'Rain expected all week', file);
  }
  const rss = await data('news-fetch-rss', `${httpBase}/rss2.xml`);
  assert.deepEqual(rss.items[0], {
    title: 'Chip makers report record quarter',
    link: `${httpBase}/article`,
    published: '2024-01-01T10:00:00.000Z',
    summary: 'Sales rose sharply.',
    id: 'chips-2024-01',
  });
  assert.equal(rss.items[1].published, null, 'an unreadable date is left out');
  assert.equal(rss.items[1].summary, 'Bring an umbrella.');
  assert.equal(rss.items[1].id, 'https://weather.example/rain', 'no guid: the link');
  const atom = await data('news-fetch-rss', `${httpBase}/atom.xml`);
  assert.equal(atom.items[0].link, `${httpBase}/article`, 'the alternate link, not self');
  assert.equal(atom.items[0].id, 'urn:uuid:1225c695-cfb8-4ebb-aaaa-80da344efa6a');
  assert.equal(atom.items[1].published, '2024-01-03T00:00:00.000Z', 'updated when not published');
  assert.equal(atom.items[1].summary, 'Bring an umbrella.');
  const rdf = await data('news-fetch-rss', `${httpBase}/rss1.xml`);
  assert.equal(rdf.items[1].id, 'http://fake.example/rain');
});

test('DOCTYPE entities: internal ones are expanded, external and runaway ones are not', async () => {
  const feed = await data('news-fetch-rss', `${httpBase}/entity.xml`);
  assert.equal(feed.title, 'Fake Tech Daily feed');
  assert.equal(feed.items[0].title, 'From Fake Tech Daily');
  const external = await failure('news-fetch-rss', `${httpBase}/external-entity.xml`);
  assert.match(external, /^The feed could not be read: /);
  // Ten levels of ten references each: the expansion limit stops it.
  assert.match(await failure('news-fetch-rss', `${httpBase}/laughs.xml`), /^The feed could not be read: .*limit/);
});

test('article text leaves out scripts, styles and navigation', async () => {
  for (const p of ['/article', '/gzip-article']) {
    const page = await data('web-fetch-text', `${httpsBase}${p}`);
    assert.equal(page.title, 'Chip makers report record quarter - Fake Tech Daily');
    assert.equal(page.canonicalUrl, 'https://fake.example/articles/chips');
    assert.equal(page.finalUrl, `${httpsBase}${p}`);
    assert.equal(page.text, 'Chip makers report record quarter\nSales rose sharply this quarter, & makers expect more.\nAnalysts were surprised.');
    assert.equal(page.truncated, false);
  }
  const plain = await data('web-fetch-text', `${httpBase}/plain-article`);
  assert.equal(plain.canonicalUrl, null);
  assert.equal(plain.text, 'Bring an umbrella.');
});

test('redirects are followed and each hop is checked', async () => {
  const chain = await data('web-fetch-text', `${httpBase}/hop/5`);
  assert.equal(chain.finalUrl, `${httpBase}/article`);
  assert.equal(await failure('web-fetch-text', `${httpBase}/hop/6`), 'The page redirects more than 5 times');
  const across = await data('news-resolve-article', `${httpBase}/to-https`, '');
  assert.equal(across.resolvedUrl, `${httpsBase}/article`);
  assert.equal(across.source, 'redirect');
  for (const op of ['web-fetch-text', 'news-fetch-rss']) {
    assert.equal(await failure(op, `${httpBase}/to-local`), web.LOCAL_REFUSED);
    assert.equal(await failure(op, `${httpBase}/to-ftp`), web.SCHEME_REFUSED);
  }
});

test('addresses outside http and https, and local ones, are refused before anything is fetched', async () => {
  const cases = [
    ['ftp://fake.example/feed', web.SCHEME_REFUSED],
    ['file:///etc/passwd', web.SCHEME_REFUSED],
    ['javascript:alert(1)', web.SCHEME_REFUSED],
    ['http://127.0.0.1:1/', web.LOCAL_REFUSED],
    ['http://2130706433:1/', web.LOCAL_REFUSED],
    ['http://[::1]:1/', web.LOCAL_REFUSED],
    ['http://[::ffff:127.0.0.1]:1/', web.LOCAL_REFUSED],
    ['http://10.0.0.1/', web.LOCAL_REFUSED],
    ['http://169.254.169.254/latest', web.LOCAL_REFUSED],
    ['http://[fd00::1]/', web.LOCAL_REFUSED],
    ['http://localhost:1/', web.LOCAL_REFUSED],
    ['', 'This is not a web address: '],
    ['not a url', 'This is not a web address: not a url'],
  ];
  for (const [url, sentence] of cases) {
    for (const op of ['news-fetch-rss', 'web-fetch-text', 'news-validate-article']) {
      const args = op === 'news-validate-article' ? [op, url, ''] : [op, url];
      assert.equal(await failure(...args), sentence, `${op} ${url}`);
    }
  }
  // Without the allowance the fake itself is refused: the rule holds for the
  // address connected, whatever the name.
  process.env.DRAVIK_FETCH_ALLOW_LOCAL = '';
  try {
    assert.equal(await failure('web-fetch-text', `http://localhost:${ports.http}/article`), web.LOCAL_REFUSED);
    assert.equal(await failure('web-fetch-text', `${httpBase}/article`), web.LOCAL_REFUSED);
  } finally {
    process.env.DRAVIK_FETCH_ALLOW_LOCAL = env.DRAVIK_FETCH_ALLOW_LOCAL;
  }
});

test('bodies past the cap, stalled bodies and wrong kinds of document', async () => {
  const over = 'The page is larger than 5 MB and is not read';
  assert.equal(await failure('web-fetch-text', `${httpBase}/endless`), over);
  assert.equal(await failure('web-fetch-text', `${httpBase}/bomb`), over);
  assert.equal(await failure('web-fetch-text', `${httpBase}/data.json`), 'The page is not an HTML page (content type: application/json)');
  assert.equal(await failure('news-fetch-rss', `${httpBase}/article`), 'This document is not an RSS or Atom feed');
  assert.equal(await failure('news-fetch-rss', `${httpBase}/data.json`), 'This document is not an RSS or Atom feed');
  assert.equal(await failure('web-fetch-text', `${httpBase}/missing`), 'The page answered HTTP 404');

  const started = Date.now();
  await assert.rejects(web.fetchPage(`${httpBase}/stall`, { timeoutMs: 300 }), { message: 'The page did not answer within 0.3 seconds' });
  assert.ok(Date.now() - started < 5000);
  assert.equal(web.TIMEOUT_MS, 15000);
});

test('validation answers a verdict with its reason', async () => {
  const article = `${httpsBase}/article`;
  const match = await data('news-validate-article', article, 'Chip makers report a record quarter');
  assert.equal(match.valid, true);
  assert.equal(match.live, true);
  assert.equal(match.headlineMatches, true);
  assert.equal(match.threshold, HEADLINE_MATCH_THRESHOLD);
  assert.equal(match.reason, 'The page is live and its title matches the headline');
  assert.equal(match.finalUrl, article);

  const none = await data('news-validate-article', `${httpBase}/hop/2`, '');
  assert.equal(none.valid, true);
  assert.equal(none.headlineMatches, null);
  assert.equal(none.finalUrl, `${httpBase}/article`);
  assert.equal(none.reason, 'The page is live; no headline was given');

  const other = await data('news-validate-article', article, 'Football club wins the cup');
  assert.equal(other.valid, false);
  assert.equal(other.live, true);
  assert.equal(other.headlineMatches, false);
  assert.match(other.reason, /^The page's title does not match the headline \(0% of its words, 60% needed\)$/);

  for (const [url, reason] of [
    [`${httpBase}/missing`, 'The page answered HTTP 404'],
    [`${httpBase}/data.json`, 'The page is not an HTML page (content type: application/json)'],
    [`${httpBase}/endless`, 'The page is larger than 5 MB and is not read'],
  ]) {
    const v = await data('news-validate-article', url, 'x');
    assert.equal(v.valid, false, url);
    assert.equal(v.live, false, url);
    assert.equal(v.reason, reason);
  }
});

test('headline overlap ignores case, accents and punctuation', () => {
  const cases = [
    ['Chip makers report record quarter', 'Chip makers report record quarter - Fake Tech Daily', 1],
    ['CHIP-MAKERS: record!', 'chip makers report record quarter', 1],
    ['Café opens', 'Cafe opens downtown', 1],
    ['one two three four', 'one two', 0.5],
    ['', 'anything', 0],
    ['...', 'anything', 0],
  ];
  for (const [headline, title, score] of cases) assert.equal(headlineOverlap(headline, title), score, headline);
});

test('resolution: redirects first, else the canonical link, one answer per batch item', async () => {
  const canonical = await data('news-resolve-article', `${httpBase}/article`, 'Chip makers report record quarter');
  assert.equal(canonical.resolvedUrl, 'https://fake.example/articles/chips');
  assert.equal(canonical.source, 'canonical');
  assert.equal(canonical.title, 'Chip makers report record quarter - Fake Tech Daily');
  assert.equal(canonical.headlineMatches, true);
  const plain = await data('news-resolve-article', `${httpBase}/plain-article`, '');
  assert.equal(plain.resolvedUrl, `${httpBase}/plain-article`);
  assert.equal(plain.source, 'address');

  const batch = [
    { url: `${httpBase}/hop/2`, headline: 'Chip makers' },
    { url: `${httpBase}/to-local`, headline: 'x' },
    { url: 'ftp://x/' },
    { headline: 'no url' },
    7,
    { url: `${httpBase}/missing`, headline: null },
    { url: `${httpBase}/plain-article`, headline: 3 },
  ];
  const out = await data('news-resolve-articles', JSON.stringify(batch));
  assert.equal(out.length, batch.length);
  assert.equal(out[0].resolvedUrl, `${httpBase}/article`);
  assert.equal(out[0].source, 'redirect');
  assert.deepEqual(out.slice(1), [
    { url: `${httpBase}/to-local`, error: web.LOCAL_REFUSED },
    { url: 'ftp://x/', error: web.SCHEME_REFUSED },
    { error: 'An article needs its url as a text' },
    { error: 'An article needs its url as a text' },
    { url: `${httpBase}/missing`, error: 'The page answered HTTP 404' },
    { url: `${httpBase}/plain-article`, error: "An article's headline must be a text" },
  ]);

  assert.deepEqual(await data('news-resolve-articles', '[]'), []);
  for (const [text, sentence] of [
    ['null', 'The article batch must be a JSON array of {url, headline} items'],
    ['{"url":"x"}', 'The article batch must be a JSON array of {url, headline} items'],
    [JSON.stringify(new Array(51).fill({ url: 'ftp://x/' })), 'An article batch holds at most 50 items, not 51'],
  ]) {
    assert.equal(await failure('news-resolve-articles', text), sentence);
  }
  assert.match(await failure('news-resolve-articles', 'nope'), /^The article batch is not valid JSON: /);
});

'use strict';
// A stand-in for news sites: HTTP and HTTPS on 127.0.0.1 serving feeds,
// article pages, redirects and misbehaving bodies.
//
//   node fake_web_server.js --cert CERT.pem --key KEY.pem
//
// Prints {"http":PORT,"https":PORT} as one line, then one line
// "<scheme> GET <path>" per request. Paths:
//   /rss2.xml /rss1.xml /atom.xml   the same two articles in each format
//   /entity.xml                      RSS whose DOCTYPE defines an internal entity
//   /external-entity.xml             RSS whose DOCTYPE names an external entity
//   /laughs.xml                      RSS whose entities would expand past any sane size
//   /article                         an article page with a canonical link
//   /plain-article                   a page without a canonical link
//   /hop/N                           redirects N more times, then to /article
//   /to-https                        redirects to /article on the HTTPS port
//   /to-local                        redirects to 127.0.0.1:1 (not allowed)
//   /to-ftp                          redirects to an ftp address
//   /endless                         an HTML body that never ends
//   /stall                           the head and a little body, then nothing
//   /bomb                            gzip that expands to more than 5 MB
//   /gzip-article                    /article, gzip encoded
//   /data.json                       JSON, not HTML
//   /missing                         404
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const zlib = require('node:zlib');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const ports = {};

const RSS2 = `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/">
<channel>
  <title>Fake Tech Daily</title>
  <link>/</link>
  <item>
    <title>Chip makers report record quarter</title>
    <link>/article</link>
    <guid isPermaLink="false">chips-2024-01</guid>
    <pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate>
    <description>&lt;p&gt;Sales &lt;b&gt;rose&lt;/b&gt; sharply.&lt;/p&gt;</description>
  </item>
  <item>
    <title>Rain expected all week</title>
    <link>https://weather.example/rain</link>
    <pubDate>not a date</pubDate>
    <description><![CDATA[<div>Bring an <i>umbrella</i>.</div>]]></description>
  </item>
</channel>
</rss>`;

const RSS1 = `<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel rdf:about="http://fake.example/">
    <title>Fake Tech Daily</title>
    <link>http://fake.example/</link>
  </channel>
  <item rdf:about="http://fake.example/chips">
    <title>Chip makers report record quarter</title>
    <link>http://fake.example/chips</link>
    <dc:date>2024-01-01T10:00:00Z</dc:date>
    <description>Sales rose sharply.</description>
  </item>
  <item rdf:about="http://fake.example/rain">
    <title>Rain expected all week</title>
    <link>http://fake.example/rain</link>
  </item>
</rdf:RDF>`;

const ATOM = `<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title type="text">Fake Tech Daily</title>
  <entry>
    <title type="html">Chip makers report &lt;em&gt;record&lt;/em&gt; quarter</title>
    <link rel="self" href="/self/1"/>
    <link rel="alternate" href="/article"/>
    <id>urn:uuid:1225c695-cfb8-4ebb-aaaa-80da344efa6a</id>
    <updated>2024-01-02T09:00:00+01:00</updated>
    <published>2024-01-01T10:00:00Z</published>
    <summary>Sales rose sharply.</summary>
  </entry>
  <entry>
    <title>Rain expected all week</title>
    <link href="https://weather.example/rain"/>
    <id>rain</id>
    <updated>2024-01-03T00:00:00Z</updated>
    <content type="html">&lt;p&gt;Bring an umbrella.&lt;/p&gt;</content>
  </entry>
</feed>`;

const ENTITY = `<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY site "Fake Tech Daily">]>
<rss version="2.0"><channel><title>&site; feed</title>
<item><title>From &site;</title><link>https://fake.example/e</link></item>
</channel></rss>`;

const EXTERNAL = `<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY secret SYSTEM "file:///etc/passwd">]>
<rss version="2.0"><channel><title>Leak</title>
<item><title>&secret;</title><link>https://fake.example/x</link></item>
</channel></rss>`;

function laughs() {
  let dtd = '<!ENTITY l0 "' + 'ha'.repeat(4000) + '">';
  for (let i = 1; i < 10; i += 1) dtd += `<!ENTITY l${i} "${`&l${i - 1};`.repeat(10)}">`;
  const refs = '&l0;'.repeat(500);
  return `<?xml version="1.0"?>\n<!DOCTYPE rss [${dtd}]>\n<rss version="2.0"><channel><title>Laughs &l9;</title><item><title>${refs}</title></item></channel></rss>`;
}

const ARTICLE = `<!DOCTYPE html>
<html><head>
<meta charset="utf-8">
<title>Chip makers report record quarter - Fake Tech Daily</title>
<link rel="canonical" href="https://fake.example/articles/chips">
<style>body { color: red }</style>
<script>var tracking = "do not read";</script>
</head><body>
<nav><a href="/">Home</a> <a href="/world">World</a></nav>
<article>
<h1>Chip makers   report record quarter</h1>
<p>Sales rose
   sharply this quarter, &amp; makers expect more.</p>
<p>Analysts were <b>surprised</b>.</p>
<div hidden>Hidden teaser</div>
</article>
<footer>Copyright Fake Tech Daily</footer>
</body></html>`;

const PLAIN_ARTICLE = `<html><head><title>Rain expected all week</title></head>
<body><p>Bring an umbrella.</p></body></html>`;

function send(res, status, type, body, extra = {}) {
  res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body), ...extra });
  res.end(body);
}

function redirect(res, location) {
  res.writeHead(302, { location, 'content-length': 0 });
  res.end();
}

let bomb = null;

function handle(scheme, req, res) {
  process.stdout.write(`${scheme} ${req.method} ${req.url}\n`);
  const path = req.url.split('?')[0];
  const hop = /^\/hop\/(\d+)$/.exec(path);
  if (hop) {
    const n = Number(hop[1]);
    redirect(res, n <= 1 ? '/article' : `/hop/${n - 1}`);
    return;
  }
  switch (path) {
    case '/rss2.xml':
      return send(res, 200, 'application/rss+xml; charset=utf-8', RSS2);
    case '/rss1.xml':
      return send(res, 200, 'application/rdf+xml', RSS1);
    case '/atom.xml':
      return send(res, 200, 'application/atom+xml', ATOM);
    case '/entity.xml':
      return send(res, 200, 'application/xml', ENTITY);
    case '/external-entity.xml':
      return send(res, 200, 'application/xml', EXTERNAL);
    case '/laughs.xml':
      return send(res, 200, 'application/xml', laughs());
    case '/article':
      return send(res, 200, 'text/html; charset=utf-8', ARTICLE);
    case '/plain-article':
      return send(res, 200, 'text/html', PLAIN_ARTICLE);
    case '/gzip-article': {
      const body = zlib.gzipSync(ARTICLE);
      res.writeHead(200, { 'content-type': 'text/html', 'content-encoding': 'gzip', 'content-length': body.length });
      return res.end(body);
    }
    case '/to-https':
      return redirect(res, `https://127.0.0.1:${ports.https}/article`);
    case '/to-local':
      return redirect(res, 'http://127.0.0.1:1/secret');
    case '/to-ftp':
      return redirect(res, 'ftp://fake.example/file');
    case '/endless': {
      res.writeHead(200, { 'content-type': 'text/html' });
      const chunk = Buffer.alloc(64 * 1024, 'a');
      const pump = () => {
        while (res.write(chunk)) {
          /* keep the pipe full */
        }
        res.once('drain', pump);
      };
      res.write('<html><body><p>');
      pump();
      req.socket.on('close', () => res.removeAllListeners('drain'));
      return undefined;
    }
    case '/stall':
      res.writeHead(200, { 'content-type': 'text/html' });
      res.write('<html><body><p>Just a moment');
      return undefined;
    case '/bomb':
      if (bomb === null) bomb = zlib.gzipSync(Buffer.alloc(6 * 1024 * 1024, ' '));
      res.writeHead(200, { 'content-type': 'text/html', 'content-encoding': 'gzip', 'content-length': bomb.length });
      return res.end(bomb);
    case '/data.json':
      return send(res, 200, 'application/json', '{"a":1}');
    default:
      return send(res, 404, 'text/plain', 'not here');
  }
}

const plain = http.createServer((req, res) => handle('http', req, res));
const secure = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) =>
  handle('https', req, res),
);

plain.listen(0, '127.0.0.1', () => {
  ports.http = plain.address().port;
  secure.listen(0, '127.0.0.1', () => {
    ports.https = secure.address().port;
    process.stdout.write(`${JSON.stringify(ports)}\n`);
  });
});

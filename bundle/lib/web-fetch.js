'use strict';
// Fetches a web page or feed for the news operations. The addresses come
// from pages, feeds and agent output, so the fetcher decides what may be
// reached: http and https only, and never this computer or a private
// network. The rule is applied to the address actually connected (the
// lookup below), to an address written as an IP literal, and again on every
// redirect hop. DRAVIK_FETCH_ALLOW_LOCAL (comma-separated host:port pairs)
// lets tests reach their local fake server; nothing sets it in a release.
const http = require('node:http');
const https = require('node:https');
const dns = require('node:dns');
const net = require('node:net');
const zlib = require('node:zlib');
const { OperationError } = require('./envelope');

const MAX_REDIRECTS = 5;
const TIMEOUT_MS = 15000;
const MAX_BODY_BYTES = 5 * 1024 * 1024;

const SCHEME_REFUSED = 'Only http and https addresses can be fetched';
const LOCAL_REFUSED = 'This address points to this computer or a private network and is not fetched';

// The 8 groups of an IPv6 text, or null.
function ipv6Groups(text) {
  let s = text;
  const tail = [];
  const dotted = s.match(/^(.*:)(\d+\.\d+\.\d+\.\d+)$/);
  if (dotted) {
    const quad = ipv4Bytes(dotted[2]);
    if (!quad) return null;
    tail.push((quad[0] << 8) | quad[1], (quad[2] << 8) | quad[3]);
    s = dotted[1].endsWith('::') ? dotted[1] : dotted[1].slice(0, -1);
  }
  const halves = s.split('::');
  if (halves.length > 2) return null;
  const part = (p) => (p === '' ? [] : p.split(':').map((g) => (/^[0-9a-f]{1,4}$/i.test(g) ? parseInt(g, 16) : NaN)));
  const head = part(halves[0]);
  const rest = halves.length === 2 ? part(halves[1]) : [];
  const known = head.length + rest.length + tail.length;
  if ([...head, ...rest].some(Number.isNaN)) return null;
  if (halves.length === 1 && known !== 8) return null;
  if (halves.length === 2 && known > 7) return null;
  return [...head, ...new Array(8 - known).fill(0), ...rest, ...tail];
}

function ipv4Bytes(text) {
  const m = text.match(/^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/);
  if (!m) return null;
  const b = m.slice(1).map(Number);
  return b.every((x) => x <= 255) ? b : null;
}

// Ranges never connected to: this computer, private and shared networks,
// and addresses that are not a public host's.
const REFUSED_V4 = [
  ['0.0.0.0', 8], // "this network", unspecified
  ['10.0.0.0', 8], // private
  ['100.64.0.0', 10], // shared address space behind carrier NAT
  ['127.0.0.0', 8], // loopback
  ['169.254.0.0', 16], // link-local
  ['172.16.0.0', 12], // private
  ['192.0.0.0', 24], // protocol assignments
  ['192.168.0.0', 16], // private
  ['198.18.0.0', 15], // benchmarking
  ['224.0.0.0', 4], // multicast
  ['240.0.0.0', 4], // reserved, broadcast included
];
const REFUSED_V6 = [
  ['fe80::', 10], // link-local
  ['fc00::', 7], // unique-local
  ['ff00::', 8], // multicast
];
const refusedV4 = new net.BlockList();
for (const [prefix, bits] of REFUSED_V4) refusedV4.addSubnet(prefix, bits, 'ipv4');
const refusedV6 = new net.BlockList();
for (const [prefix, bits] of REFUSED_V6) refusedV6.addSubnet(prefix, bits, 'ipv6');

function ipv4Text(hi, lo) {
  return [hi >> 8, hi & 0xff, lo >> 8, lo & 0xff].join('.');
}

// The IPv4 address an IPv6 one carries, or null: mapped (::ffff:0:0/96),
// compatible (::/96, so :: and ::1 too), NAT64 (64:ff9b::/96) and 6to4
// (2002::/16).
function embeddedIpv4(g) {
  const zeros = (from, to) => g.slice(from, to).every((x) => x === 0);
  if (zeros(0, 5) && (g[5] === 0xffff || g[5] === 0)) return ipv4Text(g[6], g[7]);
  if (g[0] === 0x64 && g[1] === 0xff9b && zeros(2, 6)) return ipv4Text(g[6], g[7]);
  if (g[0] === 0x2002) return ipv4Text(g[1], g[2]);
  return null;
}

// True for an address in the refused ranges, an IPv4 address carried inside
// IPv6 judged as itself.
function isLocalAddress(address) {
  const text = String(address).replace(/^\[|\]$/g, '').replace(/%.*$/, '');
  const quad = ipv4Bytes(text);
  if (quad) return refusedV4.check(quad.join('.'), 'ipv4');
  const g = ipv6Groups(text);
  if (!g) return true; // not an address we can judge: not connected
  const v4 = embeddedIpv4(g);
  if (v4) return refusedV4.check(v4, 'ipv4');
  return refusedV6.check(g.map((x) => x.toString(16)).join(':'), 'ipv6');
}

function allowedLocal() {
  const set = new Set();
  for (const pair of (process.env.DRAVIK_FETCH_ALLOW_LOCAL || '').split(',')) {
    const p = pair.trim().toLowerCase();
    if (p) set.add(p);
  }
  return set;
}

function defaultPort(url) {
  return url.port || (url.protocol === 'https:' ? '443' : '80');
}

function hostKey(url) {
  return `${url.hostname.toLowerCase()}:${defaultPort(url)}`;
}

function localError() {
  const err = new Error(LOCAL_REFUSED);
  err.code = 'QV_LOCAL_ADDRESS';
  return err;
}

// A lookup that hands the connection only addresses outside this computer
// and the private networks.
function guardedLookup(allowLocal) {
  return (hostname, options, callback) => {
    const opts = typeof options === 'function' ? {} : { ...options };
    const cb = typeof options === 'function' ? options : callback;
    dns.lookup(hostname, { ...opts, all: true }, (err, addresses) => {
      if (err) return cb(err);
      const usable = allowLocal ? addresses : addresses.filter((a) => !isLocalAddress(a.address));
      if (usable.length === 0) return cb(localError());
      if (opts.all) return cb(null, usable);
      return cb(null, usable[0].address, usable[0].family);
    });
  };
}

// The URL of a text, or the refusal of it.
function checkedUrl(text, base) {
  let url;
  try {
    url = base === undefined ? new URL(text) : new URL(text, base);
  } catch {
    throw new OperationError(`This is not a web address: ${text}`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new OperationError(SCHEME_REFUSED);
  if (net.isIP(url.hostname.replace(/^\[|\]$/g, '')) && isLocalAddress(url.hostname) && !allowedLocal().has(hostKey(url))) {
    throw new OperationError(LOCAL_REFUSED);
  }
  return url;
}

function megabytes(bytes) {
  return `${Math.round(bytes / (1024 * 1024))} MB`;
}

// One GET, its body read within the cap. Resolves {status, headers, body}
// or {status, headers, location} for a redirect.
function getOnce(url, limits, signal) {
  return new Promise((resolve, reject) => {
    const allowLocal = allowedLocal().has(hostKey(url));
    const lib = url.protocol === 'https:' ? https : http;
    const req = lib.request(url, {
      method: 'GET',
      lookup: guardedLookup(allowLocal),
      headers: {
        'user-agent': 'Quorvel/0.1 (news reader)',
        accept: 'text/html,application/xhtml+xml,application/rss+xml,application/atom+xml,application/xml;q=0.9,*/*;q=0.5',
        'accept-encoding': 'gzip, deflate',
      },
    });
    const onAbort = () => req.destroy(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    const done = (fn, v) => {
      signal.removeEventListener('abort', onAbort);
      fn(v);
    };
    req.on('error', (err) => done(reject, err));
    req.on('response', (res) => {
      const status = res.statusCode;
      if ([301, 302, 303, 307, 308].includes(status) && res.headers.location) {
        res.resume();
        done(resolve, { status, headers: res.headers, location: res.headers.location });
        return;
      }
      const declared = Number(res.headers['content-length']);
      const encoding = String(res.headers['content-encoding'] || 'identity').trim().toLowerCase();
      if (!['identity', 'gzip', 'x-gzip', 'deflate'].includes(encoding)) {
        res.destroy();
        done(reject, new OperationError(`The page is sent in an encoding that is not supported: ${encoding}`));
        return;
      }
      if (encoding === 'identity' && Number.isFinite(declared) && declared > limits.maxBytes) {
        res.destroy();
        done(reject, new OperationError(`The page is larger than ${megabytes(limits.maxBytes)} and is not read`));
        return;
      }
      let stream = res;
      if (encoding === 'gzip' || encoding === 'x-gzip') stream = res.pipe(zlib.createGunzip());
      else if (encoding === 'deflate') stream = res.pipe(zlib.createUnzip());
      const chunks = [];
      let size = 0;
      let over = false;
      stream.on('data', (chunk) => {
        size += chunk.length;
        if (size > limits.maxBytes) {
          over = true;
          res.destroy();
          stream.destroy();
          done(reject, new OperationError(`The page is larger than ${megabytes(limits.maxBytes)} and is not read`));
          return;
        }
        chunks.push(chunk);
      });
      stream.on('error', (err) => {
        if (over) return;
        done(reject, err.code && err.code.startsWith('Z_') ? new OperationError(`The page's compressed body is damaged: ${err.message}`) : err);
      });
      res.on('error', (err) => done(reject, err));
      stream.on('end', () => {
        if (!over) done(resolve, { status, headers: res.headers, body: Buffer.concat(chunks) });
      });
    });
    req.end();
  });
}

// What went wrong on the way to `url`, said for a person: the network
// library's codes (ENOTFOUND, ECONNREFUSED, ...) mean nothing to one.
const FAILURES = {
  ENOTFOUND: (host) => `no site is known by the name ${host} (check the address, or the internet connection)`,
  EAI_AGAIN: (host) => `the name ${host} could not be looked up (check the internet connection)`,
  ECONNREFUSED: (host) => `${host} refused the connection`,
  ECONNRESET: (host) => `${host} broke off the connection`,
  EHOSTUNREACH: (host) => `${host} cannot be reached from this computer`,
  ENETUNREACH: () => 'this computer has no network route to it',
  ETIMEDOUT: (host) => `${host} did not answer`,
};

function fetchFailure(err, url) {
  const host = url && url.hostname ? url.hostname : 'the site';
  const code = err && err.code;
  if (FAILURES[code]) return `The page could not be fetched: ${FAILURES[code](host)}`;
  if (typeof code === 'string' && /CERT|SSL|TLS|VERIFY/.test(code)) return `The page could not be fetched: the certificate of ${host} is not trusted`;
  return `The page could not be fetched: ${err && err.message ? err.message : err}`;
}

// Fetches `text`, following at most MAX_REDIRECTS redirects, each hop
// checked again. Resolves {url, finalUrl, redirects, status, contentType,
// headers, body}. Refusals and failures are OperationErrors with their
// sentence. `limits` lets tests shorten the time limit.
async function fetchPage(text, limits = {}) {
  const lim = { timeoutMs: TIMEOUT_MS, maxBytes: MAX_BODY_BYTES, maxRedirects: MAX_REDIRECTS, ...limits };
  let url = checkedUrl(text);
  const controller = new AbortController();
  const timeout = new OperationError(`The page did not answer within ${lim.timeoutMs / 1000} seconds`);
  const timer = setTimeout(() => controller.abort(timeout), lim.timeoutMs);
  const redirects = [];
  try {
    for (;;) {
      let got;
      try {
        got = await getOnce(url, lim, controller.signal);
      } catch (err) {
        if (controller.signal.aborted) throw timeout;
        if (err instanceof OperationError) throw err;
        if (err && err.code === 'QV_LOCAL_ADDRESS') throw new OperationError(LOCAL_REFUSED);
        throw new OperationError(fetchFailure(err, url));
      }
      if (got.location === undefined) {
        return {
          url: text,
          finalUrl: url.href,
          redirects,
          status: got.status,
          contentType: String(got.headers['content-type'] || ''),
          headers: got.headers,
          body: got.body,
        };
      }
      if (redirects.length >= lim.maxRedirects) {
        throw new OperationError(`The page redirects more than ${lim.maxRedirects} times`);
      }
      url = checkedUrl(got.location, url);
      redirects.push(url.href);
    }
  } finally {
    clearTimeout(timer);
  }
}

function mediaType(contentType) {
  return contentType.split(';')[0].trim().toLowerCase();
}

function charsetOf(contentType) {
  const m = /charset\s*=\s*"?([^";\s]+)/i.exec(contentType);
  return m ? m[1] : null;
}

// The body as text: the declared charset, else one named in the document's
// first bytes, else UTF-8.
function bodyText(page) {
  let label = charsetOf(page.contentType);
  if (!label) {
    const head = page.body.subarray(0, 2048).toString('latin1');
    const m = /<\?xml[^>]*encoding\s*=\s*["']([^"']+)/i.exec(head) || /<meta[^>]*charset\s*=\s*["']?([^"'\s/>;]+)/i.exec(head);
    if (m) label = m[1];
  }
  let decoder;
  try {
    decoder = new TextDecoder(label || 'utf-8');
  } catch {
    decoder = new TextDecoder('utf-8');
  }
  return decoder.decode(page.body);
}

function isHtml(page) {
  const type = mediaType(page.contentType);
  if (type === 'text/html' || type === 'application/xhtml+xml') return true;
  if (type !== '') return false;
  return /^\s*(<!doctype html|<html)/i.test(page.body.subarray(0, 1024).toString('latin1'));
}

function notHtmlSentence(page) {
  return `The page is not an HTML page (content type: ${mediaType(page.contentType) || 'none'})`;
}

function statusSentence(page) {
  return `The page answered HTTP ${page.status}`;
}

function isSuccess(page) {
  return page.status >= 200 && page.status < 300;
}

module.exports = {
  fetchPage,
  fetchFailure,
  bodyText,
  isHtml,
  isSuccess,
  notHtmlSentence,
  statusSentence,
  checkedUrl,
  isLocalAddress,
  SCHEME_REFUSED,
  LOCAL_REFUSED,
  MAX_REDIRECTS,
  MAX_BODY_BYTES,
  TIMEOUT_MS,
};

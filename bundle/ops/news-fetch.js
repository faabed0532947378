'use strict';
// Articles on the web for the news page: a feed read by its address, the
// readable text of an article page, the check that an article is a live
// page whose title matches its headline, and the resolution of an article's
// address (redirects followed, else its canonical link). Every fetch goes
// through lib/web-fetch, which refuses this computer and private networks.
const { XMLParser } = require('fast-xml-parser');
const { Parser } = require('htmlparser2');
const { OperationError } = require('../lib/envelope');
const { requireText, parseJson, isObject } = require('../lib/args');
const { register } = require('../lib/registry');
const web = require('../lib/web-fetch');

const MAX_TEXT_CHARS = 100000;
const MAX_SUMMARY_CHARS = 1000;
const MAX_FEED_ITEMS = 200;
const MAX_BATCH = 50;
const BATCH_PARALLEL = 5;
// Share of the headline's words that must appear in the page's title.
const HEADLINE_MATCH_THRESHOLD = 0.6;

const NOT_A_FEED = 'This document is not an RSS or Atom feed';

// Elements whose text is not part of what a reader reads.
const SKIPPED = new Set(['script', 'style', 'noscript', 'template', 'nav', 'aside', 'footer', 'svg', 'iframe', 'select', 'button', 'form']);
const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
const BLOCK = new Set([
  'p', 'div', 'br', 'li', 'ul', 'ol', 'tr', 'td', 'th', 'table', 'section', 'article', 'header', 'main',
  'blockquote', 'pre', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'figure', 'figcaption', 'dd', 'dt', 'hr',
]);

function collapse(s) {
  return s.replace(/\s+/g, ' ').trim();
}

function cap(text, max) {
  return text.length > max ? { text: text.slice(0, max), truncated: true } : { text, truncated: false };
}

// Title, canonical link and readable text of an HTML document: one line per
// block, white space collapsed within it, blank lines dropped.
function readHtml(html) {
  const lines = [];
  let line = '';
  let skipDepth = 0;
  const stack = [];
  let inTitle = false;
  let title = '';
  let ogTitle = null;
  let canonical = null;
  const breakLine = () => {
    const t = collapse(line);
    if (t) lines.push(t);
    line = '';
  };
  const parser = new Parser(
    {
      onopentag(name, attrs) {
        const skip = SKIPPED.has(name) || String(attrs.role || '').toLowerCase() === 'navigation' || 'hidden' in attrs;
        if (!VOID.has(name)) stack.push(skip);
        if (skip && !VOID.has(name)) skipDepth += 1;
        if (name === 'title' && skipDepth === 0) inTitle = true;
        if (name === 'link' && canonical === null && String(attrs.rel || '').toLowerCase().split(/\s+/).includes('canonical')) {
          canonical = attrs.href || null;
        }
        if (name === 'meta' && ogTitle === null && String(attrs.property || '').toLowerCase() === 'og:title') {
          ogTitle = attrs.content || null;
        }
        if (BLOCK.has(name)) breakLine();
      },
      ontext(text) {
        if (inTitle) title += text;
        else if (skipDepth === 0) line += text;
      },
      onclosetag(name) {
        if (name === 'title') inTitle = false;
        if (VOID.has(name)) return;
        if (stack.pop()) skipDepth -= 1;
        if (BLOCK.has(name)) breakLine();
      },
    },
    { decodeEntities: true, lowerCaseTags: true, lowerCaseAttributeNames: true },
  );
  parser.write(html);
  parser.end();
  breakLine();
  const t = collapse(title) || (ogTitle === null ? '' : collapse(ogTitle));
  return { title: t || null, canonical, text: lines.join('\n') };
}

function plainText(html) {
  return readHtml(`<div>${html}</div>`).text.replace(/\n/g, ' ');
}

// An http or https address that `href` names relative to `base`, else null.
function webAddress(href, base) {
  if (typeof href !== 'string' || href.trim() === '') return null;
  try {
    const u = new URL(href.trim(), base);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

async function fetchHtml(url) {
  const page = await web.fetchPage(url);
  if (!web.isSuccess(page)) throw new OperationError(web.statusSentence(page));
  if (!web.isHtml(page)) throw new OperationError(web.notHtmlSentence(page));
  return { page, doc: readHtml(web.bodyText(page)) };
}

// ---- feeds ----

const feedParser = () =>
  new XMLParser({
    ignoreAttributes: false,
    attributeNamePrefix: '@',
    removeNSPrefix: true,
    parseTagValue: false,
    parseAttributeValue: false,
    trimValues: true,
    isArray: (name) => ['item', 'entry', 'link'].includes(name),
    // Internal entities only (external ones are refused by the parser), and
    // few and small, so a feed cannot grow itself in memory.
    processEntities: { enabled: true, maxEntitySize: 10000, maxExpansionDepth: 5, maxTotalExpansions: 1000, maxExpandedLength: 200000, maxEntityCount: 50 },
    htmlEntities: true,
  });

function textOf(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'string' || typeof v === 'number') return String(v);
  if (Array.isArray(v)) return textOf(v[0]);
  if (typeof v === 'object' && '#text' in v) return String(v['#text']);
  return '';
}

function isoTime(v) {
  const t = Date.parse(textOf(v));
  return Number.isNaN(t) ? null : new Date(t).toISOString();
}

function atomLink(links) {
  const list = (links || []).filter((l) => isObject(l) && typeof l['@href'] === 'string');
  const pick = list.find((l) => (l['@rel'] || 'alternate') === 'alternate') || list[0];
  return pick ? pick['@href'] : '';
}

function summaryOf(...candidates) {
  for (const c of candidates) {
    const t = collapse(plainText(textOf(c)));
    if (t) return cap(t, MAX_SUMMARY_CHARS).text;
  }
  return '';
}

function feedItem(raw, base, kind) {
  const link =
    kind === 'atom' ? webAddress(atomLink(raw.link), base) : webAddress(textOf(raw.link) || textOf(raw['@about']), base);
  const title = collapse(plainText(textOf(raw.title)));
  const published =
    kind === 'atom'
      ? isoTime(raw.published) || isoTime(raw.updated)
      : isoTime(raw.pubDate) || isoTime(raw.date) || isoTime(raw.published);
  const summary = kind === 'atom' ? summaryOf(raw.summary, raw.content) : summaryOf(raw.description, raw.encoded);
  const id = collapse(textOf(kind === 'atom' ? raw.id : raw.guid)) || textOf(raw['@about']) || link || title || null;
  return { title, link, published, summary, id };
}

function readFeed(xml, base) {
  let doc;
  try {
    doc = feedParser().parse(xml);
  } catch (err) {
    throw new OperationError(`The feed could not be read: ${err.message}`);
  }
  let kind;
  let channel;
  let items;
  if (isObject(doc.rss) && isObject(doc.rss.channel)) {
    kind = 'rss';
    channel = doc.rss.channel;
    items = channel.item || [];
  } else if (isObject(doc.RDF)) {
    kind = 'rdf';
    channel = isObject(doc.RDF.channel) ? doc.RDF.channel : {};
    items = doc.RDF.item || [];
  } else if (isObject(doc.feed)) {
    kind = 'atom';
    channel = doc.feed;
    items = channel.entry || [];
  } else {
    throw new OperationError(NOT_A_FEED);
  }
  const list = items.filter(isObject);
  return {
    format: { rss: 'rss2', rdf: 'rss1', atom: 'atom' }[kind],
    title: collapse(plainText(textOf(channel.title))),
    items: list.slice(0, MAX_FEED_ITEMS).map((raw) => feedItem(raw, base, kind)),
    truncated: list.length > MAX_FEED_ITEMS,
  };
}

async function fetchRss(url) {
  const page = await web.fetchPage(url);
  if (!web.isSuccess(page)) throw new OperationError(web.statusSentence(page));
  const text = web.bodyText(page);
  if (!/^\s*(<\?xml|<!--|<!doctype\s+(rss|feed|rdf)|<(rss|feed|rdf:rdf)\b)/i.test(text.replace(/^\uFEFF/, ''))) {
    throw new OperationError(NOT_A_FEED);
  }
  return { url, finalUrl: page.finalUrl, ...readFeed(text, page.finalUrl) };
}

// ---- article text ----

async function fetchText(url) {
  const { page, doc } = await fetchHtml(url);
  const body = cap(doc.text, MAX_TEXT_CHARS);
  return {
    url,
    finalUrl: page.finalUrl,
    title: doc.title,
    canonicalUrl: webAddress(doc.canonical, page.finalUrl),
    text: body.text,
    truncated: body.truncated,
  };
}

// ---- validation ----

function words(text) {
  return (text || '')
    .normalize('NFKD')
    .replace(/\p{M}+/gu, '')
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((w) => w.length > 0);
}

// The share of the headline's distinct words found in the title, 0..1.
function headlineOverlap(headline, title) {
  const want = new Set(words(headline));
  if (want.size === 0) return 0;
  const have = new Set(words(title));
  let found = 0;
  for (const w of want) if (have.has(w)) found += 1;
  return found / want.size;
}

function headlineCheck(headline, title) {
  if (headline.trim() === '') return { headlineMatches: null, matchScore: null };
  const score = Math.round(headlineOverlap(headline, title) * 100) / 100;
  return { headlineMatches: score >= HEADLINE_MATCH_THRESHOLD, matchScore: score };
}

async function validateArticle(url, headline) {
  // The address itself is refused as an error; what happens when it is
  // fetched is the verdict.
  web.checkedUrl(url);
  const base = { url, finalUrl: null, status: null, live: false, isHtml: false, title: null };
  let page;
  try {
    page = await web.fetchPage(url);
  } catch (err) {
    if (err.message === web.LOCAL_REFUSED || err.message === web.SCHEME_REFUSED) throw err;
    return { ...base, valid: false, headlineMatches: null, matchScore: null, threshold: HEADLINE_MATCH_THRESHOLD, reason: err.message };
  }
  const seen = { ...base, finalUrl: page.finalUrl, status: page.status };
  const verdict = (fields, reason) => ({ ...seen, ...fields, threshold: HEADLINE_MATCH_THRESHOLD, reason });
  if (!web.isSuccess(page)) return verdict({ valid: false, headlineMatches: null, matchScore: null }, web.statusSentence(page));
  if (!web.isHtml(page)) return verdict({ valid: false, headlineMatches: null, matchScore: null }, web.notHtmlSentence(page));
  const doc = readHtml(web.bodyText(page));
  const check = headlineCheck(headline, doc.title || '');
  const live = { live: true, isHtml: true, title: doc.title, ...check };
  if (check.headlineMatches === null) return verdict({ ...live, valid: true }, 'The page is live; no headline was given');
  if (check.headlineMatches) return verdict({ ...live, valid: true }, 'The page is live and its title matches the headline');
  return verdict(
    { ...live, valid: false },
    `The page's title does not match the headline (${Math.round(check.matchScore * 100)}% of its words, ${Math.round(HEADLINE_MATCH_THRESHOLD * 100)}% needed)`,
  );
}

// ---- resolution ----

async function resolveArticle(url, headline) {
  const page = await web.fetchPage(url);
  if (!web.isSuccess(page)) throw new OperationError(web.statusSentence(page));
  const doc = web.isHtml(page) ? readHtml(web.bodyText(page)) : { title: null, canonical: null };
  const canonicalUrl = webAddress(doc.canonical, page.finalUrl);
  const redirected = page.redirects.length > 0;
  let resolvedUrl = page.finalUrl;
  let source = redirected ? 'redirect' : 'address';
  if (!redirected && canonicalUrl !== null) {
    resolvedUrl = canonicalUrl;
    source = 'canonical';
  }
  return {
    url,
    resolvedUrl,
    source,
    finalUrl: page.finalUrl,
    canonicalUrl,
    title: doc.title,
    headline,
    ...headlineCheck(headline, doc.title || ''),
  };
}

async function resolveArticles(batchText) {
  const batch = parseJson(batchText, 'article batch');
  if (!Array.isArray(batch)) throw new OperationError('The article batch must be a JSON array of {url, headline} items');
  if (batch.length > MAX_BATCH) throw new OperationError(`An article batch holds at most ${MAX_BATCH} items, not ${batch.length}`);
  const out = new Array(batch.length);
  const one = async (item) => {
    if (!isObject(item) || typeof item.url !== 'string') return { error: 'An article needs its url as a text' };
    if (item.headline !== undefined && item.headline !== null && typeof item.headline !== 'string') {
      return { url: item.url, error: "An article's headline must be a text" };
    }
    try {
      return await resolveArticle(item.url, item.headline || '');
    } catch (err) {
      if (!(err instanceof OperationError)) throw err;
      return { url: item.url, error: err.message };
    }
  };
  let next = 0;
  const worker = async () => {
    while (next < batch.length) {
      const i = next++;
      out[i] = await one(batch[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(BATCH_PARALLEL, batch.length) }, worker));
  return out;
}

register('news-fetch-rss', (args) => fetchRss(requireText(args, 0, 'url')));
register('web-fetch-text', (args) => fetchText(requireText(args, 0, 'url')));
register('news-validate-article', (args) => validateArticle(requireText(args, 0, 'url'), requireText(args, 1, 'headline')));
register('news-resolve-article', (args) => resolveArticle(requireText(args, 0, 'url'), requireText(args, 1, 'headline')));
register('news-resolve-articles', (args) => resolveArticles(requireText(args, 0, 'batch')));

module.exports = { readHtml, readFeed, headlineOverlap, HEADLINE_MATCH_THRESHOLD, MAX_BATCH };

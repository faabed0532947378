'use strict';
// Social posts: drafts and scheduled posts per business, composed by the
// configured model or written by the page, and sent at once to x, discord or
// telegram. A sent post keeps the service's id; a refused one is marked
// failed with the service's sentence. Credentials are read per call from the
// core and never stored, logged or answered.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, parseJson, isObject, objectArg } = require('../lib/args');
const { register } = require('../lib/registry');
const send = require('../lib/social-send');

const NETWORKS = ['x', 'discord', 'telegram', 'linkedin', 'facebook', 'instagram', 'youtube', 'tiktok'];
const STATUSES = ['draft', 'scheduled', 'sent', 'failed', 'cancelled'];
// Characters (code points) of one post on each network.
const TEXT_LIMITS = { ...send.LIMITS, linkedin: 3000, facebook: 63206, instagram: 2200, youtube: 5000, tiktok: 2200 };
// A send that has not finished after this long is taken to have died.
const SENDING_STALE_MS = 2 * 60 * 1000;
// What a network needs stored before it can be used.
const CONNECTION_KEYS = {
  x: send.X_KEYS,
  discord: ['DISCORD_BOT_TOKEN'],
  telegram: ['TELEGRAM_BOT_TOKEN'],
  linkedin: ['LINKEDIN_ACCESS_TOKEN'],
  facebook: ['FACEBOOK_PAGE_ACCESS_TOKEN'],
  instagram: ['INSTAGRAM_ACCESS_TOKEN'],
  youtube: ['YOUTUBE_ACCESS_TOKEN'],
  tiktok: ['TIKTOK_ACCESS_TOKEN'],
};

function now() {
  return new Date().toISOString();
}

function postOut(r) {
  return {
    id: r.id,
    businessId: r.business_id,
    network: r.network,
    text: r.text,
    target: r.target,
    scheduledAt: r.scheduled_at,
    status: r.status,
    remoteId: r.remote_id,
    error: r.error,
    createdAt: r.created_at,
    updatedAt: r.updated_at,
    sentAt: r.sent_at,
  };
}

function member(obj, key, what) {
  const v = obj[key];
  if (v === undefined || v === null) return '';
  if (typeof v === 'number' && Number.isFinite(v) && (key === 'target' || key === 'chatId' || key === 'channelId')) return String(v);
  if (typeof v !== 'string') throw new OperationError(`The ${what} ${key} must be a text`);
  return v.trim();
}

function checkNetwork(network) {
  if (!NETWORKS.includes(network)) {
    throw new OperationError(`Unknown network: ${network || '(none)'} (one of ${NETWORKS.join(', ')})`);
  }
}

function checkPostText(network, text) {
  if (text.trim() === '') throw new OperationError('A post needs text');
  const n = send.length(text);
  if (n > TEXT_LIMITS[network]) {
    throw new OperationError(`A ${network} post takes at most ${TEXT_LIMITS[network]} characters; this one has ${n}`);
  }
}

function isoTime(text, what) {
  const ms = Date.parse(text);
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(text) || Number.isNaN(ms)) {
    throw new OperationError(`The ${what} must be a date and time such as 2026-05-01T09:00:00Z: ${text}`);
  }
  return new Date(ms).toISOString();
}

function findPost(db, id) {
  return db.prepare('SELECT * FROM social_posts WHERE id = ?').get(id);
}

// ---- filters -------------------------------------------------------------------

function readFilter(text) {
  const filter = text.trim() === '' ? {} : parseJson(text, 'filter');
  if (!isObject(filter)) throw new OperationError('The filter must be a JSON object');
  const where = ['business_id = ?'];
  const params = [send.socialBusiness(member(filter, 'businessId', 'filter'))];
  const status = member(filter, 'status', 'filter');
  if (status !== '') {
    if (!STATUSES.includes(status)) throw new OperationError(`Unknown post status: ${status} (one of ${STATUSES.join(', ')})`);
    where.push('status = ?');
    params.push(status);
  }
  const network = member(filter, 'network', 'filter');
  if (network !== '') {
    checkNetwork(network);
    where.push('network = ?');
    params.push(network);
  }
  let limit = -1;
  if (filter.limit !== undefined && filter.limit !== null) {
    if (!Number.isInteger(filter.limit) || filter.limit < 1) throw new OperationError('The filter limit must be a whole number above 0');
    limit = filter.limit;
  }
  return { where: where.join(' AND '), params, limit };
}

function listPosts(db, filterText) {
  const f = readFilter(filterText);
  return db
    .prepare(`SELECT * FROM social_posts WHERE ${f.where} ORDER BY seq DESC LIMIT ?`)
    .all(...f.params, f.limit)
    .map(postOut);
}

function countPosts(db, filterText) {
  const f = readFilter(filterText);
  const counts = Object.fromEntries(STATUSES.map((s) => [s, 0]));
  for (const r of db.prepare(`SELECT status, COUNT(*) AS n FROM social_posts WHERE ${f.where} GROUP BY status`).all(...f.params)) {
    counts[r.status] = r.n;
  }
  counts.total = STATUSES.reduce((sum, s) => sum + counts[s], 0);
  return counts;
}

// ---- saving ------------------------------------------------------------------

// A new post, or changes to a draft, scheduled, failed or cancelled one; a
// sent post stays as it was sent.
function savePost(db, row) {
  const id = member(row, 'id', 'post');
  const old = id === '' ? null : findPost(db, id);
  if (id !== '' && !old) throw new OperationError(`No social post has the id ${id}`);
  if (old && old.status === 'sent') throw new OperationError('A sent post cannot be changed');
  const has = (k) => row[k] !== undefined;
  const network = has('network') ? member(row, 'network', 'post') : old ? old.network : '';
  checkNetwork(network);
  const text = has('text') ? (typeof row.text === 'string' ? row.text : member(row, 'text', 'post')) : old ? old.text : '';
  checkPostText(network, text);
  const targetKey = ['target', 'channelId', 'chatId'].find(has);
  const target = targetKey ? member(row, targetKey, 'post') : old ? old.target : '';
  let scheduledAt = old ? old.scheduled_at : null;
  if (has('scheduledAt')) {
    const v = member(row, 'scheduledAt', 'post');
    scheduledAt = v === '' ? null : isoTime(v, 'post scheduledAt');
  }
  let status = has('status') ? member(row, 'status', 'post') : '';
  if (status === '') status = scheduledAt ? 'scheduled' : old && old.status !== 'scheduled' ? old.status : 'draft';
  if (status !== 'draft' && status !== 'scheduled') {
    throw new OperationError(`A post is saved as draft or scheduled, not ${status}; sending sets the other states`);
  }
  if (status === 'scheduled' && !scheduledAt) throw new OperationError('A scheduled post needs scheduledAt');
  const at = now();
  if (old) {
    db.prepare(
      `UPDATE social_posts SET network = ?, text = ?, target = ?, scheduled_at = ?, status = ?, error = NULL, updated_at = ?
        WHERE id = ?`,
    ).run(network, text, target, scheduledAt, status, at, id);
    return postOut(findPost(db, id));
  }
  const business = send.socialBusiness(member(row, 'businessId', 'post'));
  const newId = randomUUID();
  db.prepare(
    `INSERT INTO social_posts (id, business_id, network, text, target, scheduled_at, status, created_at, updated_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  ).run(newId, business, network, text, target, scheduledAt, status, at, at);
  return postOut(findPost(db, newId));
}

// ---- composing ---------------------------------------------------------------

function cutTo(text, limit) {
  const chars = [...text];
  if (chars.length <= limit) return text;
  const head = chars.slice(0, limit - 1).join('');
  const space = head.lastIndexOf(' ');
  return `${space > limit / 2 ? head.slice(0, space) : head}…`;
}

// One draft per asked network, each from its own model turn.
async function composePosts(db, request) {
  if (!isObject(request)) throw new OperationError('The compose request must be a JSON object');
  const prompt = member(request, 'prompt', 'compose request') || member(request, 'topic', 'compose request');
  if (prompt === '') throw new OperationError('The compose request needs a prompt');
  const asked = request.networks === undefined ? [member(request, 'network', 'compose request')] : request.networks;
  if (!Array.isArray(asked) || asked.length === 0 || asked.some((n) => typeof n !== 'string')) {
    throw new OperationError('The compose request needs networks, a list of network names');
  }
  const networks = [...new Set(asked.map((n) => n.trim()))];
  networks.forEach(checkNetwork);
  const language = member(request, 'languageCode', 'compose request');
  const business = send.socialBusiness(member(request, 'businessId', 'compose request'));
  const { runAgentTurn } = require('../lib/agent-runtime');
  const texts = [];
  for (const network of networks) {
    const limit = TEXT_LIMITS[network];
    const persona =
      `You write one social media post for ${network}. Answer with the text of the post only, ` +
      `at most ${Math.min(limit, 2000)} characters, without quotation marks or commentary` +
      (language ? `, written in the language with the code ${language}.` : '.');
    const turn = await runAgentTurn({ message: prompt, persona, db });
    const text = String(turn.response || '').trim().replace(/^"(.*)"$/s, '$1').trim();
    if (text === '') throw new OperationError(`The model wrote nothing for ${network}`);
    texts.push([network, cutTo(text, limit)]);
  }
  // Saved together once every network has its text.
  const posts = db.transaction(() => texts.map(([network, text]) => savePost(db, { network, text, businessId: business, status: 'draft' })))();
  return { posts };
}

// ---- delete, cancel, send ------------------------------------------------------

function deletePost(db, id) {
  const r = findPost(db, id);
  if (!r) return false;
  if (r.sending_since && Date.now() - Date.parse(r.sending_since) < SENDING_STALE_MS) {
    throw new OperationError('The post is being sent; delete it once the send has ended');
  }
  return db.prepare('DELETE FROM social_posts WHERE id = ?').run(id).changes === 1;
}

function cancelPost(db, id) {
  const r = db
    .prepare("UPDATE social_posts SET status = 'cancelled', updated_at = ? WHERE id = ? AND status = 'scheduled' AND sending_since IS NULL")
    .run(now(), id);
  return r.changes === 1;
}

async function sendNow(db, id) {
  const claim = db.transaction(() => {
    const r = findPost(db, id);
    if (!r) throw new OperationError(`No social post has the id ${id}`);
    if (r.status === 'sent') throw new OperationError(`The post was sent already (${r.network} id ${r.remote_id})`);
    if (r.sending_since && Date.now() - Date.parse(r.sending_since) < SENDING_STALE_MS) {
      throw new OperationError('The post is being sent already');
    }
    db.prepare('UPDATE social_posts SET sending_since = ? WHERE id = ?').run(now(), id);
    return r;
  });
  const post = claim.immediate();
  let sent;
  try {
    sent = await send.publish(post.network, post.text, post.target, post.business_id);
  } catch (err) {
    const message = err instanceof OperationError ? err.message : `Sending failed: ${err.message}`;
    db.prepare("UPDATE social_posts SET status = 'failed', error = ?, sending_since = NULL, updated_at = ? WHERE id = ?").run(message, now(), id);
    throw new OperationError(message);
  }
  const at = now();
  db.prepare(
    "UPDATE social_posts SET status = 'sent', remote_id = ?, target = ?, error = NULL, sending_since = NULL, sent_at = ?, updated_at = ? WHERE id = ?",
  ).run(sent.remoteId, sent.target, at, at, id);
  return true;
}

// ---- connections -----------------------------------------------------------------

async function connections() {
  const business = send.socialBusiness('');
  const out = [];
  for (const network of NETWORKS) {
    const keys = CONNECTION_KEYS[network];
    const values = await Promise.all(keys.map((k) => send.credential(k, business)));
    const missing = keys.filter((k, i) => values[i].trim() === '');
    out.push({ network, connected: missing.length === 0, missing, sendingSupported: send.SENDABLE.includes(network) });
  }
  return { businessId: business, networks: out };
}

register('social-posts-list', (args, ctx) => listPosts(ctx.db(), requireText(args, 0, 'filterJson')));
register('social-posts-counts', (args, ctx) => countPosts(ctx.db(), requireText(args, 0, 'filterJson')));
register('social-posts-save', (args, ctx) => {
  const db = ctx.db();
  const row = objectArg(args, 0, 'rowJson', 'post row');
  return db.transaction(() => savePost(db, row)).immediate();
});
register('social-posts-compose', (args, ctx) => composePosts(ctx.db(), parseJson(requireText(args, 0, 'requestJson'), 'compose request')));
register('social-posts-delete', (args, ctx) => deletePost(ctx.db(), requireText(args, 0, 'id')));
register('social-posts-cancel', (args, ctx) => cancelPost(ctx.db(), requireText(args, 0, 'id')));
register('social-posts-send-now', (args, ctx) => sendNow(ctx.db(), requireText(args, 0, 'id')));
register('social-connections', () => connections());

module.exports = { NETWORKS, STATUSES, TEXT_LIMITS };

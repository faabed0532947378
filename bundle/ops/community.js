'use strict';
// Community posts and announcements to the business's chat-service channels
// and messenger chats. A run with a job id is posted once: the id is claimed
// before anything is sent, and asking again answers what was recorded, so a
// retry after an unknown outcome never posts twice.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg, isObject } = require('../lib/args');
const { register } = require('../lib/registry');
const send = require('../lib/social-send');
const { PLACE } = require('../lib/connected-services');

const COMMUNITY_NETWORKS = ['discord', 'telegram'];

function now() {
  return new Date().toISOString();
}

function textMember(obj, key, what) {
  const v = obj[key];
  if (v === undefined || v === null) return '';
  if (typeof v !== 'string') throw new OperationError(`The ${what} ${key} must be a text`);
  return v.trim();
}

function destinationsOf(targets) {
  return [
    ...targets.discord.map((target) => ({ network: 'discord', target })),
    ...targets.telegram.map((target) => ({ network: 'telegram', target })),
  ];
}

// The destinations a configuration or payload names, else the business's own.
async function chosenDestinations(obj, business, what) {
  const given = obj.destinations;
  if (given === undefined || given === null) {
    const all = destinationsOf(await send.configuredTargets(business));
    const networks = obj.networks;
    if (networks === undefined || networks === null) return all;
    if (!Array.isArray(networks) || networks.some((n) => !COMMUNITY_NETWORKS.includes(n))) {
      throw new OperationError(`The ${what} networks must be a list of discord and telegram`);
    }
    return all.filter((d) => networks.includes(d.network));
  }
  if (!Array.isArray(given)) throw new OperationError(`The ${what} destinations must be a list`);
  return given.map((d, i) => {
    if (!isObject(d)) throw new OperationError(`Destination ${i + 1} of the ${what} must be an object with network and target`);
    const network = textMember(d, 'network', 'destination');
    if (!COMMUNITY_NETWORKS.includes(network)) throw new OperationError(`Destination ${i + 1} names an unknown network: ${network || '(none)'} (discord or telegram)`);
    const raw = d.target ?? d.channelId ?? d.chatId;
    const target = typeof raw === 'number' && Number.isFinite(raw) ? String(raw) : typeof raw === 'string' ? raw.trim() : '';
    if (target === '') throw new OperationError(`Destination ${i + 1} of the ${what} needs a target channel or chat`);
    return { network, target };
  });
}

// Posts `message` to each destination; every one is tried, and the results
// say which got it. All must be checked before the first is sent.
async function postAll(message, destinations, business) {
  if (destinations.length === 0) {
    throw new OperationError(`There is nowhere to post: give channels, or store the channel ids of Discord or the chat ids of Telegram in ${PLACE}`);
  }
  for (const d of destinations) send.checkText(d.network, message);
  const results = [];
  for (const d of destinations) {
    try {
      const sent = await send.publish(d.network, message, d.target, business);
      results.push({ network: d.network, target: sent.target, ok: true, remoteId: sent.remoteId });
    } catch (err) {
      results.push({ network: d.network, target: d.target, ok: false, error: err instanceof OperationError ? err.message : String(err.message || err) });
    }
  }
  return results;
}

function failureOf(results) {
  const failed = results.filter((r) => !r.ok);
  if (failed.length === 0) return '';
  const sentCount = results.length - failed.length;
  return `Posted to ${sentCount} of ${results.length} destinations; ${failed.map((f) => f.error).join('; ')}`;
}

async function composeMessage(db, prompt, languageCode) {
  const { runAgentTurn } = require('../lib/agent-runtime');
  const persona =
    'You write one announcement for a community chat. Answer with the message only, at most 1800 characters, ' +
    'without quotation marks or commentary' +
    (languageCode ? `, written in the language with the code ${languageCode}.` : '.');
  const turn = await runAgentTurn({ message: prompt, persona, db });
  const text = String(turn.response || '').trim();
  if (text === '') throw new OperationError('The model wrote no message');
  return text;
}

// ---- operations -------------------------------------------------------------

async function connections() {
  const business = send.socialBusiness('');
  const [discordToken, telegramToken, targets] = await Promise.all([
    send.credential('DISCORD_BOT_TOKEN', business),
    send.credential('TELEGRAM_BOT_TOKEN', business),
    send.configuredTargets(business),
  ]);
  return {
    businessId: business,
    discord: { connected: discordToken !== '', channels: targets.discord },
    telegram: { connected: telegramToken !== '', chats: targets.telegram },
  };
}

async function destinations(businessId) {
  const business = send.socialBusiness(businessId);
  return { businessId: business, destinations: destinationsOf(await send.configuredTargets(business)) };
}

function recordedRun(row) {
  const result = row.result ? JSON.parse(row.result) : null;
  if (row.state === 'running') {
    throw new OperationError(`Job ${row.job_id} was started at ${row.created_at} and has not recorded its end; it is not posted again`);
  }
  if (row.state === 'failed') throw new OperationError(result && result.error ? result.error : `Job ${row.job_id} failed`);
  return { ...result, repeated: true };
}

async function runNow(db, config, languageCode, jobIdText) {
  const business = send.socialBusiness(textMember(config, 'businessId', 'configuration'));
  const jobId = jobIdText.trim() === '' ? randomUUID() : jobIdText.trim();
  // Claimed before anything is posted.
  const claim = db.transaction(() => {
    const row = db.prepare('SELECT * FROM community_runs WHERE job_id = ?').get(jobId);
    if (row) return row;
    db.prepare("INSERT INTO community_runs (job_id, business_id, state, created_at) VALUES (?, ?, 'running', ?)").run(jobId, business, now());
    return null;
  });
  const earlier = claim.immediate();
  if (earlier) return recordedRun(earlier);
  const finish = (state, result) =>
    db.prepare('UPDATE community_runs SET state = ?, result = ?, finished_at = ? WHERE job_id = ?').run(state, JSON.stringify(result), now(), jobId);
  let outcome;
  try {
    const prompt = textMember(config, 'prompt', 'configuration');
    let message = textMember(config, 'message', 'configuration');
    if (prompt !== '') message = await composeMessage(db, prompt, languageCode.trim());
    if (message === '') throw new OperationError('The configuration needs a message or a prompt');
    const targets = await chosenDestinations(config, business, 'configuration');
    const results = await postAll(message, targets, business);
    outcome = { jobId, businessId: business, message, languageCode: languageCode.trim(), results, posted: results.filter((r) => r.ok).length };
    const failed = failureOf(results);
    if (failed) {
      finish('failed', { ...outcome, error: failed });
      throw new OperationError(failed);
    }
  } catch (err) {
    if (!outcome) {
      const error = err instanceof OperationError ? err.message : String(err.message || err);
      finish('failed', { jobId, businessId: business, error, results: [] });
      throw new OperationError(error);
    }
    throw err;
  }
  finish('done', outcome);
  return outcome;
}

async function announce(db, payload) {
  const business = send.socialBusiness(textMember(payload, 'businessId', 'announcement'));
  const title = textMember(payload, 'title', 'announcement');
  const body = textMember(payload, 'message', 'announcement') || textMember(payload, 'text', 'announcement');
  if (body === '') throw new OperationError('The announcement needs a message');
  const message = title ? `${title}\n\n${body}` : body;
  const targets = await chosenDestinations(payload, business, 'announcement');
  const results = await postAll(message, targets, business);
  const id = randomUUID();
  const failed = failureOf(results);
  db.prepare(
    'INSERT INTO community_announcements (id, business_id, message, ok, results, created_at) VALUES (?, ?, ?, ?, ?, ?)',
  ).run(id, business, message, failed ? 0 : 1, JSON.stringify(results), now());
  if (failed) throw new OperationError(failed);
  return { id, businessId: business, results, posted: results.length };
}

register('community-post-connections', () => connections());
register('community-announcement-destinations', (args) => destinations(requireText(args, 0, 'businessId')));
register('community-post-run-now', (args, ctx) =>
  runNow(ctx.db(), objectArg(args, 0, 'configJson', 'configuration'), requireText(args, 1, 'languageCode'), requireText(args, 2, 'jobId')),
);
register('community-announcement-send', (args, ctx) => announce(ctx.db(), objectArg(args, 0, 'payloadJson', 'announcement')));

module.exports = { COMMUNITY_NETWORKS };

'use strict';
// Publishing one text to the microblogging service, a chat-service channel
// or a messenger chat, with the business's social credentials, and the
// channels and chats a business has configured. Each publish is one request;
// a refusal is an OperationError with the service's own words.
const { OperationError } = require('./envelope');
const { getSkillCredential, missingCredentialText } = require('./credentials');
const { where } = require('./connected-services');
const { readSettings } = require('./settings-file');
const { serviceBase, requestJson, clip } = require('./service-http');
const oauth1 = require('./oauth1');

const SENDABLE = ['x', 'discord', 'telegram'];
// Characters (code points) each service takes in one message.
const LIMITS = { x: 280, discord: 2000, telegram: 4096 };

const X_KEYS = ['TWITTER_API_KEY', 'TWITTER_API_SECRET', 'TWITTER_ACCESS_TOKEN', 'TWITTER_ACCESS_SECRET'];

// The business a social call acts for: the one given, else the active one;
// '' when neither is set (no social credential is found for it then).
function socialBusiness(given) {
  if (typeof given === 'string' && given.trim() !== '') return given.trim();
  let active;
  try {
    active = readSettings().activeBusinessId;
  } catch {
    active = '';
  }
  return typeof active === 'string' ? active.trim() : '';
}

async function credential(key, business) {
  try {
    return await getSkillCredential(key, business);
  } catch (err) {
    throw new OperationError(`Could not read the credential ${key}: ${err.message}`);
  }
}

// Channel or chat ids from a stored text: a JSON list (of ids or of objects
// with an id), else ids separated by commas, semicolons or blanks.
function idList(text) {
  const raw = String(text || '').trim();
  if (raw === '') return [];
  let items;
  try {
    const v = JSON.parse(raw);
    items = Array.isArray(v) ? v : [v];
  } catch {
    items = raw.split(/[\s,;]+/);
  }
  const ids = items
    .map((i) => (i !== null && typeof i === 'object' ? i.id ?? i.chatId ?? i.channelId : i))
    .filter((i) => typeof i === 'string' || (typeof i === 'number' && Number.isFinite(i)))
    .map((i) => String(i).trim())
    .filter((i) => i !== '');
  return [...new Set(ids)];
}

async function configuredTargets(business) {
  const [channels, chats] = await Promise.all([
    credential('DISCORD_HOST_CHANNELS', business),
    credential('TELEGRAM_HOST_CHATS', business),
  ]);
  return { discord: idList(channels), telegram: idList(chats) };
}

function length(text) {
  return [...text].length;
}

function checkText(network, text) {
  if (typeof text !== 'string' || text.trim() === '') throw new OperationError(`A ${network} message needs text`);
  const limit = LIMITS[network];
  if (limit && length(text) > limit) {
    throw new OperationError(`A ${network} message takes at most ${limit} characters; this one has ${length(text)}`);
  }
}

function serviceWords(json, text, ...keys) {
  for (const k of keys) {
    if (json && typeof json[k] === 'string' && json[k] !== '') return json[k];
  }
  return clip(text) || 'no message';
}

async function sendX(text, business) {
  checkText('x', text);
  const base = serviceBase('DRAVIK_X_API_HOST', 'Posting to x');
  const [consumerKey, consumerSecret, token, tokenSecret] = await Promise.all(X_KEYS.map((k) => credential(k, business)));
  const missing = X_KEYS.filter((k, i) => ![consumerKey, consumerSecret, token, tokenSecret][i]);
  if (missing.length) throw new OperationError(missingCredentialText('Posting to x', missing));
  const url = `${base}/2/tweets`;
  const authorization = oauth1.authorization({ method: 'POST', url, consumerKey, consumerSecret, token, tokenSecret });
  const r = await requestJson('Posting to x', url, { method: 'POST', headers: { authorization }, body: { text } });
  const id = r.json && r.json.data && r.json.data.id;
  if (!r.ok || typeof id !== 'string' || id === '') {
    throw new OperationError(`x refused the post (HTTP ${r.status}): ${serviceWords(r.json, r.text, 'detail', 'title')}`);
  }
  return { remoteId: id };
}

async function sendDiscord(channel, text, business) {
  checkText('discord', text);
  const base = serviceBase('DRAVIK_DISCORD_API_HOST', 'Posting to discord');
  const token = await credential('DISCORD_BOT_TOKEN', business);
  if (!token) throw new OperationError(missingCredentialText('Posting to discord', ['DISCORD_BOT_TOKEN']));
  if (!/^[A-Za-z0-9_-]{1,64}$/.test(channel)) throw new OperationError(`The discord channel id is not valid: ${clip(channel, 80)}`);
  const r = await requestJson('Posting to discord', `${base}/api/v10/channels/${channel}/messages`, {
    method: 'POST',
    headers: { authorization: `Bot ${token}` },
    body: { content: text },
  });
  const id = r.json && r.json.id;
  if (!r.ok || typeof id !== 'string' || id === '') {
    throw new OperationError(`discord refused the message to channel ${channel} (HTTP ${r.status}): ${serviceWords(r.json, r.text, 'message')}`);
  }
  return { remoteId: id };
}

async function sendTelegram(chat, text, business) {
  checkText('telegram', text);
  const base = serviceBase('DRAVIK_TELEGRAM_API_URL', 'Posting to telegram');
  const token = await credential('TELEGRAM_BOT_TOKEN', business);
  if (!token) throw new OperationError(missingCredentialText('Posting to telegram', ['TELEGRAM_BOT_TOKEN']));
  // It becomes part of the request's path.
  if (!/^[A-Za-z0-9_:-]{1,256}$/.test(token)) {
    throw new OperationError(`The bot token stored in ${where('Telegram')} is not a bot token`);
  }
  const r = await requestJson('Posting to telegram', `${base}/bot${token}/sendMessage`, {
    method: 'POST',
    body: { chat_id: chat, text },
  });
  const id = r.json && r.json.ok === true && r.json.result && r.json.result.message_id;
  if (!r.ok || id === undefined || id === null || id === false) {
    throw new OperationError(`telegram refused the message to chat ${chat} (HTTP ${r.status}): ${serviceWords(r.json, r.text, 'description')}`);
  }
  return { remoteId: String(id) };
}

// One text to one network; `target` is the channel or chat, '' for the
// business's first configured one (x has none).
async function publish(network, text, target, business) {
  if (network === 'x') return { target: '', ...(await sendX(text, business)) };
  if (network !== 'discord' && network !== 'telegram') {
    throw new OperationError(`Sending to ${network} is not supported; only x, discord and telegram posts can be sent`);
  }
  let to = typeof target === 'string' ? target.trim() : String(target ?? '').trim();
  if (to === '') {
    const targets = await configuredTargets(business);
    to = targets[network][0] || '';
    if (to === '') {
      const [what, section] = network === 'discord' ? ['channel', 'Discord'] : ['chat', 'Telegram'];
      throw new OperationError(`The post names no ${what} and the business has none stored in ${where(section)}`);
    }
  }
  const sent = network === 'discord' ? await sendDiscord(to, text, business) : await sendTelegram(to, text, business);
  return { target: to, ...sent };
}

module.exports = { SENDABLE, LIMITS, X_KEYS, socialBusiness, credential, idList, configuredTargets, checkText, publish, length };

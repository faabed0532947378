'use strict';
// The outside services a person sets up in Settings → Connected services:
// which section holds a credential, what it is called there, and which
// config.json member holds a service's address. Sentences point a person to
// that place by these names; the page shows the same sections.
const PLACE = 'Settings → Connected services';

const SECTIONS = {
  'Invoice e-mail': { setting: 'smtpUrl', keys: { SMTP_PASSWORD: 'mail server password' } },
  Checkout: { setting: 'paymentsBaseUrl', keys: { PAYMENTS_API_KEY: 'API key' } },
  'Bank link': { setting: 'bankLinkBaseUrl', keys: { PLAID_CLIENT_ID: 'client id', PLAID_SECRET: 'secret' } },
  'Exchange trading': { setting: 'exchangeBaseUrl', keys: {} },
  'E-mail marketing': { setting: 'emailMarketingBaseUrl', env: 'DRAVIK_BREVO_API_URL', keys: { BREVO_API_KEY: 'API key' } },
  X: {
    setting: 'xApiBaseUrl',
    env: 'DRAVIK_X_API_HOST',
    keys: {
      TWITTER_API_KEY: 'API key',
      TWITTER_API_SECRET: 'API secret',
      TWITTER_ACCESS_TOKEN: 'access token',
      TWITTER_ACCESS_SECRET: 'access token secret',
      TWITTER_BEARER_TOKEN: 'bearer token',
      TWITTER_USERNAME: 'account handle',
    },
  },
  Discord: {
    setting: 'discordApiBaseUrl',
    env: 'DRAVIK_DISCORD_API_HOST',
    keys: { DISCORD_BOT_TOKEN: 'bot token', DISCORD_GUILD_ID: 'server id', DISCORD_HOST_CHANNELS: 'channel ids' },
  },
  Telegram: {
    setting: 'telegramApiBaseUrl',
    env: 'DRAVIK_TELEGRAM_API_URL',
    keys: { TELEGRAM_BOT_TOKEN: 'bot token', TELEGRAM_HOST_CHATS: 'chat ids' },
  },
  HeyGen: { setting: 'heygenApiBaseUrl', env: 'DRAVIK_HEYGEN_API_URL', keys: { HEYGEN_API_KEY: 'API key' } },
  Runway: { setting: 'runwayApiBaseUrl', env: 'DRAVIK_RUNWAY_API_URL', keys: { RUNWAY_API_KEY: 'API key' } },
  'ElevenLabs voices': { keys: { ELEVENLABS_API_KEY: 'API key' } },
  'Azure voices': { keys: { AZURE_SPEECH_KEY: 'key', AZURE_SPEECH_REGION: 'region' } },
};

const where = (section) => `${PLACE} → ${section}`;

// The section that holds `key`, with the key's name there; null for a key no
// section knows (a skill's own credential).
function keyPlace(key) {
  for (const [section, s] of Object.entries(SECTIONS)) {
    if (Object.hasOwn(s.keys, key)) return { section, label: s.keys[key] };
  }
  return null;
}

// The section whose address sits in the config.json member or the
// environment variable `name`.
function addressPlace(name) {
  for (const [section, s] of Object.entries(SECTIONS)) {
    if (s.setting === name || s.env === name) return { section, setting: s.setting, env: s.env };
  }
  return null;
}

// "a, b and c"
function joined(words) {
  return words.length === 1 ? words[0] : `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}

module.exports = { PLACE, SECTIONS, where, keyPlace, addressPlace, joined };

// Settings → Connected services: one section per outside service the program
// reaches. A section holds the service's address where that is a setting and
// its keys by plain names; keys are write-only (the page learns only that one
// is stored) and go to the credential store under the names the services
// read. The same section, cut to the keys a connection lacks, is offered
// wherever a connection says what is missing.
import { el } from '../dom.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { showFailure, placeLink } from '../ui/places.js';
import { keyVerdict } from '../ui/video-research.js';
import { findView } from './registry.js';

// `name` is what the program's sentences call the section
// ("Settings → Connected services → E-mail marketing"). An address is kept
// with the backend's settings under `address.setting`; `secret: false` marks
// a value that is no secret but is stored with the keys all the same.
export const SERVICES = [
  {
    id: 'email-marketing', name: 'E-mail marketing', usedIn: 'marketing-production',
    address: { setting: 'emailMarketingBaseUrl', label: 'Service address (its v3 API)', placeholder: 'https://api.mail-service.example/v3' },
    keys: [{ name: 'BREVO_API_KEY', label: 'API key' }],
    // Reading the program's contact list needs the address and the key.
    test: { command: 'crm_brevo_list_status', args: { listName: 'Quorvel Users' }, say: (r) => (r.exists ? `Connected: the list “${r.listName}” has ${r.size} subscribers.` : `Connected: there is no list “${r.listName}” yet.`) },
  },
  {
    id: 'invoice-email', name: 'Invoice e-mail', usedIn: 'accounting',
    address: { setting: 'smtpUrl', label: 'Mail server (smtps:// or smtp://, with the user name)', placeholder: 'smtps://billing@mail.example.com', schemes: ['smtps', 'smtp'] },
    keys: [{ name: 'SMTP_PASSWORD', label: 'Mail server password' }],
  },
  {
    id: 'checkout', name: 'Checkout', usedIn: 'accounting',
    address: { setting: 'paymentsBaseUrl', label: 'Payment service address', placeholder: 'https://payments.example.com/v1' },
    keys: [{ name: 'PAYMENTS_API_KEY', label: 'API key' }],
  },
  {
    id: 'bank-link', name: 'Bank link', usedIn: 'accounting',
    address: { setting: 'bankLinkBaseUrl', label: 'Bank link provider address', placeholder: 'https://bank-link.example.com' },
    keys: [{ name: 'PLAID_CLIENT_ID', label: 'Client id' }, { name: 'PLAID_SECRET', label: 'Secret' }],
  },
  {
    id: 'exchange', name: 'Exchange trading', usedIn: 'accounting',
    address: { setting: 'exchangeBaseUrl', label: 'Exchange address', placeholder: 'https://exchange.example.com' },
    keys: [], note: "Each wallet's trade key is kept with the wallet in Accounting → Trading.",
  },
  {
    id: 'x', name: 'X', business: true, usedIn: 'social-hub',
    address: { setting: 'xApiBaseUrl', label: 'API address', placeholder: 'https://api.x.example' },
    keys: [
      { name: 'TWITTER_API_KEY', label: 'API key' }, { name: 'TWITTER_API_SECRET', label: 'API secret' },
      { name: 'TWITTER_ACCESS_TOKEN', label: 'Access token' }, { name: 'TWITTER_ACCESS_SECRET', label: 'Access token secret' },
      { name: 'TWITTER_BEARER_TOKEN', label: 'Bearer token (for follower counts)' },
      { name: 'TWITTER_USERNAME', label: 'Account handle', secret: false },
    ],
  },
  {
    id: 'discord', name: 'Discord', business: true, usedIn: 'community-manager',
    address: { setting: 'discordApiBaseUrl', label: 'API address', placeholder: 'https://discord.example' },
    keys: [
      { name: 'DISCORD_BOT_TOKEN', label: 'Bot token' }, { name: 'DISCORD_GUILD_ID', label: 'Server id', secret: false },
      { name: 'DISCORD_HOST_CHANNELS', label: 'Channel ids (separated by commas)', secret: false },
    ],
    test: { command: 'discord_list_channels', args: {}, say: (r) => `Connected: ${(Array.isArray(r) ? r : []).length} channels.` },
  },
  {
    id: 'telegram', name: 'Telegram', business: true, usedIn: 'community-manager',
    address: { setting: 'telegramApiBaseUrl', label: 'Bot API address', placeholder: 'https://bot-api.example' },
    keys: [{ name: 'TELEGRAM_BOT_TOKEN', label: 'Bot token' }, { name: 'TELEGRAM_HOST_CHATS', label: 'Chat ids (separated by commas)', secret: false }],
  },
  ...[['linkedin', 'LinkedIn', 'LINKEDIN_ACCESS_TOKEN'], ['facebook', 'Facebook', 'FACEBOOK_PAGE_ACCESS_TOKEN'], ['instagram', 'Instagram', 'INSTAGRAM_ACCESS_TOKEN'],
    ['youtube', 'YouTube', 'YOUTUBE_ACCESS_TOKEN'], ['tiktok', 'TikTok', 'TIKTOK_ACCESS_TOKEN']].map(([id, name, key]) => ({
    id, name, business: true, usedIn: 'social-hub', keys: [{ name: key, label: 'Access token' }],
    note: 'Posts for it are kept in the posting queue; this version does not send them.',
  })),
  {
    id: 'heygen', name: 'HeyGen', usedIn: 'talking-heads',
    address: { setting: 'heygenApiBaseUrl', label: 'API address', placeholder: 'https://api.video-avatars.example' },
    keys: [{ name: 'HEYGEN_API_KEY', label: 'API key' }],
    test: { command: 'heygen_test', args: {}, say: keyVerdict, verdict: true },
  },
  {
    id: 'runway', name: 'Runway', usedIn: 'cinematic-clips',
    address: { setting: 'runwayApiBaseUrl', label: 'API address', placeholder: 'https://api.video-clips.example' },
    keys: [{ name: 'RUNWAY_API_KEY', label: 'API key' }],
    test: { command: 'runway_test', args: {}, say: keyVerdict, verdict: true },
  },
  { id: 'elevenlabs', name: 'ElevenLabs voices', keys: [{ name: 'ELEVENLABS_API_KEY', label: 'API key' }] },
  { id: 'azure', name: 'Azure voices', keys: [{ name: 'AZURE_SPEECH_KEY', label: 'Key' }, { name: 'AZURE_SPEECH_REGION', label: 'Region', secret: false }] },
];

// The address as typed, refused with a sentence when the service could not
// be reached at it ('' clears it). Web services take http(s) addresses.
export function addressValue(address, typed) {
  const text = String(typed ?? '').trim();
  if (text === '') return '';
  const schemes = address.schemes || ['https', 'http'];
  let url = null;
  try { url = new URL(text); } catch (e) { url = null; }
  if (!url || !schemes.includes(url.protocol.replace(/:$/, '')) || !url.hostname) {
    throw `"${address.label.replace(/\s*\(.*\)$/, '')}" must be an address starting with ${schemes.map((x) => `${x}://`).join(' or ')}, such as ${address.placeholder}.`;
  }
  return text;
}

// The section of a service by its id or its name in a sentence.
export function serviceOf(idOrName) {
  const v = String(idOrName || '').trim().toLowerCase();
  return SERVICES.find((s) => s.id === v || s.name.toLowerCase() === v) || null;
}

// The section that holds the stored key `name`, with the key's entry.
export function keyOf(name) {
  for (const s of SERVICES) {
    const key = s.keys.find((k) => k.name === name);
    if (key) return { service: s, key };
  }
  return null;
}

// {name: true|false}: which of the keys are stored (the core answers a mask,
// never the value).
export async function storedKeys(invoke, keys) {
  const out = {};
  await Promise.all(keys.map(async (k) => { out[k.name] = Boolean(await invoke('get_skill_cred', { key: k.name })); }));
  return out;
}

// Stores every key typed in `values` ({name: text}); empty fields are left as
// they are. Answers the names stored.
export async function storeKeys(invoke, values) {
  const done = [];
  for (const [key, value] of Object.entries(values)) {
    if (String(value).trim() === '') continue;
    await invoke('save_skill_cred', { key, value });
    done.push(key);
  }
  return done;
}

let counter = 0;

// One service's form: its address and its keys, or only the keys in `only`
// (names). `onStored` runs after keys are stored.
export function serviceForm(ctx, service, { only = null, onStored = () => {} } = {}) {
  const { invoke } = ctx;
  const prefix = `svc-${service.id}${only ? `-${++counter}` : ''}`;
  const keys = only ? service.keys.filter((k) => only.includes(k.name)) : service.keys;
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: `${prefix}-outcome` });
  const parts = [];

  let address = null;
  if (service.address && !only) {
    address = el('input', { id: `${prefix}-address`, type: 'url', spellcheck: 'false', autocomplete: 'off', placeholder: service.address.placeholder || '' });
    parts.push(el('label', { for: address.id }, service.address.label, address));
    invoke('settings_kv_get', { key: service.address.setting }).then((v) => { address.value = v || ''; }, () => {});
  }

  const inputs = keys.map((k) => {
    const input = el('input', { id: `${prefix}-${k.name.toLowerCase()}`, type: k.secret === false ? 'text' : 'password', spellcheck: 'false', autocomplete: 'off', 'data-key': k.name });
    const state = el('span', { class: 'hint key-state', id: `${input.id}-state`, 'aria-live': 'polite' });
    parts.push(el('label', { for: input.id }, k.label, ' ', state, input));
    return { k, input, state };
  });

  async function loadStates() {
    try {
      const stored = await storedKeys(invoke, keys);
      for (const { k, state } of inputs) state.textContent = stored[k.name] ? '(stored)' : '(not stored)';
      return stored;
    } catch (e) {
      showFailure(outcome, e);
      return {};
    }
  }

  const save = actionButton({
    label: only ? 'Store' : 'Save', id: `${prefix}-save`,
    run: async () => {
      if (address) {
        const typed = addressValue(service.address, address.value);
        const before = (await invoke('settings_kv_get', { key: service.address.setting })) || '';
        if (typed !== before.trim()) await invoke('settings_kv_set', { key: service.address.setting, value: typed });
      }
      const values = {};
      for (const { k, input } of inputs) values[k.name] = input.value;
      return storeKeys(invoke, values);
    },
    onDone: async (stored) => {
      // Write-only: what was typed leaves the page once it is stored.
      for (const { input } of inputs) input.value = '';
      outcome.className = 'hint';
      outcome.textContent = stored.length || address ? 'Saved.' : 'Nothing typed to store.';
      await loadStates();
      await onStored(stored);
    },
  });

  const buttons = [save.element];
  let verdict = null;
  if (service.test && !only) {
    verdict = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: `${prefix}-test-verdict` });
    const test = actionButton({
      label: 'Test', id: `${prefix}-test`, small: true,
      run: () => invoke(service.test.command, service.test.args),
      onDone: (r) => {
        verdict.className = `hint ${service.test.verdict && !r.ok ? 'bad' : 'good'}`;
        verdict.textContent = service.test.say(r);
      },
    });
    buttons.push(test.element);
  }
  if (!only && keys.length) {
    const forget = actionButton({
      label: 'Remove keys', id: `${prefix}-remove`, small: true,
      run: async () => {
        if (!(await confirmAction({ title: `Remove the keys of ${service.name}?`, message: 'It stops working here until they are stored again.', confirmLabel: 'Remove' }))) return false;
        for (const { k } of inputs) await invoke('delete_skill_cred', { key: k.name });
        return true;
      },
      onDone: (done) => { if (done) { outcome.textContent = 'Removed.'; loadStates(); } },
    });
    buttons.push(forget.element);
  }
  loadStates();
  const element = el('div', { class: 'service-form', id: prefix }, ...parts, el('div', { class: 'row wrap' }, ...buttons), ...(verdict ? [verdict] : []), outcome);
  return { element, loadStates, outcome };
}

// The whole tab: a section per service, the one the address names open.
export function buildServices(panel, ctx) {
  const wanted = serviceOf(ctx.params.service);
  const sections = SERVICES.map((s) => {
    let form = null;
    const body = el('div', { class: 'service-body' });
    const details = el('details', { class: 'card service', id: `service-${s.id}`, 'data-service': s.id },
      el('summary', {}, el('strong', {}, s.name), s.business ? el('span', { class: 'hint' }, ' · for the active business') : null),
      body);
    const fill = () => {
      if (form) return;
      form = serviceForm(ctx, s);
      body.append(...[
        s.note ? el('p', { class: 'hint' }, s.note) : null,
        form.element,
        s.usedIn ? el('p', {}, 'Used in ', placeLink(s.usedIn, {}, findView(s.usedIn).title), '.') : null].filter(Boolean));
    };
    details.addEventListener('toggle', () => { if (details.hasAttribute('open')) fill(); });
    if (wanted === s) { details.setAttribute('open', ''); fill(); }
    return details;
  });
  panel.append(
    el('p', { class: 'hint' }, 'Each outside service the program reaches is set up here. Keys are stored in the system keyring; this page shows only whether one is stored.'),
    ...sections);
  if (wanted) queueMicrotask(() => { const n = panel.querySelector(`#service-${wanted.id}`); if (n && n.scrollIntoView) n.scrollIntoView({ block: 'start' }); });
}

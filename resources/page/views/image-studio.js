// Image studio: which image provider draws, the model used with OpenAI, and
// each provider's key. Keys are write-only here: the page learns only that
// one is stored, and a key field is always empty.
import { el } from '../dom.js';
import { storedConfig } from '../ui/config.js';

export const PROVIDERS = [
  { value: 'pollinations', label: 'Pollinations', key: 'imagegenPollinationsKey' },
  { value: 'openai', label: 'OpenAI', key: 'imagegenOpenaiKey' },
  { value: 'google', label: 'Google', key: 'imagegenGoogleKey' },
  { value: 'nvidia', label: 'NVIDIA', key: 'imagegenNvidiaKey' },
  { value: 'xai', label: 'xAI', key: 'imagegenXaiKey' },
];

// Secrets of the record that this view never sends back: empty leaves the
// stored one as it is (imagegenHfKey is not among them, as empty removes it).
const KEPT_EMPTY = ['apiKey', 'cdpApiKeyName', 'cdpApiKeyPrivateKey', ...PROVIDERS.map((p) => p.key)];

// The settings answer reduced to what the page may keep: the provider, the
// model and, per key, whether one is stored.
export function readSettings(answer = {}) {
  const stored = {};
  for (const p of PROVIDERS) stored[p.key] = typeof answer[p.key] === 'string' && answer[p.key] !== '';
  return { provider: answer.imagegenProvider || '', model: answer.imagegenOpenaiModel || '', stored };
}

// The record save_config gets: the stored one with the choices made here,
// new keys where typed, and no other secret.
export function recordToSave(config, { provider, model, keys }) {
  const record = { ...config, imagegenProvider: provider, imagegenOpenaiModel: model };
  for (const k of KEPT_EMPTY) record[k] = '';
  for (const [k, v] of Object.entries(keys)) if (v !== '') record[k] = v;
  return record;
}

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const provider = el('select', { id: 'is-provider' }, el('option', { value: '' }, 'None chosen'), PROVIDERS.map((p) => el('option', { value: p.value }, p.label)));
  const model = el('input', { id: 'is-model', type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: 'the provider default' });
  const inputs = new Map();
  const states = new Map();
  const keyRows = PROVIDERS.map((p) => {
    const input = el('input', { id: `is-key-${p.value}`, type: 'password', autocomplete: 'new-password', spellcheck: 'false' });
    const state = el('span', { class: 'hint', id: `is-key-${p.value}-state`, 'aria-live': 'polite' });
    inputs.set(p.key, input);
    states.set(p.key, state);
    return el('label', { for: input.id }, el('span', {}, `${p.label} key `, state), input);
  });
  const save = el('button', { type: 'submit', id: 'is-save' }, 'Save image settings');
  const outcome = el('p', { id: 'is-outcome', class: 'hint', role: 'status', 'aria-live': 'polite' });
  const form = el('form', { id: 'is-form', class: 'record-form', novalidate: true },
    el('label', { for: 'is-provider' }, 'Image provider', provider),
    el('label', { for: 'is-model' }, 'OpenAI image model', model),
    el('h3', {}, 'Keys'), el('p', { class: 'hint' }, 'A key typed here replaces the stored one; an empty field keeps it.'),
    keyRows, el('div', { class: 'row' }, save), outcome);

  async function load() {
    const s = readSettings(await invoke('get_image_provider_settings', {}));
    if (s.provider && ![...provider.options].some((o) => o.value === s.provider)) provider.append(el('option', { value: s.provider }, s.provider));
    provider.value = s.provider;
    model.value = s.model;
    for (const p of PROVIDERS) {
      inputs.get(p.key).value = '';
      states.get(p.key).textContent = s.stored[p.key] ? '(stored)' : '(none stored)';
    }
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (save.disabled) return;
    save.disabled = true;
    outcome.className = 'hint';
    outcome.textContent = 'Saving…';
    try {
      const config = await storedConfig(invoke);
      const keys = Object.fromEntries([...inputs].map(([k, input]) => [k, input.value]));
      const answer = await invoke('save_config', { config: recordToSave(config, { provider: provider.value, model: model.value.trim(), keys }) });
      outcome.textContent = typeof answer === 'string' ? answer : 'Saved.';
      await load();
    } catch (err) {
      outcome.className = 'hint bad';
      outcome.textContent = ctx.errorText(err);
    } finally {
      save.disabled = false;
    }
  });

  root.replaceChildren(el('div', { class: 'marketing narrow' }, form));
  try { await load(); } catch (e) { outcome.className = 'hint bad'; outcome.textContent = ctx.errorText(e); }
}

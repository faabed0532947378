// The settings form: which provider and model answer, the provider's API key,
// and the assistant's name and personality. A key goes to the credential
// store and never comes back to the page: the form only learns whether one
// is stored (the core's `providerKeys` list).
import { connected as linked, invoke as coreInvoke, errorText } from './core.js';
import { el } from './dom.js';
import { storedConfig as storedRecord } from './ui/config.js';

// The providers the agent can talk to; `local` needs no key.
export const PROVIDERS = [
  { name: 'ollama', label: 'Local model server (127.0.0.1:11434)', local: true },
  { name: 'anthropic', label: 'Anthropic' },
  { name: 'openai', label: 'OpenAI' },
  { name: 'google', label: 'Google Gemini' },
  { name: 'deepseek', label: 'DeepSeek' },
  { name: 'mistral', label: 'Mistral' },
  { name: 'xai', label: 'xAI' },
  { name: 'groq', label: 'Groq' },
  { name: 'perplexity', label: 'Perplexity' },
  { name: 'together', label: 'Together' },
  { name: 'openrouter', label: 'OpenRouter' },
  { name: 'kimi', label: 'Moonshot' },
  { name: 'nvidia', label: 'NVIDIA' },
  { name: 'huggingface', label: 'Hugging Face' },
  { name: 'qwen', label: 'Qwen' },
  { name: 'github-models', label: 'GitHub Models' },
];

// A provider as Settings shows it: its label, else the name set by hand.
export function providerLabel(name) {
  const known = PROVIDERS.find((p) => p.name === name);
  return known ? known.label : name;
}

// `invoke`: the view's own call to the core (the core's link when not given).
export function mountSettings(root, { invoke = coreInvoke } = {}) {
  const connected = invoke !== coreInvoke || linked;
  const provider = el('select', { id: 'settings-provider' });
  const model = el('input', { id: 'settings-model', type: 'text', spellcheck: 'false', autocomplete: 'off', placeholder: 'Model name, as the provider lists it' });
  const name = el('input', { id: 'settings-ai-name', type: 'text', spellcheck: 'false', autocomplete: 'off' });
  const personality = el('textarea', { id: 'settings-ai-personality', rows: 4 });
  const save = el('button', { id: 'settings-save', type: 'submit' }, 'Save settings');
  const saved = el('div', { id: 'settings-outcome', class: 'outcome', role: 'status', 'aria-live': 'polite' });

  const keyState = el('div', { id: 'settings-key-state', class: 'hint', 'aria-live': 'polite' });
  const key = el('input', { id: 'settings-key', type: 'password', autocomplete: 'off', spellcheck: 'false' });
  const storeKey = el('button', { id: 'settings-key-store', type: 'submit' }, 'Store key');
  const removeKey = el('button', { id: 'settings-key-remove', type: 'button', class: 'small' }, 'Remove key');
  const keyOutcome = el('div', { id: 'settings-key-outcome', class: 'outcome', role: 'status', 'aria-live': 'polite' });
  const keyRow = el('div', { class: 'key-fields' },
    el('label', {}, 'API key', key),
    el('div', { class: 'row' }, storeKey, removeKey));

  const form = el('form', { id: 'settings-form', class: 'settings-form', novalidate: true },
    el('label', {}, 'Language-model provider', provider),
    el('label', {}, 'Model', model),
    el('label', {}, 'Assistant name', name),
    el('label', {}, 'Personality', personality),
    el('div', { class: 'row' }, save), saved);
  const keyForm = el('form', { id: 'settings-key-form', class: 'settings-form', novalidate: true },
    el('h3', { id: 'settings-key-title' }, 'Provider key'),
    keyState, keyRow, keyOutcome);

  root.replaceChildren(form, keyForm);

  // Providers with a stored key, and with stored OAuth credentials.
  let withKey = new Set();
  let signedIn = new Set();
  let busy = false;
  // Whether the stored settings could be read (or do not exist yet).
  let readable = false;

  function show(target, ok, text) {
    target.className = `outcome ${ok ? 'good' : 'bad'}`;
    target.textContent = text;
  }

  // Fields stay enabled while a call runs (disabling the focused one would
  // throw keyboard focus away); a second submit is ignored until the first has its answer.
  function setBusy(value) {
    busy = value;
    for (const f of [form, keyForm]) f.setAttribute('aria-busy', String(value));
    save.disabled = !readable;
    renderKey();
  }

  function renderProviders(chosen) {
    const names = PROVIDERS.map((p) => p.name);
    // A provider set by hand still shows, so saving does not change it.
    if (chosen && !names.includes(chosen)) names.push(chosen);
    provider.replaceChildren(...names.map((n) => {
      const marks = [withKey.has(n) ? 'key stored' : '', signedIn.has(n) ? 'signed in' : ''].filter(Boolean);
      return el('option', { value: n, selected: n === chosen }, marks.length ? `${providerLabel(n)} (${marks.join(', ')})` : providerLabel(n));
    }));
  }

  function renderKey() {
    const chosen = provider.value;
    const local = PROVIDERS.some((p) => p.name === chosen && p.local);
    keyRow.hidden = local;
    if (local) {
      keyState.textContent = 'The local model server needs no key.';
    } else {
      keyState.textContent = withKey.has(chosen)
        ? `A key is stored for ${providerLabel(chosen)}.`
        : `No key is stored for ${providerLabel(chosen)}.`;
    }
    storeKey.textContent = withKey.has(chosen) ? 'Replace key' : 'Store key';
    storeKey.disabled = !chosen;
    removeKey.disabled = !withKey.has(chosen);
  }

  async function loadLists() {
    withKey = new Set(await invoke('list_provider_keys', {}));
    try {
      signedIn = new Set(await invoke('list_oauth_providers', {}));
    } catch (e) {
      // Without the sign-in commands the list is just not marked.
      signedIn = new Set();
    }
  }

  // The form changes its four fields in the latest stored record.
  const storedConfig = () => storedRecord(invoke);

  async function load() {
    setBusy(true);
    try {
      const config = await storedConfig();
      readable = true;
      await loadLists();
      renderProviders(config.llmProvider || 'anthropic');
      model.value = config.llmModel || '';
      name.value = config.aiName || '';
      personality.value = config.aiPersonality || '';
      saved.textContent = '';
    } catch (e) {
      readable = false;
      renderProviders(provider.value);
      show(saved, false, `Settings could not be read: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (busy || !readable) return;
    setBusy(true);
    try {
      const config = await storedConfig();
      config.llmProvider = provider.value;
      config.llmModel = model.value.trim();
      config.aiName = name.value.trim();
      config.aiPersonality = personality.value;
      const answer = await invoke('save_config', { config });
      show(saved, true, typeof answer === 'string' ? answer : 'Settings saved');
      window.dispatchEvent(new CustomEvent('qv-settings-saved', {
        detail: { provider: config.llmProvider, model: config.llmModel },
      }));
    } catch (err) {
      show(saved, false, errorText(err));
    } finally {
      setBusy(false);
    }
  });

  keyForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const chosen = provider.value;
    const text = key.value.trim();
    if (busy || !chosen || keyRow.hidden) return;
    if (!text) {
      show(keyOutcome, false, 'Type the key first');
      key.focus();
      return;
    }
    setBusy(true);
    try {
      const answer = await invoke('save_provider_key', { provider: chosen, key: text });
      key.value = '';
      show(keyOutcome, true, typeof answer === 'string' ? answer : `The key for ${providerLabel(chosen)} is stored`);
    } catch (err) {
      show(keyOutcome, false, errorText(err));
    } finally {
      await refreshLists();
      setBusy(false);
    }
  });

  removeKey.addEventListener('click', async () => {
    const chosen = provider.value;
    if (busy || !withKey.has(chosen)) return;
    setBusy(true);
    try {
      const answer = await invoke('delete_provider_key', { provider: chosen });
      show(keyOutcome, true, typeof answer === 'string' ? answer : `The key for ${providerLabel(chosen)} is removed`);
    } catch (err) {
      show(keyOutcome, false, errorText(err));
    } finally {
      await refreshLists();
      setBusy(false);
      if (document.activeElement === document.body || removeKey.disabled) key.focus();
    }
  });

  // After a key change the marks follow what the core now says.
  async function refreshLists() {
    const chosen = provider.value;
    try {
      await loadLists();
    } catch (err) {
      show(keyOutcome, false, errorText(err));
    }
    renderProviders(chosen);
  }

  provider.addEventListener('change', () => {
    keyOutcome.textContent = '';
    key.value = '';
    renderKey();
  });

  renderProviders('');
  setBusy(false);
  if (connected) load();
  // Opened again, the form reads the record anew: another tab may have
  // changed a member it shows, and a save writes back what it shows.
  return { load: () => (connected ? load() : undefined) };
}

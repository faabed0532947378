// The security vault: which keys are stored (names, never values), the
// sign-ins (OAuth), the PIN, the bridge and its token, and the tunnel.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { PROVIDERS } from '../settings.js';
import { errorText } from '../error-text.js';

const labelOf = (name) => (PROVIDERS.find((p) => p.name === name) || { label: name }).label;

// Puts the text that `read` answers on the clipboard. The clipboard takes a
// write only while the click that asked for it is being handled, and the
// core answers later: the write starts at once with the text to follow.
export async function copyText(read, nav = globalThis.navigator, Item = globalThis.ClipboardItem) {
  const clipboard = nav && nav.clipboard;
  if (!clipboard) throw 'The clipboard is not available in this window';
  const text = Promise.resolve().then(read).then((t) => String(t));
  if (typeof Item === 'function' && typeof clipboard.write === 'function') {
    const blob = text.then((t) => new Blob([t], { type: 'text/plain' }));
    const wrote = clipboard.write([new Item({ 'text/plain': blob })]);
    wrote.catch(() => {});
    // A failure of the core is the sentence to show, not the clipboard's.
    await text;
    await wrote;
    return;
  }
  await clipboard.writeText(await text);
}

// Sign-ins to providers belong to a verified Team account; the core's
// refusal keeps its words, and the page says what that means here.
const SIGN_IN_REQUIRED = '403: Sign in with the verified Team account for this saved connection';
export function signInFailure(error) {
  if (error !== SIGN_IN_REQUIRED) return error;
  return `${error}. No verified Team account is signed in on this computer, and sign-ins to providers are kept for one.`;
}

// The core names its command for fetching the tunnel program; the page
// offers that step as a button instead.
export const TUNNEL_PROGRAM_MISSING = 'The tunnel program is not on this computer yet: download it with the button below, then start the tunnel again.';
export function isTunnelProgramMissing(error) {
  return /not found — use tunnel_download first/.test(errorText(error));
}

// How long a started bridge is given before the page looks again.
export const timing = { bridgeSettleMs: 1500 };
export function bridgeEnded(port) {
  return `The bridge stopped right after starting. Most often another program already uses ${port ? `port ${port}` : 'its port'}: close it (or another copy of this program), then start the bridge again.`;
}

function card(title, ...children) {
  return el('section', { class: 'card' }, el('h3', {}, title), ...children);
}

function status(id) {
  return el('p', { id, role: 'status', 'aria-live': 'polite' });
}

export function mount(root, ctx) {
  const settingsLink = (tab, text) => el('a', { href: ctx.address('core-settings', { tab }), 'data-view-link': 'core-settings' }, text);

  // Keys: provider keys and skill credentials, by name only.
  const removeKey = (what, run) => actionButton({
    label: 'Remove', small: true,
    run: async () => {
      if (!(await confirmAction({ title: `Remove the key of ${what}?`, message: 'It will be deleted from the credential store.', confirmLabel: 'Remove' }))) return false;
      return run();
    },
    onDone: () => Promise.all([providerKeys.reload(), skillKeys.reload()]),
  });
  const providerKeys = pagedList({
    id: 'vault-provider-keys', label: 'Provider keys', empty: 'No provider key is stored.',
    load: () => ctx.invoke('list_provider_keys', {}),
    render: (name) => el('li', { 'data-key': name }, el('strong', {}, labelOf(name)), el('span', { class: 'hint' }, ' key stored '),
      removeKey(labelOf(name), () => ctx.invoke('delete_provider_key', { provider: name })).element),
  });
  const skillKeys = pagedList({
    id: 'vault-skill-keys', label: 'Skill credentials', empty: 'No skill credential is stored.',
    load: () => ctx.invoke('list_skill_cred_keys', {}),
    render: (name) => el('li', { 'data-key': name }, el('code', {}, name), ' ',
      removeKey(name, () => ctx.invoke('delete_skill_cred', { key: name })).element),
  });

  // Sign-ins.
  const oauth = pagedList({
    id: 'vault-oauth', label: 'Sign-ins', empty: 'No sign-in is stored.',
    load: () => ctx.invoke('list_oauth_providers', {}),
    render: (name) => el('li', { 'data-provider': name }, el('strong', {}, labelOf(name)), ' ',
      actionButton({
        label: 'Sign out', small: true,
        run: async () => {
          if (!(await confirmAction({ title: `Sign out of ${labelOf(name)}?`, confirmLabel: 'Sign out' }))) return false;
          return ctx.invoke('delete_oauth_provider', { provider: name });
        },
        onDone: () => oauth.reload(),
      }).element),
  });
  const connectWith = el('select', { id: 'vault-oauth-provider', 'aria-label': 'Provider to sign in to' },
    PROVIDERS.filter((p) => !p.local).map((p) => el('option', { value: p.name }, p.label)));
  const connect = actionButton({
    label: 'Sign in…', id: 'vault-oauth-connect', small: true,
    run: () => ctx.invoke('oauth_connect_provider', { provider: connectWith.value }).catch((e) => { throw signInFailure(e); }),
    onDone: () => oauth.reload(),
  });

  // PIN.
  const pin = status('vault-pin');
  ctx.invoke('has_pin', {}).then((has) => { pin.textContent = has ? 'A PIN is set.' : 'No PIN is set.'; },
    (e) => { pin.textContent = ctx.errorText(e); });

  // Bridge.
  const bridge = status('vault-bridge');
  const bridgeOutcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: 'vault-bridge-outcome' });
  async function loadBridge() {
    try {
      const b = await ctx.invoke('bridge_status', {});
      bridge.textContent = b.running ? `Running on port ${b.port}, ${b.connectedClients} connected` : 'Not running';
      bridge.dataset.port = String(b.port || '');
      toggleBridge.setLabel(b.running ? 'Stop the bridge' : 'Start the bridge');
      toggleBridge.button.dataset.running = String(Boolean(b.running));
    } catch (e) {
      bridge.textContent = ctx.errorText(e);
    }
  }
  const toggleBridge = actionButton({
    label: 'Start the bridge', id: 'vault-bridge-toggle', small: true,
    run: async () => {
      bridgeOutcome.textContent = '';
      if (toggleBridge.button.dataset.running === 'true') { await ctx.invoke('bridge_stop', {}); return 'stopped'; }
      await ctx.invoke('bridge_start', {});
      return 'started';
    },
    onDone: async (what) => {
      await loadBridge();
      if (what !== 'started') return;
      // A bridge that cannot listen ends a moment after it started, silently.
      await new Promise((r) => setTimeout(r, timing.bridgeSettleMs));
      await loadBridge();
      if (toggleBridge.button.dataset.running !== 'true') bridgeOutcome.textContent = bridgeEnded(bridge.dataset.port);
    },
  });
  // The token is a secret: it goes to the clipboard, never onto the screen.
  const copyToken = actionButton({
    label: 'Copy the bridge token', id: 'vault-token-copy', small: true,
    run: () => copyText(() => ctx.invoke('bridge_admin_token', {})),
    onDone: () => { bridgeOutcome.textContent = 'The token is on the clipboard.'; },
  });
  const regenerate = actionButton({
    label: 'Make a new token', id: 'vault-token-regenerate', small: true,
    run: async () => {
      if (!(await confirmAction({ title: 'Make a new bridge token?', message: 'Devices paired with the old token must be paired again.', confirmLabel: 'Make a new token' }))) return false;
      await ctx.invoke('bridge_regenerate_token', {});
      return true;
    },
    onDone: (done) => { if (done) bridgeOutcome.textContent = 'A new token is in use; the old one no longer works.'; },
  });

  // Tunnel.
  const tunnel = status('vault-tunnel');
  const named = el('p', { class: 'hint', id: 'vault-tunnel-named' });
  async function loadTunnel() {
    try {
      const [t, config] = await Promise.all([ctx.invoke('tunnel_status', {}), ctx.invoke('tunnel_get_named_config', {})]);
      tunnel.textContent = t.running ? `Running${t.url ? ` at ${t.url}` : ''}` : 'Not running';
      toggleTunnel.setLabel(t.running ? 'Stop the tunnel' : 'Start the tunnel');
      toggleTunnel.button.dataset.running = String(Boolean(t.running));
      named.textContent = `Named tunnel: ${config.hasToken ? 'token stored' : 'no token stored'}${config.publicUrl ? ` · ${config.publicUrl}` : ''}`;
      clearToken.block(config.hasToken ? null : 'No tunnel token is stored.');
      tokenForm.set({ publicUrl: config.publicUrl || '' });
    } catch (e) {
      tunnel.textContent = ctx.errorText(e);
    }
  }
  const toggleTunnel = actionButton({
    label: 'Start the tunnel', id: 'vault-tunnel-toggle', small: true,
    run: () => (toggleTunnel.button.dataset.running === 'true' ? ctx.invoke('tunnel_stop', {})
      : ctx.invoke('tunnel_start', {}).catch((e) => {
        const missing = isTunnelProgramMissing(e);
        download.element.hidden = !missing;
        throw missing ? TUNNEL_PROGRAM_MISSING : e;
      })),
    onDone: loadTunnel,
  });
  // Offered once starting has found no tunnel program on this computer.
  const download = actionButton({
    label: 'Download the tunnel program', id: 'vault-tunnel-download', small: true,
    run: () => ctx.invoke('tunnel_download', {}),
    onDone: () => { download.element.hidden = true; toggleTunnel.error.textContent = ''; return loadTunnel(); },
  });
  download.element.hidden = true;
  const tokenForm = recordForm({
    id: 'vault-tunnel-form', submitLabel: 'Save named tunnel',
    fields: [{ key: 'token', label: 'Tunnel token (stored, never shown)', kind: 'secret' }, { key: 'publicUrl', label: 'Public address', kind: 'url' }],
    onSubmit: async (v) => {
      if (v.token) await ctx.invoke('tunnel_save_named_token', { token: v.token });
      return ctx.invoke('tunnel_save_named_public_url', { publicUrl: v.publicUrl || '' });
    },
    onDone: loadTunnel,
  });
  const clearToken = actionButton({
    label: 'Remove the tunnel token', id: 'vault-tunnel-clear', small: true,
    run: async () => {
      if (!(await confirmAction({ title: 'Remove the tunnel token?', confirmLabel: 'Remove' }))) return false;
      return ctx.invoke('tunnel_clear_named_token', {});
    },
    onDone: loadTunnel,
  });

  root.replaceChildren(el('div', { class: 'vault-grid' },
    card('Stored keys', providerKeys.element, el('p', {}, settingsLink('providers', 'Store a provider key'))),
    card('Skill credentials', skillKeys.element, el('p', {}, settingsLink('skills', 'Store a skill credential'))),
    card('Sign-ins', oauth.element, el('div', { class: 'row' }, connectWith, connect.element)),
    card('PIN', pin, el('p', {}, settingsLink('security', 'Set or change the PIN'))),
    card('Bridge', bridge, toggleBridge.element, el('div', { class: 'row' }, copyToken.element, regenerate.element), bridgeOutcome),
    card('Tunnel', tunnel, toggleTunnel.element, download.element, named, tokenForm.element, clearToken.element)));
  providerKeys.reload();
  skillKeys.reload();
  oauth.reload();
  loadBridge();
  loadTunnel();
}

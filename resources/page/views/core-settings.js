// Settings, one tab per kind: profile, providers and keys, voice, memory
// engine, skills and credentials, security, team account, updates and data.
// Every value is read from the core when its tab opens and written back
// through it; keys and secrets are write-only here.
import { el } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { pagedList } from '../ui/list.js';
import { confirmAction } from '../ui/confirm.js';
import { mountSettings } from '../settings.js';
import { storedConfig as storedRecord } from '../ui/config.js';
import { keepTab, when } from '../ui/units.js';
import { speechModelCard } from '../ui/speech-model.js';
import { buildServices } from './connected-services.js';
import { healthProblem } from '../ui/memory-health.js';
import { backupSaved, backupRestored, RESTART_AFTER_RESTORE } from '../ui/backups.js';

export const TABS = [
  { key: 'profile', label: 'Profile' },
  { key: 'providers', label: 'Providers and keys' },
  { key: 'voice', label: 'Voice' },
  { key: 'memory', label: 'Memory engine' },
  { key: 'services', label: 'Connected services' },
  { key: 'skills', label: 'Skills and credentials' },
  { key: 'security', label: 'Security' },
  { key: 'team', label: 'Team account' },
  { key: 'updates', label: 'Updates' },
  { key: 'data', label: 'Data' },
];

const storedConfig = (ctx) => storedRecord(ctx.invoke);

// A form over some members of config.json: filled from get_config, and on
// save the latest stored record with these members changed goes back
// (save_config replaces every member it carries).
function configForm(ctx, { id, fields, submitLabel = 'Save', onSaved }) {
  const form = recordForm({
    id, fields, submitLabel,
    async onSubmit(values) {
      const config = await storedConfig(ctx);
      for (const f of fields) {
        if (values[f.key] === null) delete config[f.key];
        else config[f.key] = values[f.key];
      }
      return ctx.invoke('save_config', { config });
    },
    async onDone(answer, values) {
      form.outcome.textContent = typeof answer === 'string' ? answer : 'Saved.';
      await load();
      if (onSaved) onSaved(values);
    },
  });
  async function load() {
    try {
      form.set(await storedConfig(ctx));
      form.submit.disabled = false;
    } catch (e) {
      // A file that cannot be read is never replaced from the page.
      form.submit.disabled = true;
      form.outcome.className = 'hint bad';
      form.outcome.textContent = `Settings could not be read: ${ctx.errorText(e)}`;
    }
  }
  load();
  form.load = load;
  return form;
}

// A text document the core keeps whole (the profile, the personality).
function documentEditor(ctx, { id, label, read, write, rows = 8, missing }) {
  const area = el('textarea', { id, rows, 'aria-label': label });
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: `${id}-outcome` });
  const save = actionButton({
    label: `Save ${label.toLowerCase()}`, id: `${id}-save`,
    run: () => ctx.invoke(write, { content: area.value }),
    onDone: async (answer) => { outcome.textContent = typeof answer === 'string' ? answer : 'Saved.'; await load(); },
  });
  async function load() {
    try {
      area.value = (await ctx.invoke(read, {})) || '';
    } catch (e) {
      // A document not written yet starts empty.
      if (e !== missing) { outcome.className = 'hint bad'; outcome.textContent = ctx.errorText(e); }
      area.value = '';
    }
  }
  load();
  return { element: el('div', { class: 'doc-editor' }, el('label', { for: id }, label), area, el('div', { class: 'row' }, save.element), outcome), area, load };
}

function buildProfile(panel, ctx) {
  const identity = configForm(ctx, {
    id: 'profile-identity',
    fields: [
      { key: 'aiName', label: "Assistant's name" },
      { key: 'accountEmail', label: 'Your e-mail address', kind: 'email' },
      { key: 'language', label: 'Language (e.g. en-US)' },
    ],
  });
  const profile = documentEditor(ctx, { id: 'profile-about', label: 'About you', read: 'get_user_profile', write: 'save_user_profile', missing: 'Profile not found' });
  const personality = documentEditor(ctx, { id: 'profile-personality', label: 'Personality', read: 'load_personality', write: 'save_personality' });

  const presetName = el('input', { id: 'profile-preset-name', type: 'text', spellcheck: 'false', placeholder: 'Preset name' });
  const loadPreset = actionButton({
    label: 'Use preset', id: 'profile-preset-load', small: true,
    run: async () => {
      const name = presetName.value.trim();
      if (!name) throw 'Type the name of a preset first';
      return ctx.invoke('read_preset_personality', { name });
    },
    onDone: (text) => { personality.area.value = text || ''; personality.area.focus(); },
  });
  const openPresets = actionButton({ label: 'Open presets folder', id: 'profile-presets-open', small: true, run: () => ctx.invoke('open_presets_folder', {}) });

  const avatars = el('ul', { class: 'avatars', id: 'profile-avatars', 'aria-label': 'Pictures' });
  const avatarOutcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite' });
  async function loadAvatars() {
    try {
      const [files, config] = await Promise.all([ctx.invoke('list_avatar_files', {}), storedConfig(ctx)]);
      avatars.replaceChildren(...(files || []).map((f) => el('li', { class: f.name === config.profilePic ? 'chosen' : '' },
        el('img', { src: f.data, alt: f.name, width: 48, height: 48 }), el('span', {}, f.name))));
      avatarOutcome.className = 'hint';
      avatarOutcome.textContent = files && files.length ? '' : 'No picture yet.';
    } catch (e) {
      avatarOutcome.className = 'hint bad';
      avatarOutcome.textContent = ctx.errorText(e);
    }
  }
  const pick = actionButton({
    label: 'Choose a picture…', id: 'profile-avatar-pick', small: true,
    run: async () => {
      const data = await ctx.invoke('pick_avatar_image', {});
      if (!data) return null;
      const ext = (/^data:image\/([a-z]+)/.exec(data) || [])[1] || 'png';
      const name = await ctx.invoke('save_avatar_file', { name: `profile.${ext === 'jpeg' ? 'jpg' : ext}`, data });
      const config = await storedConfig(ctx);
      config.profilePic = name;
      await ctx.invoke('save_config', { config });
      return name;
    },
    onDone: loadAvatars,
  });
  loadAvatars();

  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'You and your assistant'), identity.element),
    el('section', { class: 'card' }, el('h3', {}, 'Picture'), avatars, avatarOutcome, pick.element),
    el('section', { class: 'card' }, profile.element),
    el('section', { class: 'card' }, personality.element,
      el('div', { class: 'row' }, el('label', { for: 'profile-preset-name' }, 'Preset'), presetName, loadPreset.element, openPresets.element)));
  // The assistant's name is set under Providers and keys too.
  return () => identity.load();
}

function buildProviders(panel, ctx) {
  const box = el('div', { id: 'settings', class: 'settings' });
  panel.append(box);
  return mountSettings(box, { invoke: ctx.invoke }).load;
}

// The synthesiser's refusal says nothing of why; the page adds what it needs.
export function previewFailure(error, voiceId) {
  if (error !== 'TTS generation failed') return error;
  const voice = voiceId || 'en-US-ChristopherNeural';
  return `${error}. The speech synthesiser (edge-tts, run by Python) made no audio for the voice "${voice}": `
    + 'it needs Python with edge-tts installed, a connection to the internet, and a voice name it knows, such as en-US-ChristopherNeural.';
}

function buildVoice(panel, ctx) {
  const form = configForm(ctx, {
    id: 'voice-settings',
    fields: [
      { key: 'voiceEnabled', label: 'Answer aloud', kind: 'checkbox' },
      { key: 'voiceId', label: 'Voice' },
      { key: 'voiceSpeed', label: 'Speed (1 is normal)', kind: 'number' },
      { key: 'wakeWord', label: 'Wake word (empty: the assistant\'s name)' },
      { key: 'audioInputDevice', label: 'Microphone (empty: the default)' },
    ],
  });
  const previewText = el('input', { id: 'voice-preview-text', type: 'text', value: 'Hello, this is how I sound.' });
  const previewOutcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: 'voice-preview-outcome' });
  const preview = actionButton({
    label: 'Preview voice', id: 'voice-preview', small: true,
    run: async () => {
      const config = await storedConfig(ctx);
      const voiceId = config.voiceId || '';
      try {
        return await ctx.invoke('preview_voice', { voiceId, text: previewText.value });
      } catch (e) {
        throw previewFailure(e, voiceId);
      }
    },
    onDone: () => { previewOutcome.textContent = 'Played.'; },
  });
  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'Voice'), form.element),
    el('section', { class: 'card' }, el('h3', {}, 'Preview'),
      el('label', { for: 'voice-preview-text' }, 'Text to speak', previewText), preview.element, previewOutcome),
    // One switch, in the top bar: it starts the recogniser push to talk
    // hears through, and shows whether it is armed.
    el('section', { class: 'card' }, el('h3', {}, 'Push to talk'),
      el('p', { class: 'hint', id: 'voice-ptt-note' }, 'Press Push to talk in the top bar, then say one phrase: it is heard without the wake word.')),
    speechModelCard(ctx));
  return () => form.load();
}

function buildMemory(panel, ctx) {
  const health = el('dl', { class: 'facts', id: 'memory-health' });
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite' });
  function show(report) {
    const data = (report && report.data) || report || {};
    const row = (k, v) => [el('dt', {}, k), el('dd', {}, v)];
    health.replaceChildren(
      ...row('State', data.healthy ? 'healthy' : 'needs attention'),
      ...row('Model server', data.server ? `${data.server.address} · ${data.server.running ? 'running' : 'not running'}` : '—'),
      ...row('Embedding model', !data.model ? '—' : data.model.name ? [data.model.name, healthProblem(data, data.model.error)].filter(Boolean).join(': ')
        : ['None chosen yet: ', el('button', { type: 'button', class: 'link', id: 'memory-model-missing', onclick: () => model.element.querySelector('input').focus() }, 'type its name under Model'), '.']),
      ...row('Index', data.index ? `${data.index.skills} skills, ${data.index.embedded} embedded` : '—'),
      // The report is the last one made, perhaps long ago.
      ...row('Checked', data.checkedAt ? when(data.checkedAt) : '—'));
  }
  const refresh = actionButton({ label: 'Check again', id: 'memory-refresh', small: true, run: () => ctx.invoke('refresh_memory_health', {}), onDone: show });
  ctx.invoke('get_memory_health', {}).then(show, (e) => { outcome.className = 'hint bad'; outcome.textContent = ctx.errorText(e); });

  const model = recordForm({
    id: 'memory-model',
    fields: [{ key: 'skillEmbeddingModel', label: 'Embedding model (on the local model server)' }],
    onSubmit: (v) => ctx.invoke('settings_kv_set', { key: 'skillEmbeddingModel', value: v.skillEmbeddingModel }),
    onDone: async () => {
      model.set({ skillEmbeddingModel: await ctx.invoke('settings_kv_get', { key: 'skillEmbeddingModel' }) });
      // The health follows the new model.
      await refresh.trigger();
    },
  });
  ctx.invoke('settings_kv_get', { key: 'skillEmbeddingModel' }).then((v) => model.set({ skillEmbeddingModel: v }), () => {});
  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'Health'), health, outcome, refresh.element),
    el('section', { class: 'card' }, el('h3', {}, 'Model'), model.element));
}

function buildSkills(panel, ctx) {
  const list = pagedList({
    id: 'skills-cred-list', label: 'Stored credentials',
    empty: 'No skill credentials are stored.',
    load: () => ctx.invoke('list_skill_cred_keys', {}),
    render: (key) => {
      const remove = actionButton({
        label: 'Remove', small: true,
        run: async () => {
          if (!(await confirmAction({ title: `Remove ${key}?`, message: 'Skills that use it stop working until it is stored again.', confirmLabel: 'Remove' }))) return false;
          return ctx.invoke('delete_skill_cred', { key });
        },
        onDone: () => list.reload(),
      });
      return el('li', { 'data-key': key }, el('code', {}, key), ' ', remove.element);
    },
  });
  const form = recordForm({
    id: 'skills-cred',
    submitLabel: 'Store credential',
    fields: [
      { key: 'key', label: 'Name (e.g. WEATHER_API_KEY)', required: true },
      { key: 'value', label: 'Value', kind: 'secret', required: true },
    ],
    onSubmit: (v) => ctx.invoke('save_skill_cred', { key: v.key, value: v.value }),
    onDone: () => { form.set({}); return list.reload(); },
  });
  list.reload();
  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'Stored credentials (names only)'), list.element),
    el('section', { class: 'card' }, el('h3', {}, 'Store a credential'), form.element),
    el('p', {}, el('a', { href: ctx.address('plugins'), 'data-view-link': 'plugins' }, 'Skills and plugins')));
}

function buildSecurity(panel, ctx) {
  const state = el('p', { id: 'security-pin-state', role: 'status', 'aria-live': 'polite' });
  let hasPin = false;
  async function load() {
    try {
      const has = await ctx.invoke('has_pin', {});
      hasPin = Boolean(has);
      state.textContent = has ? 'A PIN is set.' : 'No PIN is set.';
      clear.block(has ? null : 'No PIN is set.');
    } catch (e) {
      state.textContent = ctx.errorText(e);
    }
  }
  const form = recordForm({
    id: 'security-pin', submitLabel: 'Set PIN',
    fields: [{ key: 'pin', label: 'New PIN', kind: 'secret', required: true }, { key: 'again', label: 'The same PIN again', kind: 'secret', required: true }],
    onSubmit: async (v) => {
      if (v.pin !== v.again) throw 'The two PINs differ';
      return ctx.invoke('set_pin', { pin: v.pin });
    },
    onDone: () => { form.set({}); return load(); },
  });
  const clear = actionButton({
    label: 'Remove PIN', id: 'security-pin-clear', small: true,
    run: async () => {
      if (!(await confirmAction({ title: 'Remove the PIN?', message: 'The program opens without asking for it.', confirmLabel: 'Remove PIN' }))) return false;
      return ctx.invoke('clear_pin', {});
    },
    onDone: load,
  });
  const check = recordForm({
    id: 'security-verify', submitLabel: 'Check PIN',
    fields: [{ key: 'pin', label: 'PIN', kind: 'secret', required: true }],
    onSubmit: (v) => ctx.invoke('verify_pin', { pin: v.pin }),
    // With no PIN set every PIN passes: saying "That is the PIN" would mislead.
    onDone: (ok) => { check.set({}); check.outcome.textContent = !hasPin ? 'No PIN is set, so the program asks for none.' : ok ? 'That is the PIN.' : 'That is not the PIN.'; },
  });
  load();
  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'PIN'), state, form.element, clear.element),
    el('section', { class: 'card' }, el('h3', {}, 'Check the PIN'), check.element),
    el('p', {}, el('a', { href: ctx.address('security-vault'), 'data-view-link': 'security-vault' }, 'Stored keys, sign-ins, bridge and tunnel: Security Vault')));
}

function buildTeam(panel, ctx) {
  const session = el('p', { id: 'team-session', role: 'status', 'aria-live': 'polite' });
  async function loadSession() {
    try {
      const s = await ctx.invoke('get_auth_session_status', {});
      session.className = '';
      session.textContent = s && s.signedOut
        ? 'You signed out of your account on this computer.'
        : 'You have not signed out on this computer. If an account session is stored here, it signs you in when the program starts.';
    } catch (e) {
      session.className = 'hint bad';
      session.textContent = ctx.errorText(e);
    }
  }
  const signOut = actionButton({
    label: 'Sign out', id: 'team-sign-out', small: true,
    run: async () => {
      if (!(await confirmAction({ title: 'Sign out?', message: 'The stored session will be deleted; signing in again needs your account.', confirmLabel: 'Sign out' }))) return false;
      return ctx.invoke('clear_refresh_token', {});
    },
    onDone: loadSession,
  });
  loadSession();
  const teams = pagedList({
    id: 'team-list', label: 'Teams', empty: 'This computer has joined no team yet.',
    load: async () => {
      const store = await ctx.invoke('team_store_get', {});
      return (store.teams || []).map((t) => ({ ...t, active: t.id === store.activeTeamId || t.teamId === store.activeTeamId }));
    },
    render: (t) => {
      const id = t.teamId || t.id;
      const use = actionButton({ label: 'Use', small: true, run: () => ctx.invoke('team_store_switch', { teamId: id }), onDone: () => teams.reload() });
      const leave = actionButton({
        label: 'Forget', small: true,
        run: async () => {
          if (!(await confirmAction({ title: `Forget ${t.name || id}?`, message: 'This computer leaves the team; joining again needs a new invitation.', confirmLabel: 'Forget' }))) return false;
          return ctx.invoke('team_store_remove', { teamId: id });
        },
        onDone: () => teams.reload(),
      });
      return el('li', {}, el('strong', {}, t.name || id), t.active ? ' (in use) ' : ' ', t.active ? null : use.element, leave.element);
    },
  });
  teams.reload();
  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'Account'), session, signOut.element),
    el('section', { class: 'card' }, el('h3', {}, 'Teams'), teams.element,
      el('p', {}, el('a', { href: ctx.address('build-a-business'), 'data-view-link': 'build-a-business' }, 'Share a business as a Team workspace'))));
}

// A copy built without a release host has no published changelog to read:
// the core says so in its builder's terms.
export const NO_RELEASE_HOST = 'This copy of the program has no update server set, so there is no published changelog to show. Read changes from a notes file or a Git folder under Update source instead.';
export function changelogFailure(sentence) {
  return /no release storage host is configured/.test(sentence) ? NO_RELEASE_HOST : sentence;
}

function buildUpdates(panel, ctx) {
  const path = el('input', { id: 'updates-path', type: 'text', spellcheck: 'false', placeholder: 'A notes file, or a Git folder' });
  const found = el('ul', { class: 'list', id: 'updates-found' });
  const scan = actionButton({
    label: 'Read its changes', id: 'updates-scan', small: true,
    run: () => {
      if (!path.value.trim()) throw 'Type the file or folder to read first';
      return ctx.invoke('scan_updates_source', { path: path.value.trim() });
    },
    onDone: (list) => {
      found.replaceChildren(...((list || []).length ? list.map((change) => el('li', {}, String(change)))
        : [el('li', { class: 'hint' }, 'No changes listed there.')]));
    },
  });
  const log = el('pre', { class: 'reply', id: 'updates-changelog' });
  const changelog = actionButton({
    label: 'Show what changed', id: 'updates-changelog-load', small: true,
    run: () => ctx.invoke('fetch_changelog', {}).catch((e) => { throw changelogFailure(ctx.errorText(e)); }),
    onDone: (v) => { log.textContent = typeof v === 'string' ? v : JSON.stringify(v, null, 2); },
  });
  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'Update source'), el('label', { for: 'updates-path' }, 'Source', path), scan.element, found),
    el('section', { class: 'card' }, el('h3', {}, 'Changelog'), changelog.element, log));
}

function buildData(panel, ctx) {
  const outcome = el('div', { id: 'data-outcome', class: 'hint', role: 'status', 'aria-live': 'polite' });
  const say = (v) => { outcome.replaceChildren(v instanceof Node ? v : el('p', {}, String(v))); };
  const backup = actionButton({ label: 'Make a backup…', id: 'data-backup', run: () => ctx.invoke('backup_create', {}), onDone: (r) => say(backupSaved(r)) });
  const restore = actionButton({
    label: 'Restore a backup…', id: 'data-restore', small: true,
    run: async () => {
      if (!(await confirmAction({ title: 'Restore a backup?', message: 'The settings and data of the backup replace what is here now; a copy of today\'s is kept.', confirmLabel: 'Restore' }))) return null;
      return ctx.invoke('backup_restore', {});
    },
    onDone: (r) => { if (r) say(el('div', {}, backupRestored(r), el('p', {}, RESTART_AFTER_RESTORE))); },
  });
  const reset = actionButton({
    label: 'Reset all data…', id: 'data-reset', small: true,
    run: async () => {
      if (!(await confirmAction({ title: 'Erase everything?', message: 'Settings, chats, businesses and stored keys of this program will be deleted. This cannot be undone.', confirmLabel: 'Erase everything' }))) return null;
      await ctx.invoke('reset_app_data', {});
      return 'Everything is erased.';
    },
    onDone: (v) => { if (v) say(v); },
  });
  panel.append(
    el('section', { class: 'card' }, el('h3', {}, 'Backup'), el('div', { class: 'row' }, backup.element, restore.element)),
    el('section', { class: 'card danger-zone' }, el('h3', {}, 'Reset'), reset.element),
    outcome);
}

const BUILDERS = { profile: buildProfile, providers: buildProviders, voice: buildVoice, memory: buildMemory, services: buildServices, skills: buildSkills, security: buildSecurity, team: buildTeam, updates: buildUpdates, data: buildData };

export function mount(root, ctx) {
  const wanted = TABS.some((t) => t.key === ctx.params.tab) ? ctx.params.tab : 'providers';
  const view = tabs({
    id: 'settings-tabs',
    selected: wanted,
    items: TABS.map((t) => ({ ...t, build: (panel) => BUILDERS[t.key](panel, ctx) })),
    // The tab stays in the address, so a link or the core can open it.
    onChange: (key) => keepTab(ctx, key),
  });
  root.replaceChildren(view.element);
}

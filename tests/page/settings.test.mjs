// Settings' tabs on a fake core: values read from the core and sent back
// whole, secrets write-only, confirmation before what cannot be undone.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const settings = await import(page('views/core-settings.js'));

const submit = (form) => form.dispatchEvent(new Event('submit', { cancelable: true }));
const setField = (root, selector, value) => {
  const n = root.querySelector(selector);
  if (n.type === 'checkbox') n.checked = value; else n.value = value;
};

function open(core, params = {}) {
  const root = document.createElement('section');
  document.body.append(root);
  settings.mount(root, fakeContext(core, { view: { id: 'core-settings', title: 'Settings' }, params }));
  return root;
}

test('the tab comes from the address; an unknown one opens providers and keys', async () => {
  const core = fakeCore({ get_config: () => ({}), get_user_profile: () => 'I sell tea.', load_personality: () => 'Warm.', list_avatar_files: () => [] });
  let root = open(core, { tab: 'profile' });
  await settle();
  assert.equal(root.querySelector('[role="tab"][aria-selected="true"]').dataset.tab, 'profile');
  assert.equal(root.querySelector('#profile-about').value, 'I sell tea.');
  assert.equal(root.querySelector('#profile-personality').value, 'Warm.');
  assert.deepEqual(all(root, '[role="tab"]'), settings.TABS.map((t) => t.label));
  root.remove();
  root = open(core, { tab: 'no-such-tab' });
  assert.equal(root.querySelector('[role="tab"][aria-selected="true"]').dataset.tab, 'providers');
  assert.ok(root.querySelector('#settings-form'));
  root.remove();
});

test('a tab opened again shows what another tab saved, so its own save does not put the old value back', async () => {
  let stored = { aiName: '', llmProvider: 'anthropic', voiceId: 'en-GB-A' };
  const core = fakeCore({
    get_config: () => ({ ...stored }), save_config: ({ config }) => { stored = config; return 'Config saved successfully'; },
    get_user_profile: () => '', load_personality: () => '', list_avatar_files: () => [], list_provider_keys: () => [], list_oauth_providers: () => [],
  });
  const root = open(core, { tab: 'profile' });
  await settle(10);
  const tab = async (key) => { root.querySelector(`[role="tab"][data-tab="${key}"]`).click(); await settle(10); };
  // Providers and keys opened once before the name is saved elsewhere.
  await tab('providers');
  assert.equal(root.querySelector('#settings-ai-name').value, '');
  await tab('profile');
  setField(root, '#profile-identity-aiName', 'Nova');
  submit(root.querySelector('#profile-identity'));
  await settle(10);
  assert.equal(stored.aiName, 'Nova');
  await tab('providers');
  assert.equal(root.querySelector('#settings-ai-name').value, 'Nova');
  // Saved from providers, the name it shows stays.
  submit(root.querySelector('#settings-form'));
  await settle(10);
  assert.equal(stored.aiName, 'Nova');
  root.querySelector('#settings-ai-name').value = 'Orion';
  submit(root.querySelector('#settings-form'));
  await settle(10);
  await tab('profile');
  assert.equal(root.querySelector('#profile-identity-aiName').value, 'Orion');
  // The voice form, opened after a change elsewhere, writes back what is stored now.
  await tab('voice');
  stored = { ...stored, voiceId: 'en-US-B' };
  await tab('profile');
  await tab('voice');
  assert.equal(root.querySelector('#voice-settings-voiceId').value, 'en-US-B');
  root.remove();
});

test('the voice tab changes its members in the latest stored record', async () => {
  let stored = { aiName: 'Pim', voiceId: 'en-GB-A', voiceSpeed: 1, wakeWord: '', voiceEnabled: false, llmProvider: 'openai' };
  const core = fakeCore({ get_config: () => ({ ...stored }), save_config: ({ config }) => { stored = config; return 'Config saved successfully'; } });
  const root = open(core, { tab: 'voice' });
  await settle();
  assert.equal(root.querySelector('#voice-settings-voiceId').value, 'en-GB-A');
  setField(root, '#voice-settings-voiceSpeed', '1.25');
  setField(root, '#voice-settings-wakeWord', 'Hey Pim');
  setField(root, '#voice-settings-voiceEnabled', true);
  submit(root.querySelector('#voice-settings'));
  await settle();
  assert.deepEqual(stored, { aiName: 'Pim', voiceId: 'en-GB-A', voiceSpeed: 1.25, wakeWord: 'Hey Pim', voiceEnabled: true, llmProvider: 'openai', audioInputDevice: '' });
  assert.equal(text(root, '#voice-settings-outcome'), 'Config saved successfully');
  root.remove();
});

test('a settings file that cannot be read blocks saving and names the fault', async () => {
  const core = fakeCore({ get_config: () => { throw 'Failed to parse config: EOF at line 1 column 25'; } });
  const root = open(core, { tab: 'voice' });
  await settle();
  assert.equal(root.querySelector('#voice-settings-submit').disabled, true);
  assert.equal(text(root, '#voice-settings-outcome'), 'Settings could not be read: Failed to parse config: EOF at line 1 column 25');
  root.remove();
});

test('skill credentials are listed by name; a stored value never comes back', async () => {
  const keys = ['WEATHER_KEY'];
  const core = fakeCore({ list_skill_cred_keys: () => [...keys], save_skill_cred: ({ key }) => { keys.push(key); return null; } });
  const root = open(core, { tab: 'skills' });
  await settle();
  assert.deepEqual(all(root, '#skills-cred-list code'), ['WEATHER_KEY']);
  setField(root, '#skills-cred-key', 'MAPS_KEY');
  setField(root, '#skills-cred-value', 's3cret');
  submit(root.querySelector('#skills-cred'));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'save_skill_cred').args, { key: 'MAPS_KEY', value: 's3cret' });
  assert.deepEqual(all(root, '#skills-cred-list code'), ['WEATHER_KEY', 'MAPS_KEY']);
  assert.equal(root.querySelector('#skills-cred-value').value, '');
  assert.ok(!root.innerHTML.includes('s3cret'));
  root.remove();
});

test('the PIN is set only when typed twice alike', async () => {
  let has = false;
  const core = fakeCore({ has_pin: () => has, set_pin: () => { has = true; return null; } });
  const root = open(core, { tab: 'security' });
  await settle();
  assert.equal(text(root, '#security-pin-state'), 'No PIN is set.');
  setField(root, '#security-pin-pin', '1234');
  setField(root, '#security-pin-again', '1243');
  submit(root.querySelector('#security-pin'));
  await settle();
  assert.equal(text(root, '#security-pin-outcome'), 'The two PINs differ');
  assert.equal(core.calls.some((c) => c.name === 'set_pin'), false);
  setField(root, '#security-pin-again', '1234');
  submit(root.querySelector('#security-pin'));
  await settle();
  assert.equal(text(root, '#security-pin-state'), 'A PIN is set.');
  root.remove();
});

test('a backup made or restored under Data is told in words, not as the core\'s record', async () => {
  const core = fakeCore({
    backup_create: () => ({ path: '/home/me/quorvel-backup.zip', size_bytes: 2000, file_count: 12 }),
    backup_restore: () => ({ restored_from: '/home/me/old.zip', file_count: 7, backup_of_existing: '/home/me/.dravik.pre-restore-1' }),
  });
  const root = open(core, { tab: 'data' });
  root.querySelector('#data-backup').click();
  await settle();
  assert.equal(text(root, '#data-outcome'), 'Saved 12 files (2.00 KB) to /home/me/quorvel-backup.zip');
  root.querySelector('#data-restore').click();
  await settle();
  document.querySelector('[data-confirm="yes"]').click();
  await settle();
  assert.equal(text(root, '#data-outcome'), 'Restored 7 files from /home/me/old.zip; the previous data folder is now /home/me/.dravik.pre-restore-1'
    + 'Backup restored. Restart the program so every part reads the restored data.');
  assert.doesNotMatch(text(root, '#data-outcome'), /[{}"]|file_count|size_bytes/);
  root.remove();
});

test('reset asks first and does nothing when declined', async () => {
  const core = fakeCore({ reset_app_data: () => null, backup_create: () => ({ path: '/b.zip' }) });
  const root = open(core, { tab: 'data' });
  root.querySelector('#data-reset').click();
  await settle();
  document.querySelector('[data-confirm="no"]').click();
  await settle();
  assert.equal(core.calls.some((c) => c.name === 'reset_app_data'), false);
  root.querySelector('#data-reset').click();
  await settle();
  document.querySelector('[data-confirm="yes"]').click();
  await settle();
  assert.equal(core.calls.filter((c) => c.name === 'reset_app_data').length, 1);
  assert.equal(text(root, '#data-outcome'), 'Everything is erased.');
  root.remove();
});

// The top bar (assistant, business switch, status chips) and home on a fake core.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mountAssistant, mountBusiness, businessList, pcm16Base64, insertAtCaret, microphoneRefusal } = await import(page('topbar.js'));
const { mountStatus, CHIPS } = await import(page('status.js'));
const home = await import(page('views/command-center-radial.js'));
const { SECTIONS, viewsOf } = await import(page('views/registry.js'));

test('the orb and its words follow voice-state and speaking, and listening starts with the wake word', async () => {
  const core = fakeCore({
    get_config: () => ({ aiName: 'Pim', wakeWord: '' }),
    start_voice_recognition: () => null,
    stop_voice_recognition: () => null,
    set_ptt_mode: () => null,
  });
  const root = document.createElement('div');
  mountAssistant(root, core);
  assert.equal(text(root, '#voice-state'), 'Voice off');
  root.querySelector('#voice-toggle').click();
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'start_voice_recognition').args, { wakeWord: 'Pim', skipWake: true });
  assert.equal(text(root, '#voice-toggle'), 'Mute');
  for (const [event, payload, state, orb] of [
    ['voice-state', 'sleeping', 'Asleep: say the wake word', 'orb/AI_Orb3.png'],
    ['voice-state', 'listening', 'Listening', 'orb/AI_Orb3_teal.png'],
    ['voice-state', 'searching', 'Working on it', 'orb/AI_Orb3_amber.png'],
    ['speaking-started', { duration_ms: 900 }, 'Speaking', 'orb/AI_Orb3_purple.png'],
    // A state that arrives while speaking shows once the speech ends.
    ['voice-state', 'listening', 'Speaking', 'orb/AI_Orb3_purple.png'],
    ['speaking-ended', 'done', 'Listening', 'orb/AI_Orb3_teal.png'],
  ]) {
    core.emit(event, payload);
    assert.equal(text(root, '#voice-state'), state, `${event} ${JSON.stringify(payload)}`);
    assert.equal(root.querySelector('#orb').getAttribute('src'), orb);
  }
  root.querySelector('#voice-ptt').click();
  await settle();
  assert.deepEqual(core.calls.at(-1), { name: 'set_ptt_mode', args: { enabled: true } });
  assert.equal(root.querySelector('#voice-ptt').getAttribute('aria-pressed'), 'true');
  core.emit('voice-state', 'sleeping');
  assert.equal(root.querySelector('#voice-ptt').getAttribute('aria-pressed'), 'false');
  root.querySelector('#voice-toggle').click();
  await settle();
  assert.equal(text(root, '#voice-state'), 'Voice off');
});

test("a failed start shows the core's sentence and stays off", async () => {
  const core = fakeCore({ get_config: () => ({}), start_voice_recognition: () => { throw 'Failed to start voice: no microphone'; } });
  const root = document.createElement('div');
  mountAssistant(root, core);
  root.querySelector('#voice-toggle').click();
  await settle();
  assert.equal(text(root, '#voice-error'), 'Failed to start voice: no microphone');
  assert.equal(text(root, '#voice-state'), 'Voice off');
  assert.equal(core.calls.find((c) => c.name === 'start_voice_recognition').args.wakeWord, 'Tovin');
});

test('dictation writes the transcript at the caret of the last text field', async () => {
  const core = fakeCore({ support_desk_transcribe: ({ pcmBase64 }) => (pcmBase64 === pcm16Base64(new Float32Array([0, 0.5, -1])) ? 'and ship it' : 'wrong clip') });
  const root = document.createElement('div');
  const field = document.createElement('textarea');
  document.body.append(root, field);
  mountAssistant(root, core, { record: async () => ({ stop: async () => new Float32Array([0, 0.5, -1]) }) });
  root.querySelector('#voice-dictate').click();
  await settle();
  assert.equal(text(root, '#voice-error'), 'Click into a text field first, then press Dictate');
  field.value = 'Pack the order';
  field.dispatchEvent(new Event('focusin', { bubbles: true }));
  root.querySelector('#voice-dictate').click();
  await settle();
  assert.equal(root.querySelector('#voice-dictate').getAttribute('aria-pressed'), 'true');
  root.querySelector('#voice-dictate').click();
  await settle();
  assert.equal(field.value, 'Pack the order and ship it');
  root.remove();
  field.remove();
});

test('PCM and caret helpers', () => {
  assert.equal(pcm16Base64(new Float32Array([0, 1, -1])), Buffer.from([0, 0, 0xff, 0x7f, 0x00, 0x80]).toString('base64'));
  const input = document.createElement('input');
  input.value = 'ab';
  insertAtCaret(input, 'cd');
  assert.equal(input.value, 'ab cd');
});

test('the business switch lists the core text, switches and reloads; a refusal is shown', async () => {
  assert.deepEqual(businessList('[{"id":"default","name":"My Business"}]').map((b) => b.id), ['default']);
  let reloads = 0;
  let refuse = false;
  const core = fakeCore({
    list_businesses: () => JSON.stringify([{ id: 'default', name: 'My Business' }, { id: 'biz_2', name: 'Shop' }]),
    set_active_business: () => { if (refuse) throw 'Invalid business id'; return 'Active business set'; },
  });
  const root = document.createElement('div');
  mountBusiness(root, core, { onSwitch: () => { reloads += 1; } });
  await settle();
  assert.deepEqual(all(root, 'option'), ['My Business', 'Shop']);
  const select = root.querySelector('#business-select');
  for (const o of select.options) o.selected = o.value === 'biz_2';
  select.dispatchEvent(new Event('change'));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'set_active_business').args, { businessId: 'biz_2' });
  assert.equal(reloads, 1);
  refuse = true;
  select.dispatchEvent(new Event('change'));
  await settle();
  assert.equal(text(root, '#business-error'), 'Invalid business id');
  assert.equal(reloads, 1);
});

test('the status chips read each answer and mark a missing command', async () => {
  const core = fakeCore({
    runtime_mode_status: () => ({ clientOnly: false }),
    bridge_status: () => ({ running: true, port: 7842, connectedClients: 0 }),
    heartbeat_status: () => ({ running: false, enabled: true, interval: 30 }),
  });
  const root = document.createElement('div');
  mountStatus(root, { ...core, connected: true, address: (id) => `#/view/${id}` });
  await settle();
  assert.deepEqual(all(root, '.chip'), ['Core connected', 'Engine: ready', 'Bridge: on :7842', 'Heartbeat: stopped', 'Tunnel: not built']);
  assert.deepEqual(CHIPS.map((c) => root.querySelector(`#chip-${c.key}`).getAttribute('href')),
    ['#/view/diagnostics', '#/view/security-vault', '#/view/calendar', '#/view/security-vault']);
});

test("home shows the last exchange, today's counts and every section's places", async () => {
  const core = fakeCore({
    get_home_dir: () => '/home/u',
    fs_read_text_file: () => JSON.stringify({ activeBusinessId: 'b1' }),
    // The active business's tasks; none are filed under no business.
    tasks_list: ({ businessId }) => (businessId === 'b1'
      ? [{ title: 'a', status: 'open', dueDate: new Date().toISOString() }, { title: 'b', status: 'done' }] : []),
    personal_tasks_list: () => [{ title: 'c', status: 'in_progress' }],
    growth_review_items_list: ({ filterJson }) => (JSON.parse(filterJson).status === 'pending' ? [{}, {}] : []),
    heartbeat_status: () => { throw 'Heartbeat is not initialised'; },
  });
  const root = document.createElement('section');
  const chat = document.createElement('div');
  const ctx = fakeContext(core, { params: { section: 'marketing' }, panels: { chat } });
  home.mount(root, ctx);
  await settle();
  assert.equal(text(root, '#home-tasks'), '2 open, 1 due today');
  assert.equal(text(root, '#home-reviews'), '2 waiting for you');
  assert.equal(text(root, '#home-heartbeat'), 'Heartbeat is not initialised');
  core.emit('voice-transcript', 'open accounting');
  assert.equal(text(root, '#home-heard'), 'You: open accounting');
  core.emit('voice-chat-message', { userMessage: 'open accounting', aiResponse: 'Opening Accounting for you.' });
  assert.equal(text(root, '#home-reply'), 'Opening Accounting for you.');
  core.emit('speaking-started', {});
  assert.equal(root.querySelector('#home-speaking').hidden, false);
  core.emit('speaking-ended', 'done');
  assert.equal(root.querySelector('#home-speaking').hidden, true);
  assert.deepEqual(all(root, '#home-sections details[open]').length, 1);
  assert.equal(root.querySelector('#home-sections details[open]').dataset.section, 'marketing');
  for (const s of SECTIONS) {
    assert.deepEqual([...root.querySelectorAll(`[data-section="${s.id}"] a`)].map((a) => a.dataset.viewLink), viewsOf(s.id).map((v) => v.id));
  }
  assert.ok(root.contains(chat));
});

test("today's tasks follow a change approved in the chat", async () => {
  let tasks = [];
  const core = fakeCore({
    get_home_dir: () => '/home/u',
    fs_read_text_file: () => { throw 'File does not exist'; },
    tasks_list: ({ businessId }) => (businessId === 'default' ? tasks : []),
    personal_tasks_list: () => [],
    growth_review_items_list: () => [],
    heartbeat_status: () => ({ running: false, checksCount: 0 }),
  });
  const root = document.createElement('section');
  const cleanup = home.mount(root, fakeContext(core, { panels: { chat: document.createElement('div') } }));
  await settle(10);
  assert.equal(text(root, '#home-tasks'), 'Nothing open');
  tasks = [{ title: 'Call the bank', status: 'open', dueDate: new Date().toISOString().slice(0, 10) }];
  window.dispatchEvent(new CustomEvent('qv-chat-outcome', { detail: { text: 'Created the task “Call the bank”.' } }));
  await settle(10);
  assert.equal(text(root, '#home-tasks'), '1 open, 1 due today');
  assert.equal(text(root, '#home-outcome'), 'Created the task “Call the bank”.');
  cleanup();
});

test('home names a section it does not know', async () => {
  const root = document.createElement('section');
  home.mount(root, fakeContext(fakeCore(), { params: { section: 'garden' }, panels: { chat: document.createElement('div') } }));
  await settle();
  assert.equal(text(root, '#home-notice'), 'There is no section named "garden".');
  assert.equal(root.querySelectorAll('details[open]').length, 0);
});

test('home picks the chat project named in the address once the chat lists it', async () => {
  const chat = document.createElement('div');
  const select = document.createElement('select');
  select.id = 'chat-project';
  chat.append(select);
  const changes = [];
  select.addEventListener('change', () => changes.push(select.value));
  const root = document.createElement('section');
  const cleanup = home.mount(root, fakeContext(fakeCore(), { params: { project: 'Brainstorm' }, panels: { chat } }));
  // The chat's projects arrive later.
  for (const [value, name] of [['p1', 'General'], ['p2', 'Brainstorm']]) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = name;
    select.append(o);
  }
  for (let i = 0; i < 20 && !changes.length; i++) await new Promise((r) => setTimeout(r, 25));
  assert.deepEqual(changes, ['p2']);
  cleanup();
});

test('a microphone the window refuses is named, not shown as an object', async () => {
  const root = document.createElement('div');
  const field = document.createElement('input');
  document.body.append(root, field);
  mountAssistant(root, fakeCore(), { record: async () => { throw Object.assign(new Error('Permission denied'), { name: 'NotAllowedError' }); } });
  field.dispatchEvent(new Event('focusin', { bubbles: true }));
  root.querySelector('#voice-dictate').click();
  await settle();
  assert.equal(text(root, '#voice-error'), 'The microphone is not available for dictation: Permission denied');
  root.remove();
  field.remove();
});

test('a start refused for want of a speech model leads to where its source is shown', async () => {
  const core = fakeCore({ get_config: () => ({}), start_voice_recognition: () => { throw 'Failed to start voice: No Whisper model available — download failed and no fallback on disk'; } });
  const root = document.createElement('div');
  mountAssistant(root, core);
  root.querySelector('#voice-ptt').click();
  await settle();
  assert.equal(text(root, '#voice-error'), 'Failed to start voice: No Whisper model available — download failed and no fallback on disk. See Settings → Voice → Speech model');
  assert.equal(root.querySelector('#voice-error a').getAttribute('href'), '#/view/core-settings?tab=voice');
  assert.equal(text(root, '#voice-state'), 'Voice off');
  assert.equal(root.querySelector('#voice-ptt').getAttribute('aria-pressed'), 'false');
});

test('a window with no microphone says so', () => {
  const refused = (name, message) => Object.assign(new Error(message), { name });
  assert.equal(microphoneRefusal(refused('OverconstrainedError', 'Invalid constraint')), 'No microphone was found on this computer for dictation');
  assert.equal(microphoneRefusal(refused('NotFoundError', 'Requested device not found')), 'No microphone was found on this computer for dictation');
  assert.equal(microphoneRefusal(refused('NotAllowedError', 'Permission denied')), 'The microphone is not available for dictation: Permission denied');
  assert.equal(microphoneRefusal('This window cannot reach a microphone for dictation'), 'This window cannot reach a microphone for dictation');
});

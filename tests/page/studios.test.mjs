// The video studios and the image studio on a fake core.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page, mounted, buttonOf, callsOf } from './support.mjs';

const reel = await import(page('views/reel-studio.js'));
const heads = await import(page('views/talking-heads.js'));
const clips = await import(page('views/cinematic-clips.js'));
const image = await import(page('views/image-studio.js'));
const { keyVerdict } = await import(page('ui/video-research.js'));

// The research command's calls as [action, payload].
const research = (core) => core.calls.filter((c) => c.name === 'video_research').map((c) => [c.args.operation, JSON.parse(c.args.payloadJson)]);

// A small store of references, sessions, drafts and scripts behind video_research.
function studio() {
  const refs = [];
  const sessions = [];
  const drafts = [];
  const scripts = [];
  const actions = {
    add: (p) => { const r = { id: `r${refs.length + 1}`, status: 'active', plan: null, ...p }; refs.push(r); return r; },
    list: () => refs.filter((r) => r.status === 'active'),
    research: (p) => Object.assign(refs.find((r) => r.id === p.id), { plan: { kind: 'research', format: '', text: 'Hook first' } }),
    emulate: (p) => Object.assign(refs.find((r) => r.id === p.id), { plan: { kind: 'emulation', format: p.format, text: `Scenes as a ${p.format}` } }),
    dismiss: (p) => Object.assign(refs.find((r) => r.id === p.id), { status: 'dismissed' }),
    'start-session': (p) => { const s = { id: `s${sessions.length + 1}`, status: 'pending', ...p }; sessions.push(s); return s; },
    'scan-status': () => sessions.map((s) => ({ ...s, preparations: s.referenceIds.map((referenceId) => ({ referenceId, state: s.status === 'done' ? 'done' : 'pending' })) })),
    'run-session': (p) => {
      const s = sessions.find((x) => x.id === p.id);
      s.status = 'done';
      drafts.push({ id: 'd1', title: 'Garden reel', status: 'draft', archived: false, plan: { text: 'Hook first' } });
      scripts.push({ id: 'sc1', draftId: 'd1', version: 1, status: 'draft', text: 'Say hello' });
      return s;
    },
    'list-drafts': (p) => drafts.filter((d) => d.archived === Boolean(p.archived)),
    'open-draft': (p) => ({ draft: drafts.find((d) => d.id === p.id), scripts: scripts.filter((s) => s.draftId === p.id).sort((a, b) => b.version - a.version) }),
    'save-script': (p) => { const s = { id: `sc${scripts.length + 1}`, draftId: p.draftId, version: scripts.length + 1, status: 'draft', text: p.text }; scripts.push(s); return s; },
    'approve-script': (p) => { const s = scripts.find((x) => x.id === p.id); s.status = 'approved'; drafts.find((d) => d.id === s.draftId).approvedScriptId = s.id; return s; },
    'run-adaptation-drafts': (p) => ({ scriptId: p.scriptId, drafts: p.formats.map((f) => ({ id: f })), skipped: [] }),
    'archive-draft': (p) => Object.assign(drafts.find((d) => d.id === p.id), { archived: true }),
    'set-draft-spokesperson': (p) => Object.assign(drafts.find((d) => d.id === p.id) || { title: 'Draft' }, { spokesperson: { avatarName: 'Anna', voiceName: 'Deep' } }),
  };
  return {
    video_research: (a) => {
      const fn = actions[a.operation];
      if (!fn) throw `Unknown video research action: ${a.operation}`;
      return fn(JSON.parse(a.payloadJson));
    },
  };
}

test('a reference is added and studied, a session of ticked references runs, and its draft opens with its script', async () => {
  const { core, root } = await mounted(reel, studio());
  root.querySelector('#rs-add-url').value = 'https://video.example/reel-1';
  root.querySelector('#rs-add-title').value = 'Garden reel';
  root.querySelector('#rs-add').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(research(core).find(([a]) => a === 'add'), ['add', { url: 'https://video.example/reel-1', title: 'Garden reel', notes: '' }]);
  buttonOf(root, 'Study').click();
  await settle(10);
  assert.equal(text(root, '#rs-references .plan .body'), 'Hook first');
  root.querySelector('#rs-pick-r1').checked = true;
  root.querySelector('#rs-pick-r1').dispatchEvent(new Event('change'));
  root.querySelector('#rs-session-title').value = 'Spring';
  root.querySelector('#rs-start').click();
  await settle(10);
  assert.deepEqual(research(core).find(([a]) => a === 'start-session'), ['start-session', { referenceIds: ['r1'], title: 'Spring' }]);
  root.querySelector('#rs-tabs-tab-sessions').click();
  await settle(10);
  buttonOf(root.querySelector('#rs-sessions'), 'Run').click();
  await settle(10);
  assert.equal(text(root, '#rs-sessions .badge'), 'done');
  root.querySelector('#rs-tabs-tab-drafts').click();
  await settle(10);
  buttonOf(root.querySelector('#rs-drafts'), 'Open').click();
  await settle(10);
  assert.equal(text(root, '#rs-scripts .body'), 'Say hello');
  assert.doesNotMatch(root.querySelector('#rs-draft').textContent, /null/);
  buttonOf(root.querySelector('#rs-scripts'), 'Approve').click();
  await settle(10);
  root.querySelector('#rs-scripts input').value = 'vertical, square';
  buttonOf(root.querySelector('#rs-scripts'), 'Adapt').click();
  await settle(10);
  assert.deepEqual(research(core).at(-2), ['run-adaptation-drafts', { scriptId: 'sc1', formats: ['vertical', 'square'] }]);
  assert.equal(text(root, '#rs-adapted'), '2 new drafts.');
});

test('the presenter of a draft is set from the lists, and only https previews are shown', async () => {
  const handlers = {
    ...studio(),
    heygen_list_voices: () => [{ voiceId: 'vo_warm', name: 'Warm', language: 'English' }, { voiceId: 'vo_deep', name: 'Deep' }],
    // The service's own avatar list, and the agents that carry them.
    heygen_list_avatars: () => [{ avatarId: 'av_anna', name: 'Anna', previewImageUrl: 'javascript:alert(1)' }, { avatarId: 'av_ben', name: 'Ben' }],
    agent_list: () => [{ id: 'g1', name: 'Scout', heygenAvatarId: 'av_anna' }, { id: 'g2', name: 'Plain' }],
    heygen_test: () => ({ service: 'heygen', ok: false, status: 401, message: 'Unauthorized' }),
  };
  // A session that has run leaves the draft the presenter is set for.
  const op = (operation, payload) => handlers.video_research({ operation, payloadJson: JSON.stringify(payload) });
  op('run-session', { id: op('start-session', { referenceIds: ['r1'] }).id });
  const { core, root } = await mounted(heads, handlers);
  assert.deepEqual(all(root, '#th-presenters .avatar strong'), ['Anna', 'Ben']);
  assert.deepEqual(all(root, '#th-presenters .avatar .hint'), ['carried by Scout', 'no agent carries it']);
  assert.equal(callsOf(core, 'heygen_list_avatars').length, 1);
  assert.equal(root.querySelector('#th-presenters img'), null, 'a preview that is not https is not loaded');
  root.querySelector('#th-voice').value = 'vo_deep';
  root.querySelector('#th-assign').click();
  await settle(10);
  assert.deepEqual(research(core).find(([a]) => a === 'set-draft-spokesperson')[1], { id: 'd1', avatarId: 'av_anna', voiceId: 'vo_deep' });
  root.querySelector('#th-key-test').click();
  await settle(10);
  assert.equal(text(root, '#th-key-test-verdict'), 'HeyGen refused the key (HTTP 401): Unauthorized');
});

test('the key verdicts read as sentences', () => {
  assert.equal(keyVerdict({ service: 'heygen', ok: true, remainingQuota: 3600 }), 'The HeyGen key works (3600 quota left).');
  assert.equal(keyVerdict({ service: 'runway', ok: true, creditBalance: 500 }), 'The Runway key works (500 credits).');
  assert.equal(keyVerdict({ service: 'runway', ok: true, creditBalance: null }), 'The Runway key works.');
  assert.equal(keyVerdict({ service: 'runway', ok: false, status: 401, message: 'Invalid API key' }), 'Runway refused the key (HTTP 401): Invalid API key');
});

test("the cinematic studio plans a reference's scenes in a format and shows a failed key test's sentence", async () => {
  const handlers = { ...studio(), runway_test: () => { throw 'Runway is not set up on this computer: it has no address for the service'; } };
  handlers.video_research({ operation: 'add', payloadJson: JSON.stringify({ url: 'https://video.example/a', title: 'A' }) });
  const { core, root } = await mounted(clips, handlers);
  assert.equal(text(root, '#cc-plan'), 'No plan yet for this reference.');
  root.querySelector('#cc-emulate').click();
  await settle(10);
  assert.deepEqual(research(core).find(([a]) => a === 'emulate'), ['emulate', { id: 'r1', format: 'cinematic clip' }]);
  assert.equal(text(root, '#cc-plan .body'), 'Scenes as a cinematic clip');
  root.querySelector('#cc-key-test').click();
  await settle(10);
  assert.equal(text(root, '#cc-key-test + .action-error'), "Runway is not set up on this computer: it has no address for the service");
});

test('image settings keep only whether a key is stored, never its value', () => {
  const s = image.readSettings({ imagegenProvider: 'xai', imagegenOpenaiModel: 'img-1', imagegenXaiKey: 'xai-secret', imagegenOpenaiKey: '' });
  assert.deepEqual(s, { provider: 'xai', model: 'img-1', stored: { imagegenPollinationsKey: false, imagegenOpenaiKey: false, imagegenGoogleKey: false, imagegenNvidiaKey: false, imagegenXaiKey: true } });
  assert.doesNotMatch(JSON.stringify(s), /xai-secret/);
});

test('the record saved keeps the stored settings, sends a typed key and no other secret', () => {
  const config = { llmProvider: 'ollama', voiceEnabled: true, apiKey: 'sk-main', cdpApiKeyPrivateKey: 'pk', imagegenOpenaiKey: 'old-openai', imagegenHfKey: 'hf-1' };
  const record = image.recordToSave(config, { provider: 'openai', model: 'img-2', keys: { imagegenXaiKey: 'xai-new', imagegenOpenaiKey: '' } });
  assert.equal(record.llmProvider, 'ollama');
  assert.equal(record.voiceEnabled, true);
  assert.equal(record.imagegenProvider, 'openai');
  assert.equal(record.imagegenOpenaiModel, 'img-2');
  assert.equal(record.imagegenXaiKey, 'xai-new');
  for (const k of ['apiKey', 'cdpApiKeyName', 'cdpApiKeyPrivateKey', 'imagegenOpenaiKey', 'imagegenGoogleKey']) assert.equal(record[k], '', k);
  assert.equal(record.imagegenHfKey, 'hf-1', 'an empty one would remove it');
});

test('the image studio shows stored states, saves, and clears the key fields', async () => {
  let stored = { imagegenProvider: 'openai', imagegenOpenaiKey: 'sk-img' };
  const { core, root } = await mounted(image, {
    get_image_provider_settings: () => stored,
    get_config: () => { throw 'Failed to read config file: No such file or directory'; },
    save_config: (a) => { stored = { ...stored, imagegenProvider: a.config.imagegenProvider, imagegenXaiKey: a.config.imagegenXaiKey }; return 'Config saved successfully'; },
  });
  assert.equal(root.querySelector('#is-provider').value, 'openai');
  assert.equal(text(root, '#is-key-openai-state'), '(stored)');
  assert.equal(text(root, '#is-key-xai-state'), '(none stored)');
  assert.doesNotMatch(root.outerHTML, /sk-img/);
  root.querySelector('#is-provider').value = 'xai';
  root.querySelector('#is-key-xai').value = 'xai-new';
  root.querySelector('#is-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  const saved = core.calls.find((c) => c.name === 'save_config').args.config;
  assert.equal(saved.imagegenProvider, 'xai');
  assert.equal(saved.imagegenXaiKey, 'xai-new');
  assert.equal(saved.imagegenOpenaiKey, '');
  assert.equal(text(root, '#is-outcome'), 'Config saved successfully');
  assert.equal(text(root, '#is-key-xai-state'), '(stored)');
  assert.equal(root.querySelector('#is-key-xai').value, '');
});

test('a session needs a ticked reference, and says where it went once started', async () => {
  const handlers = studio();
  handlers.video_research({ operation: 'add', payloadJson: JSON.stringify({ url: 'https://video.example/a', title: 'A' }) });
  const { core, root } = await mounted(reel, handlers);
  root.querySelector('#rs-start').click();
  await settle(10);
  assert.equal(text(root, '#rs-start + .action-error'), 'Tick at least one reference video above first.');
  assert.ok(!research(core).some(([a]) => a === 'start-session'));
  root.querySelector('#rs-pick-r1').checked = true;
  root.querySelector('#rs-pick-r1').dispatchEvent(new Event('change'));
  root.querySelector('#rs-session-title').value = 'Spring';
  root.querySelector('#rs-start').click();
  await settle(10);
  assert.equal(text(root, '#rs-start + .action-error'), '');
  assert.equal(text(root, '#rs-started'), 'The session "Spring" with 1 reference is under Sessions, ready to run.');
  root.remove();
});

test('the presenter and the cinematic steps say what they wait for instead of sending an empty choice', async () => {
  const unset = () => { throw 'HeyGen is not set up on this computer: it has no address for the service; give it in Settings → Connected services → HeyGen'; };
  const { core, root } = await mounted(heads, { ...studio(), heygen_list_avatars: unset, heygen_list_voices: unset, agent_list: () => [] });
  const assign = root.querySelector('#th-assign');
  assert.ok(assign.disabled);
  assert.equal(text(root, '#th-assign ~ .action-why'), 'Make a draft in the Video Studio first (a session drafts one per reference).');
  assert.ok(!research(core).some(([a]) => a === 'set-draft-spokesperson'));
  // The refusal of the lists leads to the place it names.
  assert.equal(root.querySelector('#th-presenters a').getAttribute('href'), '#/view/core-settings?tab=services&service=HeyGen');
  root.remove();

  const clipsAt = await mounted(clips, studio());
  assert.ok(clipsAt.root.querySelector('#cc-emulate').disabled);
  assert.equal(text(clipsAt.root, '#cc-emulate ~ .action-why'), 'Add a reference video in the Video Studio first.');
  assert.ok(clipsAt.root.querySelector('#cc-adapt').disabled);
  assert.equal(text(clipsAt.root, '#cc-adapt ~ .action-why'), "Approve a draft's script under Drafts in the Video Studio first.");
  clipsAt.root.remove();
});

// What the page says: sentences, never an Error's fields, a code or a store
// key; links from stored addresses only to web pages; buttons that say why
// they cannot be used.
import test from 'node:test';
import assert from 'node:assert/strict';
import { settle, text, all, page, mounted, buttonOf, callsOf, answerConfirm } from './support.mjs';

const { errorText } = await import(page('core.js'));
const { actionButton } = await import(page('ui/action.js'));
const { placeOf } = await import(page('ui/places.js'));
const { webAddress, outsideLink } = await import(page('ui/links.js'));
const { stepText } = await import(page('chat.js'));
const { copyText, signInFailure } = await import(page('views/security-vault.js'));
const { previewFailure } = await import(page('views/core-settings.js'));
const { preparationText } = await import(page('views/reel-studio.js'));
const { eventTitle, countsText } = await import(page('views/marketing-production.js'));
const { postedText } = await import(page('views/community-manager.js'));
const { findView } = await import(page('views/registry.js'));
const pulse = await import(page('views/business-pulse.js'));
const growthPlan = await import(page('views/growth-plan.js'));
const reel = await import(page('views/reel-studio.js'));
const community = await import(page('views/community-manager.js'));
const projects = await import(page('views/projects.js'));

// An Error as the window's engine throws it: its message is not enumerable,
// its position is.
function engineError(Kind, message) {
  const e = new Kind(message);
  Object.assign(e, { line: 96, column: 42, sourceURL: 'qv://app/views/security-vault.js' });
  return e;
}

test('a rejection is shown as its sentence', () => {
  const cases = [
    ['The core said no', 'The core said no'],
    [engineError(TypeError, "undefined is not an object (evaluating 'navigator.clipboard.writeText')"), "undefined is not an object (evaluating 'navigator.clipboard.writeText')"],
    [engineError(Error, 'boom'), 'boom'],
    [{ name: 'NotAllowedError', message: 'The request is not allowed by the user agent.' }, 'The request is not allowed by the user agent.'],
    ['[memory:model:disk_full] There is not enough space for the memory model.', 'There is not enough space for the memory model.'],
    ['[memory:service:unreachable] Ollama is not responding on local port 11434. Retry memory setup.', 'Ollama is not responding on local port 11434. Retry memory setup.'],
    // Only the code at the start is the core's framing.
    ['Failed: [memory:model:x] y', 'Failed: [memory:model:x] y'],
    [undefined, 'The step failed without saying why.'],
    [{ code: 7 }, '{"code":7}'],
  ];
  for (const [error, want] of cases) assert.equal(errorText(error), want, String(want));
  assert.doesNotMatch(errorText(engineError(Error, 'x')), /line|column|sourceURL/);
});

test('an action that throws an Error shows its message beside the button', async () => {
  const a = actionButton({ label: 'Go', run: () => { throw engineError(TypeError, 'The clipboard refused'); } });
  await a.trigger();
  assert.equal(a.error.textContent, 'The clipboard refused');
});

test('the bridge token is written to the clipboard within the click, and a refusal is a sentence', async () => {
  const order = [];
  let written = null;
  const nav = { clipboard: { write: (items) => { order.push('write'); return items[0].data['text/plain'].then(async (b) => { written = await b.text(); }); } } };
  class Item { constructor(data) { this.data = data; } }
  const copying = copyText(() => { order.push('read'); return Promise.resolve(1234567890123); }, nav, Item);
  // The write starts before the core has answered.
  assert.deepEqual(order, ['write']);
  await copying;
  assert.equal(written, '1234567890123');
  // A core refusal is the core's sentence, not the clipboard's.
  await assert.rejects(copyText(() => Promise.reject('The bridge is not running'), nav, Item), (e) => e === 'The bridge is not running');
  const refusing = { clipboard: { write: () => Promise.reject(engineError(Error, 'The request is not allowed')) } };
  await assert.rejects(copyText(() => 'x', refusing, Item), (e) => errorText(e) === 'The request is not allowed');
  await assert.rejects(copyText(() => 'x', {}, Item), (e) => e === 'The clipboard is not available in this window');
});

test('sentences of the core that name a place by another name get a link to the page\'s place', async () => {
  const cases = [
    ["Trading is disabled for wallet 'w1'. Enable it in Settings → Trading.", '#/view/accounting?tab=trading'],
    ['DISCORD_BOT_TOKEN is not set in Settings → Social Media → Discord', '#/view/core-settings?tab=services&service=discord'],
    ['E-mail marketing needs its API key to be set; store it in Settings → Connected services → E-mail marketing', '#/view/core-settings?tab=services&service=E-mail+marketing'],
    ['There is nowhere to post: give channels, or store the channel ids of Discord or the chat ids of Telegram in Settings → Connected services', '#/view/core-settings?tab=services'],
    ['Runway needs the skill credential X_KEY to be set; store it in Settings → Skills and credentials', '#/view/core-settings?tab=skills'],
    ['Podcast Robot is disabled. Enable it in Settings > MCP Servers.', '#/view/plugins?tab=mcp'],
    ['No API key is stored for Anthropic: add one in Settings (the Settings button at the top of the main window)', '#/view/core-settings?tab=providers'],
    ['The address in Settings → Connected services → Invoice e-mail is not a URL: hello world', '#/view/core-settings?tab=services&service=Invoice+e-mail'],
    ['Nothing to see', null],
  ];
  for (const [sentence, href] of cases) assert.equal(placeOf(sentence) && placeOf(sentence).href, href, sentence);
  assert.equal(placeOf(cases[cases.length - 2][0]).label, 'Settings → Connected services → Invoice e-mail', 'the link names the section, not the rest of the sentence');
  const a = actionButton({ label: 'Order', run: () => { throw "Trading is disabled for wallet 'w1'. Enable it in Settings → Trading."; } });
  await a.trigger();
  assert.equal(a.error.firstChild.textContent, "Trading is disabled for wallet 'w1'. Enable it in Settings → Trading.");
  assert.equal(a.error.querySelector('a').getAttribute('href'), '#/view/accounting?tab=trading');
  assert.equal(a.error.querySelector('a').textContent, 'Open Accounting → Trading');
});

test('agent steps read as words, never as their type', () => {
  const cases = [
    [{ type: 'model_request', content: 'OpenAI · gpt-4o-mini' }, 'Asking OpenAI · gpt-4o-mini'],
    [{ type: 'tool_call', content: 'weather_now' }, 'Using a tool'],
    [{ type: 'tool_call', content: 'file_read' }, 'Reading a file'],
    [{ type: 'tool_call', content: 'crm_contacts_list' }, 'Looking up your data'],
    [{ type: 'tool_result', content: '3 results', metadata: { name: 'web_search' } }, 'Got an answer'],
    [{ type: 'tool_result', content: '{"path":"a.txt","bytes":3}', metadata: { name: 'file_write' } }, 'Got an answer'],
    [{ type: 'tool_result', content: '{"error":"The file a.txt is not there"}', metadata: { name: 'file_read' } }, 'It failed: The file a.txt is not there'],
    [{ type: 'notice', content: 'tiny does not take tools: it answers without them' }, 'tiny does not take tools: it answers without them'],
    [{ type: 'something_new', content: 'Said' }, 'Said'],
    [{ type: 'model_request' }, ''],
    [null, ''],
  ];
  for (const [step, want] of cases) assert.equal(stepText(step), want, JSON.stringify(step));
  assert.equal([...stepText({ type: 'tool_result', content: JSON.stringify({ error: 'x'.repeat(1000) }), metadata: { name: 't' } })].length, 301);
});

test('the voice preview and a provider sign-in keep the core\'s words and add what they mean', () => {
  assert.match(previewFailure('TTS generation failed', 'en-GB-SoniaNeural'), /^TTS generation failed\. The speech synthesiser .*"en-GB-SoniaNeural".*edge-tts installed/);
  assert.equal(previewFailure('Failed to run edge-tts (python): no such file', 'x'), 'Failed to run edge-tts (python): no such file');
  const refused = '403: Sign in with the verified Team account for this saved connection';
  assert.match(signInFailure(refused), /^403: Sign in with the verified Team account for this saved connection\. No verified Team account is signed in on this computer/);
  assert.equal(signInFailure('Account connection did not complete. Reconnect and try again.'), 'Account connection did not complete. Reconnect and try again.');
});

test('a session names its references, and run history reads as words', () => {
  assert.equal(preparationText({ referenceId: 'ref_9f2', referenceName: 'Garden reel', state: 'planned' }), 'Garden reel: planned');
  assert.equal(preparationText({ referenceId: 'ref_9f2', referenceName: null, state: 'pending' }), 'A reference that is no longer stored: waiting');
  assert.equal(preparationText({ referenceId: 'ref_9f2', referenceName: 'https://video.example/a', state: 'done' }), 'https://video.example/a: drafted');
  assert.equal(eventTitle('daily-run'), 'Daily run');
  assert.equal(eventTitle('evidence-handoff'), 'Evidence hand-off');
  assert.equal(eventTitle('custom_note'), 'Custom note');
  assert.equal(countsText({ drafted: 3, reviewItems: 2 }), '3 drafted, 2 for review');
  assert.equal(countsText({ approvedArtifacts: 1, events: 4, someOtherCount: 5 }), '1 approved artefact, 4 events, some other count: 5');
});

test('only web addresses from stored records become links', async () => {
  for (const [url, ok] of [['https://news.example/a', true], ['http://127.0.0.1:9/x', true], ['javascript:alert(1)', false], [' JAVASCRIPT:alert(1)', false],
    ['data:text/html,x', false], ['file:///etc/passwd', false], ['qv://app/index.html', false], ['/relative', false], [null, false]]) {
    assert.equal(webAddress(url), ok, String(url));
    const node = outsideLink(url, 'Title');
    assert.equal(node.tagName, ok ? 'A' : 'CODE', String(url));
    if (ok) assert.equal(node.getAttribute('rel'), 'noopener noreferrer');
  }
  const bad = 'javascript:window.__QV__.invoke("backup_restore")';
  const views = [
    [pulse, { news_topics_list: () => [], news_items_list: () => [{ id: 'n1', title: 'Headline', url: bad, category: 'c', read: false }] }, '[data-news="n1"]'],
    [growthPlan, { growth_campaigns_list: () => [{ id: 'c1', name: 'Spring' }], growth_campaign_get: () => ({ id: 'c1', name: 'Spring' }),
      growth_source_materials_list: () => [{ id: 'm1', title: 'Guide', url: bad }] }, '#main, body'],
    [reel, { video_research: (a) => (a.operation === 'list' ? [{ id: 'r1', url: bad, title: 'Ref' }] : []) }, '[data-id="r1"]'],
  ];
  for (const [mod, handlers] of views) {
    const { root } = await mounted(mod, handlers);
    for (const a of root.querySelectorAll('a[href]')) assert.doesNotMatch(a.getAttribute('href'), /^\s*javascript:/i, mod === reel ? 'reel' : 'view');
  }
  const { root } = await mounted(reel, { video_research: (a) => (a.operation === 'list' ? [{ id: 'r1', url: bad, title: 'Ref' }] : []) });
  assert.ok([...root.querySelectorAll('code')].some((c) => c.textContent === bad), 'the address is shown, not followed');
});

test('a community post says how many destinations, and nothing is sent with none ticked', async () => {
  assert.equal(postedText(1), 'Posted to 1 destination.');
  assert.equal(postedText(2, 'Hello'), 'Posted “Hello” to 2 destinations.');
  const dest = { network: 'discord', target: 'c-1' };
  const { core, root } = await mounted(community, {
    community_post_connections: () => ({ discord: { connected: true, channels: ['c-1'] }, telegram: { connected: false, chats: [] } }),
    community_announcement_destinations: () => ({ destinations: [dest] }),
    community_post_run_now: () => ({ message: 'Hi all', posted: 1, results: [{ ...dest, ok: true }] }),
  });
  const send = root.querySelector('#cm-announce');
  assert.equal(send.disabled, false);
  const box = root.querySelector('#cm-dest-0');
  box.checked = false;
  box.dispatchEvent(new Event('change', { bubbles: true }));
  assert.equal(send.disabled, true);
  assert.equal(root.querySelector('#cm-run-now').disabled, true);
  assert.equal(send.parentNode.querySelector('.action-why').textContent, 'Tick at least one destination.');
  assert.equal(send.getAttribute('title'), 'Tick at least one destination.');
  box.checked = true;
  box.dispatchEvent(new Event('change', { bubbles: true }));
  assert.equal(send.disabled, false);
  assert.equal(send.parentNode.querySelector('.action-why').hidden, true);
  root.querySelector('#cm-run-now').click();
  await answerConfirm(true);
  assert.equal(text(root, '#cm-outcome .hint'), 'Posted “Hi all” to 1 destination.');
  assert.equal(callsOf(core, 'community_post_run_now').length, 1);
  // With no destinations at all, neither button is offered.
  const none = await mounted(community, {
    community_post_connections: () => ({ discord: { connected: false, channels: [] }, telegram: { connected: false, chats: [] } }),
    community_announcement_destinations: () => ({ destinations: [] }),
  });
  assert.equal(none.root.querySelector('#cm-announce').disabled, true);
  assert.equal(none.root.querySelector('#cm-announce').parentNode.querySelector('.action-why').textContent, 'There is no destination to send to yet.');
  assert.deepEqual([...none.root.querySelectorAll('#cm-destinations a')].map((a) => a.getAttribute('href')),
    ['#/view/core-settings?tab=services&service=discord', '#/view/core-settings?tab=services&service=telegram']);
  assert.doesNotMatch(text(none.root, '#cm-destinations'), /[A-Z]+_[A-Z_]+/, 'no key name in the sentence');
});

test('a blocked button stays blocked after it ran, and a busy label has one ellipsis', async () => {
  let release;
  const a = actionButton({ label: 'Restore a backup…', run: () => new Promise((r) => { release = r; }) });
  const running = a.trigger();
  assert.equal(a.button.textContent, 'Restore a backup…');
  a.block('Not now.');
  release();
  await running;
  assert.equal(a.button.disabled, true);
  a.block(null);
  assert.equal(a.button.disabled, false);
  assert.equal(a.button.hasAttribute('title'), false);
  assert.equal(actionButton({ label: 'Save', run: () => {} }).button.textContent, 'Save');
  const b = actionButton({ label: 'Save', run: () => new Promise(() => {}) });
  b.trigger();
  assert.equal(b.button.textContent, 'Save…');
});

test('the topics of a project hold no stray text, and a file delete asks in the future tense', async () => {
  const { root } = await mounted(projects, {
    list_projects: () => [{ id: 'p1', name: 'Plans' }],
    list_topics: () => [{ id: 't1', name: 'Week 1' }],
  }, { tab: 'chats' });
  root.querySelector('[data-project="p1"] button').click();
  await settle(10);
  assert.match(text(root, '#chat-topics'), /Week 1/);
  assert.doesNotMatch(text(root, '#chat-topics'), /null/);
  const files = await mounted(projects, {
    get_home_dir: () => '/home/u',
    fs_list_dir: () => [{ name: 'a.txt', path: '/home/u/a.txt', is_dir: false, size: 1 }],
  }, { tab: 'files' });
  const del = buttonOf(files.root, 'Delete');
  assert.ok(del, 'a file row has Delete');
  del.click();
  await settle();
  assert.equal(document.querySelector('dialog[open] p, dialog p').textContent, 'The file will be deleted.');
  await answerConfirm(false);
  assert.equal(findView('household').title, 'Household');
});

// The memory health report, as the bundle makes it, read in both places that show it.
test('the memory health names where its problems are fixed, never the setting or step behind them', async () => {
  const settingsView = await import(page('views/core-settings.js'));
  const plugins = await import(page('views/plugins.js'));
  const server = (running) => ({ address: '127.0.0.1:11434', running, version: running ? '0.5' : null });
  const cases = [
    { report: { server: server(true), model: { name: null, present: null, error: 'No embedding model is set: set the backend setting skillEmbeddingModel' } },
      // Each view offers the way to its own field: Settings the field below, Skills the Settings tab.
      said: 'None chosen yet: type its name under Model.', saidThere: 'None chosen yet: Settings → Memory engine.' },
    { report: { server: server(false), model: { name: 'nomic', present: null, error: 'The local model server is not running on 127.0.0.1:11434: start it (memory setup)' } },
      said: 'The local model server is not running on 127.0.0.1:11434: start it under Diagnostics → Model server.' },
    { report: { server: server(true), model: { name: 'nomic', present: false, error: 'The model "nomic" is not on the local model server: download it (memory setup)' } },
      said: 'The model "nomic" is not on the local model server: download it under Diagnostics → Model server.' },
  ];
  for (const { report, said, saidThere = said } of cases) {
    const full = { ...report, embedding: { ok: false, dims: null, error: report.model.error }, index: { skills: 0, embedded: 0, fresh: true }, healthy: false, checkedAt: Date.UTC(2026, 0, 2, 3, 4, 5) };
    const handlers = {
      get_memory_health: () => ({ data: full }), settings_kv_get: () => null,
    };
    const inSettings = await mounted(settingsView, handlers, { tab: 'memory' });
    const shown = text(inSettings.root, '#memory-health');
    assert.ok(shown.includes(said), shown);
    assert.ok(shown.includes(`Checked${new Date(full.checkedAt).toLocaleString()}`), shown);
    const inPlugins = await mounted(plugins, { ...handlers, list_catalog_plugins: () => [] }, { tab: 'memory' });
    const there = text(inPlugins.root, '#memory-health');
    assert.ok(there.includes(saidThere), there);
    for (const t of [shown, there]) assert.doesNotMatch(t, /skillEmbeddingModel|backend setting|memory setup/);
    inSettings.root.remove();
    inPlugins.root.remove();
  }
});

test('a part left out of a box is left out, never written as "null"; a snapshot with no campaign says how to get one', async () => {
  const analytics = await import(page('views/analytics.js'));
  const { root } = await mounted(analytics, {
    growth_campaign_insights: () => ({ totals: { campaigns: 0 }, campaigns: [] }),
    growth_campaigns_list: () => [], social_posts_counts: () => ({}),
  });
  assert.doesNotMatch(text(root, '#an-insights'), /null/);
  assert.match(text(root, '#an-insights'), /Campaigns: 0/);
  // With no campaign a snapshot is not sent to be refused by a field's name.
  root.querySelector('#an-snapshot-metric').value = 'followers';
  root.querySelector('#an-snapshot-value').value = '5';
  root.querySelector('#an-snapshot').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.equal(text(root, '#an-snapshot-outcome'), 'There is no campaign yet: make one under Marketing → Campaigns first.');
  root.remove();
});

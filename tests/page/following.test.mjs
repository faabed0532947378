// The page follows the core: what one part changes, the parts that show it
// ask again (top bar, status chips, voice, home, tabs opened again).
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page, mounted, answerConfirm } from './support.mjs';

const { mountAssistant, mountBusiness, BUSINESS_CHANGES } = await import(page('topbar.js'));
const { mountStatus } = await import(page('status.js'));
const { callNotices } = await import(page('notices.js'));
const home = await import(page('views/command-center-radial.js'));
const accounting = await import(page('views/accounting.js'));
const social = await import(page('views/social-hub.js'));
const marketing = await import(page('views/marketing-production.js'));
const crm = await import(page('views/crm.js'));
const projects = await import(page('views/projects.js'));
const diagnostics = await import(page('views/diagnostics.js'));

const openTab = async (root, key) => { root.querySelector(`[role=tab][data-tab="${key}"]`).click(); await settle(10); };
const options = (root, selector) => [...root.querySelectorAll(`${selector} option`)].map((o) => o.textContent);

test('notices reach the parts that asked, only after success, and replay the latest on request', async () => {
  const n = callNotices();
  const seen = [];
  const invoke = n.watched(async (name, args) => { if (args.fail) throw 'No'; return `${name} done`; });
  const off = n.after(['a', 'b'], (c) => seen.push([c.name, c.args.x, c.value]));
  await invoke('a', { x: 1 });
  await invoke('c', { x: 2 });
  await invoke('b', { fail: true }).catch(() => {});
  await invoke('b', { x: 3 });
  off();
  await invoke('a', { x: 4 });
  assert.deepEqual(seen, [['a', 1, 'a done'], ['b', 3, 'b done']]);
  const late = [];
  n.after(['b', 'a'], (c) => late.push(c.args.x), { replay: true });
  assert.deepEqual(late, [4], 'the newest of the names asked for');
});

// Businesses and the active id behind a fake core, as the registry keeps them.
function registry({ stored = undefined, list = null } = {}) {
  const state = { active: stored, list: list || [{ id: 'default', name: 'My Business' }] };
  const core = fakeCore({
    get_home_dir: () => '/h',
    fs_read_text_file: () => { if (state.active === undefined) throw 'File does not exist'; return JSON.stringify({ activeBusinessId: state.active }); },
    list_businesses: () => JSON.stringify(state.list),
    create_business: ({ name }) => { const b = { id: `biz_${state.list.length}`, name }; state.list.push(b); return JSON.stringify(b); },
    rename_business: ({ businessId, name }) => { state.list.find((b) => b.id === businessId).name = name; return 'Renamed'; },
    set_active_business: ({ businessId }) => { state.active = businessId; return 'Active business set'; },
  });
  return { core, state };
}

test('the top bar follows businesses made, renamed and made active elsewhere on the page', async () => {
  const { core, state } = registry({ stored: 'default' });
  const root = document.createElement('div');
  const switched = [];
  mountBusiness(root, core, { onSwitch: (id) => switched.push(id) });
  await settle();
  assert.deepEqual(options(root, '#business-select'), ['My Business']);
  // What Business Builder does, through the same core.
  const made = JSON.parse(await core.invoke('create_business', { name: 'Shop' }));
  await settle();
  assert.deepEqual(options(root, '#business-select'), ['My Business', 'Shop']);
  assert.equal(root.querySelector('#business-select').value, 'default');
  await core.invoke('set_active_business', { businessId: made.id });
  await core.invoke('rename_business', { businessId: made.id, name: 'Corner shop' });
  await settle();
  assert.deepEqual(options(root, '#business-select'), ['My Business', 'Corner shop']);
  assert.equal(root.querySelector('#business-select').value, made.id);
  // Choosing the other one here stores it and opens the view again.
  const select = root.querySelector('#business-select');
  select.value = 'default';
  select.dispatchEvent(new Event('change'));
  await settle();
  assert.equal(state.active, 'default');
  assert.deepEqual(switched, ['default']);
  assert.ok(BUSINESS_CHANGES.includes('workspace_pilot_import'));
});

test('a profile with no active business stores the one shown; a stored id the list lacks is shown as the core uses it', async () => {
  for (const [stored, list, want, active] of [
    [undefined, null, ['My Business'], 'default'],
    ['', [{ id: 'biz_1', name: 'Shop' }], ['Shop'], 'biz_1'],
    ['biz_gone', null, ['My Business', 'biz_gone'], 'biz_gone'],
  ]) {
    const { core, state } = registry({ stored, list });
    const root = document.createElement('div');
    mountBusiness(root, core);
    await settle();
    assert.deepEqual(options(root, '#business-select'), want, String(stored));
    assert.equal(root.querySelector('#business-select').value, active);
    assert.equal(state.active, active, 'the core holds what the bar shows');
    assert.equal(core.calls.filter((c) => c.name === 'set_active_business').length, stored ? 0 : 1);
  }
});

test("the bridge chip follows the core's event, never an older answer, and is asked again after a start or stop", async () => {
  let answer;
  let running = false;
  const core = fakeCore({
    runtime_mode_status: () => ({}),
    bridge_status: () => new Promise((r) => { answer = () => r({ running: false, port: 7842 }); }),
    heartbeat_status: () => ({ running: false }),
    tunnel_status: () => ({ running: false }),
    bridge_stop: () => { running = false; return null; },
  });
  const root = document.createElement('div');
  mountStatus(root, { ...core, connected: true, address: (id) => `#/view/${id}` });
  await settle();
  // The bridge starts while the first question is still out.
  core.emit('bridge-status', { running: true, port: 7842, connectedClients: 0 });
  assert.equal(text(root, '#chip-bridge'), 'Bridge: on :7842');
  answer();
  await settle();
  assert.equal(text(root, '#chip-bridge'), 'Bridge: on :7842', 'the older answer does not cover the event');
  assert.match(root.querySelector('#chip-bridge').className, /good/);
  await core.invoke('bridge_stop', {});
  await settle();
  answer();
  await settle();
  assert.equal(text(root, '#chip-bridge'), 'Bridge: off');
  assert.equal(running, false);
});

test('push to talk starts the recogniser first, and without one shows its refusal instead of Listening', async () => {
  let refuse = 'Failed to start voice: no speech model is set up';
  const core = fakeCore({
    get_config: () => ({}),
    start_voice_recognition: () => { if (refuse) throw refuse; return null; },
    set_ptt_mode: () => null,
    stop_voice_recognition: () => null,
  });
  const root = document.createElement('div');
  mountAssistant(root, core);
  root.querySelector('#voice-ptt').click();
  await settle();
  assert.equal(text(root, '#voice-error'), `${refuse}. See Settings → Voice → Speech model`);
  assert.equal(text(root, '#voice-state'), 'Voice off');
  assert.equal(root.querySelector('#voice-ptt').getAttribute('aria-pressed'), 'false');
  assert.ok(!core.calls.some((c) => c.name === 'set_ptt_mode'));
  // Push to talk armed elsewhere while nothing listens: still off.
  core.emit('voice-state', 'listening');
  assert.equal(text(root, '#voice-state'), 'Voice off');
  // The sentence goes with the next view.
  window.dispatchEvent(new Event('hashchange'));
  assert.equal(text(root, '#voice-error'), '');

  refuse = '';
  root.querySelector('#voice-ptt').click();
  await settle();
  assert.deepEqual(core.calls.filter((c) => c.name !== 'get_config').map((c) => c.name), ['start_voice_recognition', 'start_voice_recognition', 'set_ptt_mode']);
  assert.equal(core.calls.filter((c) => c.name === 'start_voice_recognition').at(-1).args.skipWake, false);
  core.emit('voice-state', 'listening');
  assert.equal(text(root, '#voice-state'), 'Listening');
  assert.equal(root.querySelector('#voice-ptt').getAttribute('aria-pressed'), 'true');
});

test("home's assistant card shows a typed exchange, also one made before it opened", async () => {
  const core = fakeCore({
    tasks_list: () => [], personal_tasks_list: () => [], growth_review_items_list: () => [], heartbeat_status: () => null,
    send_agent_message_stream: ({ message }) => ({ response: `Echo: ${message}`, finished: true }),
  });
  const root = document.createElement('section');
  home.mount(root, fakeContext(core, { panels: { chat: document.createElement('div') } }));
  await settle();
  assert.match(text(root, '#home-reply'), /Nothing said yet/);
  await core.invoke('send_agent_message_stream', { projectId: 'p', topicId: 't', message: 'hello' });
  assert.equal(text(root, '#home-heard'), 'You: hello');
  assert.equal(text(root, '#home-reply'), 'Echo: hello');
  const again = document.createElement('section');
  home.mount(again, fakeContext(core, { panels: { chat: document.createElement('div') } }));
  assert.equal(text(again, '#home-reply'), 'Echo: hello');
});

test('tabs opened again show what another tab changed', async (t) => {
  await t.test("a new account is a category of Transactions' filter and form", async () => {
    const chart = [{ id: 'sales', code: '4000', name: 'Sales', type: 'income', active: true }];
    const { core, root } = await mounted(accounting, {
      acc_coa_list: () => chart.slice(), acc_transactions_list: () => [],
      acc_coa_upsert: ({ data }) => { const a = { id: 'fees', active: true, ...data }; chart.push(a); return a; },
    });
    assert.ok(!options(root, '#acc-tx-category').includes('6100 Fees'));
    root.querySelector('#acc-tx-form-description').value = 'half typed';
    await core.invoke('acc_coa_upsert', { data: { code: '6100', name: 'Fees', type: 'expense' } });
    await openTab(root, 'accounts');
    await openTab(root, 'transactions');
    assert.ok(options(root, '#acc-tx-category').includes('6100 Fees'));
    assert.ok(options(root, '#acc-tx-form-categoryAccountId').includes('6100 Fees'));
    assert.equal(root.querySelector('#acc-tx-form-description').value, 'half typed', 'what was typed stays');
  });

  await t.test("drafts composed are in Posting Queue's Posts tab", async () => {
    const posts = [];
    const { root } = await mounted(social, {
      social_posts_list: () => posts.slice(), social_posts_counts: () => ({ draft: posts.length, total: posts.length }),
      social_posts_compose: () => { posts.push({ id: 'p1', network: 'x', status: 'draft', text: 'Fresh bread' }); return { posts: posts.slice() }; },
    });
    assert.equal(root.querySelectorAll('#sh-posts [data-id]').length, 0);
    await openTab(root, 'compose');
    root.querySelector('#sh-compose-go').click();
    await settle(10);
    await openTab(root, 'posts');
    assert.deepEqual([...root.querySelectorAll('#sh-posts [data-id]')].map((n) => n.dataset.id), ['p1']);
    assert.match(text(root, '#sh-counts'), /draft: 1/);
  });

  await t.test("a new campaign is in Daily run's picker", async () => {
    const campaigns = [{ id: 'c1', name: 'Spring', status: 'active' }];
    const { core, root } = await mounted(marketing, {
      growth_campaigns_list: () => campaigns.slice(), growth_source_materials_list: () => [],
      growth_campaign_save: ({ rowJson }) => { const c = { id: 'c2', status: 'active', ...JSON.parse(rowJson) }; campaigns.push(c); return c; },
    }, { tab: 'run' });
    assert.deepEqual(options(root, '#run-campaign'), ['Spring']);
    await openTab(root, 'campaigns');
    await core.invoke('growth_campaign_save', { rowJson: JSON.stringify({ name: 'Summer' }) });
    await openTab(root, 'run');
    assert.deepEqual(options(root, '#run-campaign'), ['Spring', 'Summer']);
  });

  await t.test("the contact summary counts a follow-up just added", async () => {
    const activities = [];
    const { root } = await mounted(crm, {
      crm_businesses_list: () => [{ id: 'b1', name: 'Shop' }],
      crm_contacts_list: () => [{ id: 'k1', name: 'Ada' }],
      crm_contacts_summary: () => `1 contacts at 0 companies, ${activities.filter((a) => a.followUpDate).length} open follow-ups.`,
      crm_activities_list: () => activities.slice(), crm_deals_list: () => [],
      crm_activity_create: ({ data }) => { activities.push(data); return data; },
    });
    assert.match(text(root, '#crm-summary'), /0 open follow-ups/);
    [...root.querySelectorAll('#crm-contacts button')].find((b) => b.textContent === 'Open').click();
    await settle();
    root.querySelector('#crm-activity-form-followUpDate').value = '2026-05-01';
    root.querySelector('#crm-activity-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(10);
    assert.match(text(root, '#crm-summary'), /1 open follow-ups/);
  });

  await t.test('the data folder listed again after a backup, and when the tab opens again', async () => {
    const entries = [{ name: 'config.json', is_dir: false }];
    const { root } = await mounted(projects, {
      get_home_dir: () => '/h', get_documents_dir: () => '/h/Documents', fs_list_dir: () => entries.slice(),
      backup_create: () => { entries.push({ name: 'backups', is_dir: true }); return { path: '/h/.dravik/backups/b.zip', size_bytes: 10, file_count: 1 }; },
      backup_restore: () => { entries.splice(0, entries.length, { name: 'restored.json', is_dir: false }); return { restored_from: '/h/b.zip', file_count: 1 }; },
    }, { tab: 'backups' });
    assert.deepEqual(all(root, '#backup-replaced li'), ['config.json']);
    root.querySelector('#backup-create').click();
    await settle(10);
    assert.deepEqual(all(root, '#backup-replaced li'), ['config.json', 'backups/']);
    root.querySelector('#backup-restore').click();
    await answerConfirm(true);
    assert.deepEqual(all(root, '#backup-replaced li'), ['restored.json']);
    entries.push({ name: 'later.txt', is_dir: false });
    await openTab(root, 'files');
    await openTab(root, 'backups');
    assert.deepEqual(all(root, '#backup-replaced li'), ['restored.json', 'later.txt']);
  });
});

test('the model server badge follows the server: after Start, and while the tab is open when it goes away or comes back', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  let up = false;
  const core = fakeCore({
    check_ollama_installed: () => true, get_ollama_models_path: () => '/m',
    list_ollama_models: () => { if (!up) throw 'The local model server is not running'; return [{ name: 'qwen2.5' }]; },
    ensure_ollama_running: () => { up = true; return 'started'; },
    detect_hardware_and_recommend: () => ({}), get_system_metrics: () => ({}),
  });
  const root = document.createElement('div');
  document.body.append(root);
  const cleanup = await diagnostics.mount(root, fakeContext(core, { params: { tab: 'models' } }));
  await settle(10);
  const badge = () => text(root, '#diag-ollama-installed');
  const startShown = () => !root.querySelector('#diag-ollama-start').parentNode.hidden;
  const stopHint = root.querySelector('#diag-ollama-stop');
  assert.equal(badge(), 'Installed, not running');
  assert.ok(startShown());
  assert.equal(stopHint.hidden, true);
  assert.equal(text(root, '#diag-models + .hint'), 'Start the model server above to list its models.');

  root.querySelector('#diag-ollama-start').click();
  await settle(10);
  assert.equal(badge(), 'Running');
  assert.equal(text(root, '#diag-server-outcome'), 'Started.');
  assert.ok(!startShown());
  // No core command stops it: the page says what does.
  assert.equal(stopHint.hidden, false);
  assert.equal(stopHint.textContent, diagnostics.SERVER_STOP_TEXT);
  assert.deepEqual(all(root, '#diag-models .name'), ['qwen2.5']);

  // Ended outside the program: the next look says so and offers Start again.
  up = false;
  t.mock.timers.tick(diagnostics.SERVER_EVERY_MS);
  await settle(10);
  assert.equal(badge(), 'Installed, not running');
  assert.ok(startShown());
  assert.equal(stopHint.hidden, true);
  assert.deepEqual(all(root, '#diag-models .name'), []);

  up = true;
  t.mock.timers.tick(diagnostics.SERVER_EVERY_MS);
  await settle(10);
  assert.equal(badge(), 'Running');
  assert.deepEqual(all(root, '#diag-models .name'), ['qwen2.5']);

  // Closed, the view asks no more.
  cleanup();
  const asked = core.calls.length;
  t.mock.timers.tick(3 * diagnostics.SERVER_EVERY_MS);
  await settle(10);
  assert.equal(core.calls.length, asked);
  root.remove();
});

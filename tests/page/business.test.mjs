// The business area's views (businesses and the Team workspace, websites,
// tasks, news, the support desk, bug reports, household lists, health and
// podcasts) on a fake core: what each asks, and how answers and the core's
// sentences show.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { activeBusinessId } = await import(page('ui/active-business.js'));
const bb = await import(page('views/build-a-business.js'));
const todo = await import(page('views/todo.js'));
const ws = await import(page('views/website-studio.js'));
const pulse = await import(page('views/business-pulse.js'));
const hub = await import(page('views/intelligence-hub.js'));
const bugs = await import(page('views/bug-tracking.js'));
const grocery = await import(page('views/grocery-list.js'));
const household = await import(page('views/household.js'));
const health = await import(page('views/my-health.js'));
const podcasts = await import(page('views/podcasts.js'));
const noTools = await import(page('views/no-tools.js'));

const HOME = '/home/me';
const CONFIG = `${HOME}/.dravik/config.json`;

// The business registry as the core keeps it: a list and the active id in
// config.json, read through the file command.
function businessCore(extra = {}, { active = 'biz_2', config } = {}) {
  const state = {
    active,
    list: [{ id: 'default', name: 'My Business' }, { id: 'biz_2', name: 'Bakery' }],
  };
  const core = fakeCore({
    get_home_dir: () => HOME,
    fs_read_text_file: ({ path }) => {
      assert.equal(path, CONFIG);
      if (config !== undefined) { if (config instanceof Error) throw config.message; return config; }
      return JSON.stringify({ activeBusinessId: state.active });
    },
    list_businesses: () => JSON.stringify(state.list, null, 2),
    set_active_business: ({ businessId }) => { state.active = businessId; return 'Active business set'; },
    create_business: ({ name }) => { const b = { id: `biz_${state.list.length + 1}`, name }; state.list.push(b); return JSON.stringify(b); },
    rename_business: ({ businessId, name }) => { state.list.find((b) => b.id === businessId).name = name; return 'ok'; },
    ...extra,
  });
  core.state = state;
  return core;
}

const mountView = async (mod, core, id, params = {}) => {
  const root = document.createElement('section');
  document.body.append(root);
  await mod.mount(root, fakeContext(core, { view: { id, title: id }, params, panels: {} }));
  await settle(10);
  return root;
};
const submit = (form) => form.dispatchEvent(new Event('submit', { cancelable: true }));
const setField = (root, selector, value) => { const n = root.querySelector(selector); if (n.type === 'checkbox') n.checked = value; else n.value = value; };
const names = (core) => core.calls.map((c) => c.name);
const last = (core, name) => [...core.calls].reverse().find((c) => c.name === name);
// Clicks the confirming button of the dialog that opens next.
const confirmNext = async () => { await settle(); document.querySelector('[data-confirm="yes"]').click(); };

test('the active business comes from the core every time, "default" when unset', async () => {
  for (const [config, want] of [
    [JSON.stringify({ activeBusinessId: 'biz_9' }), 'biz_9'],
    ['\uFEFF{"activeBusinessId":"biz_3"}', 'biz_3'],
    [JSON.stringify({ activeBusinessId: '' }), 'default'],
    [JSON.stringify({ activeBusinessId: 7 }), 'default'],
    ['not json', 'default'],
    [new Error('File does not exist'), 'default'],
  ]) {
    const core = businessCore({}, { config });
    assert.equal(await activeBusinessId(core.invoke), want, String(config));
  }
  const locked = businessCore({}, { config: new Error('Permission denied') });
  await assert.rejects(activeBusinessId(locked.invoke), (e) => e === 'Permission denied');
});

test('businesses: the active one is marked; switching and creating go through the core', async () => {
  const core = businessCore();
  const root = await mountView(bb, core, 'build-a-business');
  assert.deepEqual(all(root, '#bb-businesses .biz.active .business-name'), ['Bakery']);
  const makeActive = [...root.querySelectorAll('#bb-businesses [data-business="default"] button')].find((b) => b.textContent === 'Make active');
  makeActive.click();
  await settle(10);
  assert.deepEqual(last(core, 'set_active_business').args, { businessId: 'default' });
  assert.deepEqual(all(root, '#bb-businesses .biz.active .business-name'), ['My Business']);

  setField(root, '#bb-new-name', 'Flower Shop');
  submit(root.querySelector('#bb-new'));
  await settle(10);
  assert.deepEqual(last(core, 'create_business').args, { name: 'Flower Shop' });
  assert.equal(core.state.active, 'biz_3', 'made active as the form asked');
  assert.deepEqual(all(root, '#bb-businesses .biz.active .business-name'), ['Flower Shop']);
});

test('a business is renamed to what was typed, never to a blank name, and its internal id is not shown', async () => {
  const core = businessCore();
  const root = await mountView(bb, core, 'build-a-business');
  const row = root.querySelector('#bb-businesses [data-business="biz_2"]');
  assert.doesNotMatch(row.textContent, /biz_2/, 'the id is the program\'s, not the person\'s');
  const rename = [...row.querySelectorAll('button')].find((b) => b.textContent === 'Rename');
  rename.click();
  await settle(10);
  for (const typed of ['', '   ']) {
    root.querySelector('#bb-businesses [data-business="biz_2"] input.rename').value = typed;
    rename.click();
    await settle(10);
    assert.equal(names(core).includes('rename_business'), false, JSON.stringify(typed));
    assert.equal(text(root, '#bb-businesses [data-business="biz_2"] .action-error'), 'Type the new name of the business first.');
  }
  root.querySelector('#bb-businesses [data-business="biz_2"] input.rename').value = '  Corner Bakery ';
  rename.click();
  await settle(10);
  assert.deepEqual(last(core, 'rename_business').args, { businessId: 'biz_2', name: 'Corner Bakery' });
  assert.deepEqual(all(root, '#bb-businesses .biz.active .business-name'), ['Corner Bakery']);
});

test('the Team tab shares the active business under its id, and a business picked there becomes the active one', async () => {
  const shared = [{ id: 'p0', name: 'Personal', isPersonal: true }, { id: 'default', name: 'My Business', appBusinessId: 'default', isPersonal: false },
    { id: 'c-old', name: 'Bakery', appBusinessId: 'biz_2', isPersonal: false }, { id: 'c-team', name: 'Joined shop', isPersonal: false }];
  const core = businessCore({
    crm_businesses_list: () => shared,
    workspace_pilot_status: () => ({ status: 'not-configured' }),
    workspace_pilot_start: () => { throw '403: Sign in with the verified Team account for this saved connection'; },
  });
  const root = await mountView(bb, core, 'build-a-business', { tab: 'team' });
  assert.match(text(root, '#team-status'), /^Bakery: Not shared/);
  assert.equal(last(core, 'workspace_pilot_status').args.businessId, 'c-old');
  assert.equal(root.querySelector('#team-add-business'), null, 'nothing to add: the CRM follows the list');
  assert.ok(root.querySelector('#team-join'), 'a business with no connection can join');
  root.querySelector('#team-start').click();
  await settle(10);
  assert.equal(text(root, '#team-start + .action-error'), '403: Sign in with the verified Team account for this saved connection');

  const pick = root.querySelector('#team-business');
  pick.value = 'default';
  pick.dispatchEvent(new Event('change'));
  await settle(10);
  assert.equal(core.state.active, 'default');
  assert.match(text(root, '#team-status'), /^My Business: Not shared/);
  // One the program's list lacks is shown, and the active business stays.
  root.querySelector('#team-business').value = 'c-team';
  root.querySelector('#team-business').dispatchEvent(new Event('change'));
  await settle(10);
  assert.equal(core.state.active, 'default');
  assert.match(text(root, '#team-status'), /^Joined shop: Not shared/);
});

test('a connected Team business lists and adds shared tasks and makes invitations', async () => {
  const shared = [{ id: 't1', title: 'From the host', done: false }];
  const core = businessCore({
    crm_businesses_list: () => [{ id: 'c1', name: 'Bakery', appBusinessId: 'biz_2', isPersonal: false }],
    workspace_pilot_status: () => ({ status: 'connected', connection: { workspaceId: 'ws_1', isHost: true, endpoint: 'http://127.0.0.1:9' }, capabilities: { role: 'owner' } }),
    workspace_pilot_request: ({ resource, method, body, businessId, workspaceId }) => {
      assert.equal(businessId, 'c1');
      assert.equal(workspaceId, 'ws_1');
      if (resource === 'tasks' && method === 'GET') return shared;
      if (resource === 'tasks' && method === 'POST') { shared.push({ id: 't2', title: body.title }); return shared[1]; }
      if (resource === 'invitations') return { workspaceId: 'ws_1', code: 'c0de', role: body.role };
      if (resource === 'members') throw 'Only the workspace owner can list members';
      throw `unexpected ${method} ${resource}`;
    },
    workspace_invitation_senders: () => [],
  });
  const root = await mountView(bb, core, 'build-a-business', { tab: 'team' });
  assert.match(text(root, '#team-status'), /Connected to workspace ws_1 \(hosted on this computer, role owner\)/);
  assert.deepEqual(all(root, '#team-tasks .task-title'), ['From the host']);
  setField(root, '#team-task-new-title', 'From the page');
  submit(root.querySelector('#team-task-new'));
  await settle(10);
  assert.deepEqual(all(root, '#team-tasks .task-title'), ['From the host', 'From the page']);
  assert.ok(last(core, 'workspace_pilot_request').args.requestId || core.calls.some((c) => c.args.method === 'POST' && c.args.requestId));

  setField(root, '#team-invite-role', 'viewer');
  submit(root.querySelector('#team-invite'));
  await settle(10);
  assert.deepEqual(JSON.parse(root.querySelector('#team-invitation').value), { workspaceId: 'ws_1', code: 'c0de', role: 'viewer' });
  root.querySelector('#team-members-show').click();
  await settle(10);
  assert.equal(text(root, '#team-members-show + .action-error'), 'Only the workspace owner can list members');
});

test('task filters by status and due date', () => {
  const tasks = [
    { id: 'a', status: 'open', dueDate: '2026-01-01' },
    { id: 'b', status: 'done', dueDate: '2026-01-01' },
    { id: 'c', status: 'blocked', dueDate: '2026-01-05' },
    { id: 'd', status: 'in_progress' },
    { id: 'e', dueDate: '2026-01-09' },
  ];
  const day = '2026-01-05';
  for (const [filter, ids] of [
    [{}, ['a', 'b', 'c', 'd', 'e']],
    [{ status: 'active' }, ['a', 'c', 'd', 'e']],
    [{ status: 'open' }, ['a', 'e']],
    [{ due: 'overdue' }, ['a']],
    [{ due: 'today' }, ['c']],
    [{ due: 'upcoming' }, ['e']],
    [{ due: 'none' }, ['d']],
    [{ status: 'done', due: 'overdue' }, []],
  ]) {
    assert.deepEqual(todo.filterTasks(tasks, filter, day).map((t) => t.id), ids, JSON.stringify(filter));
  }
});

test('tasks: listed for the active business; created, completed, moved and transferred through the core', async () => {
  const tasks = [{ id: 'k1', title: 'Order flour', status: 'open', businessId: 'biz_2' }];
  const core = businessCore({
    tasks_list: ({ businessId }) => tasks.filter((t) => t.businessId === businessId),
    task_create: ({ data, businessId }) => { const t = { ...data, id: 'k2', status: 'open', businessId }; tasks.push(t); return t; },
    task_workflow: ({ input }) => {
      const t = tasks.find((x) => x.id === input.id);
      if (t.status === 'done' && input.status === 'blocked') throw 'A task cannot move from done to blocked';
      t.status = input.status;
      return t;
    },
    task_transfer_business: ({ input }) => { tasks.find((x) => x.id === input.id).businessId = input.businessId; return {}; },
  });
  const root = await mountView(todo, core, 'todo');
  assert.equal(text(root, '#todo-business-business'), 'Tasks of Bakery');
  assert.deepEqual(last(core, 'tasks_list').args, { businessId: 'biz_2' });

  setField(root, '#todo-business-new-title', 'Bake bread');
  setField(root, '#todo-business-new-dueDate', '2026-12-24');
  submit(root.querySelector('#todo-business-new'));
  await settle(10);
  assert.deepEqual(last(core, 'task_create').args, { data: { title: 'Bake bread', dueDate: '2026-12-24' }, businessId: 'biz_2' });
  assert.deepEqual(all(root, '#todo-business-list .task-title'), ['Order flour', 'Bake bread']);

  const row = () => root.querySelector('[data-task="k2"]');
  [...row().querySelectorAll('button')].find((b) => b.textContent === 'Complete').click();
  await settle(10);
  assert.deepEqual(last(core, 'task_workflow').args, { input: { id: 'k2', status: 'done' } });
  assert.equal(text(row(), '.chip'), 'Done');

  row().querySelector('[data-transfer="k2"]').value = 'default';
  [...row().querySelectorAll('button')].find((b) => b.textContent === 'Move to business').click();
  await settle(10);
  assert.deepEqual(last(core, 'task_transfer_business').args, { input: { id: 'k2', businessId: 'default' } });
  assert.equal(row(), null, 'the moved task left this business');
});

test('website studio: the build request and a build of a template', async () => {
  const fields = [{ token: 'BUSINESS_NAME', required: true }, { token: 'PHONE' }, { token: 'ACCENT_COLOR', default: '#2f6fde' }];
  for (const [values, tokens] of [
    [{ BUSINESS_NAME: 'Bakery', PHONE: '' }, { BUSINESS_NAME: 'Bakery', ACCENT_COLOR: '#2f6fde' }],
    [{ BUSINESS_NAME: 'B', relay: false, RELAY_SECRET: 's' }, { BUSINESS_NAME: 'B', ACCENT_COLOR: '#2f6fde' }],
    [{ BUSINESS_NAME: 'B', relay: true, RELAY_SECRET: 's', RELAY_DB_HOST: '' }, { BUSINESS_NAME: 'B', ACCENT_COLOR: '#2f6fde', RELAY_ENABLED: '1', RELAY_SECRET: 's' }],
  ]) {
    assert.deepEqual(ws.buildRequest('studio', { ...values, outputDir: '/o' }, fields), { template_id: 'studio', output_dir: '/o', tokens }, JSON.stringify(values));
  }

  const core = businessCore({
    list_website_templates: () => ({ templates: [{ id: 'studio', name: 'Studio', description: 'One page' }] }),
    get_website_template_manifest: () => ({ id: 'studio', name: 'Studio', fields: [{ token: 'BUSINESS_NAME', label: 'Business name', required: true }, { token: 'PHONE', label: 'Phone' }], pages: [{ file: 'index.html', title: 'Home' }] }),
    get_site_brief: () => '',
    get_bb_state: () => '',
    save_bb_state: () => 'Business builder state saved',
    website_build: ({ req }) => ({ output_dir: req.output_dir, files_written: ['index.html', 'style.css'] }),
  });
  const root = await mountView(ws, core, 'website-studio');
  root.querySelector('[data-template="studio"]').click();
  await settle(10);
  assert.equal(root.querySelector('#ws-build-BUSINESS_NAME').value, 'Bakery', 'the active business names the site');
  assert.equal(root.querySelector('#ws-build-outputDir').value, '/home/me/Websites/bakery');
  assert.equal(root.querySelector('#ws-build-RELAY_SECRET').closest('label').hidden, true);
  setField(root, '#ws-build-PHONE', '555 0100');
  submit(root.querySelector('#ws-build'));
  await settle(10);
  assert.deepEqual(last(core, 'website_build').args.req, { template_id: 'studio', output_dir: '/home/me/Websites/bakery', tokens: { BUSINESS_NAME: 'Bakery', PHONE: '555 0100' } });
  assert.deepEqual(all(root, '#ws-files li'), ['index.html', 'style.css']);
});

test('website studio: the details and the last build are kept with the builder state, never a password, and come back on the next start', async () => {
  const stored = new Map([['biz_2', 'notes of an older page']]);
  const site = { '/srv/bakery/index.html': '<html><head><title>Bakery</title><script>alert(1)</script></head><body><h1>Bakery</h1><p class="tagline">Fresh  every\n morning</p><a class="button" href="tel:5550100">Call 555 0100</a><h2>About us</h2><p>Since 1990.</p></body></html>' };
  const handlers = (extra = {}) => ({
    list_website_templates: () => ({ templates: [{ id: 'studio', name: 'Studio' }, { id: 'plain', name: 'Plain' }] }),
    get_website_template_manifest: () => ({ name: 'Studio', fields: [{ token: 'BUSINESS_NAME', label: 'Business name', required: true }, { token: 'TAGLINE', label: 'Tagline' }], pages: [{ file: 'index.html' }] }),
    get_site_brief: () => '',
    get_bb_state: ({ businessId }) => stored.get(businessId) || '',
    save_bb_state: ({ businessId, content }) => { stored.set(businessId, content); return 'Business builder state saved'; },
    website_build: ({ req }) => ({ output_dir: req.output_dir, files_written: ['index.html', 'contact.html', 'style.css'] }),
    reveal_media_file: () => null,
    ...extra,
  });
  const core = businessCore(handlers());
  const first = await mountView(ws, core, 'website-studio');
  assert.equal(first.querySelector('#ws-build'), null, 'nothing was worked on yet');
  first.querySelector('[data-template="studio"]').click();
  await settle(10);
  setField(first, '#ws-build-TAGLINE', 'Fresh every morning');
  setField(first, '#ws-build-outputDir', '/srv/bakery');
  setField(first, '#ws-build-relay', true);
  setField(first, '#ws-build-RELAY_DB_HOST', 'db.example');
  setField(first, '#ws-build-RELAY_SECRET', 'hush');
  submit(first.querySelector('#ws-build'));
  await settle(10);
  assert.equal(last(core, 'website_build').args.req.tokens.RELAY_SECRET, 'hush', 'the password goes into the build');
  const kept = JSON.parse(stored.get('biz_2'));
  assert.equal(kept.earlier, 'notes of an older page', 'what was there stays');
  assert.equal(kept.website.lastTemplate, 'studio');
  assert.deepEqual(kept.website.sites.studio.values, {
    BUSINESS_NAME: 'Bakery', TAGLINE: 'Fresh every morning', outputDir: '/srv/bakery', relay: true,
    RELAY_DB_HOST: 'db.example', RELAY_DB_NAME: '', RELAY_DB_USER: '', RELAY_SITE_ID: '', RELAY_NOTIFY_EMAIL: '',
  });
  assert.doesNotMatch(stored.get('biz_2'), /hush/);
  assert.deepEqual(kept.website.sites.studio.built.files_written, ['index.html', 'contact.html', 'style.css']);
  assert.equal(text(first, '#ws-built'), 'Built 3 files into /srv/bakery.');

  // The next start, on the same profile: the template opens as it was left.
  const again = businessCore(handlers({ fs_read_text_file: ({ path }) => {
    if (path in site) return site[path];
    return JSON.stringify({ activeBusinessId: 'biz_2' });
  } }));
  const root = await mountView(ws, again, 'website-studio');
  await settle(10);
  assert.equal(root.querySelector('#ws-build-TAGLINE').value, 'Fresh every morning');
  assert.equal(root.querySelector('#ws-build-outputDir').value, '/srv/bakery');
  assert.equal(root.querySelector('#ws-build-relay').checked, true);
  assert.equal(root.querySelector('#ws-build-RELAY_DB_HOST').value, 'db.example');
  assert.equal(root.querySelector('#ws-build-RELAY_SECRET').value, '', 'a password is typed again');
  assert.equal(text(root, '#ws-built'), `Last built ${new Date(kept.website.sites.studio.built.at).toLocaleString()}: 3 files in /srv/bakery.`);
  assert.deepEqual(all(root, '#ws-preview > *'), ['index.html · Bakery', 'Bakery', 'Fresh every morning', 'Call 555 0100', 'About us', 'Since 1990.']);
  assert.doesNotMatch(root.querySelector('#ws-preview').innerHTML, /script|alert/);
  root.querySelector('#ws-reveal').click();
  await settle(10);
  assert.deepEqual(last(again, 'reveal_media_file').args, { path: '/srv/bakery/index.html' });

  // Saved without a build; a site folder gone since says so.
  setField(root, '#ws-build-TAGLINE', 'Warm bread');
  root.querySelector('#ws-save-details').click();
  await settle(10);
  assert.equal(JSON.parse(stored.get('biz_2')).website.sites.studio.values.TAGLINE, 'Warm bread');
  assert.equal(text(root, '#ws-build-outcome'), 'Details saved.');
  delete site['/srv/bakery/index.html'];
  const gone = await mountView(ws, businessCore(handlers({ fs_read_text_file: ({ path }) => {
    if (path.startsWith('/srv')) throw `File does not exist: ${path}`;
    return JSON.stringify({ activeBusinessId: 'biz_2' });
  } })), 'website-studio');
  await settle(10);
  assert.equal(text(gone, '#ws-preview'), 'The built index.html cannot be read now: File does not exist: /srv/bakery/index.html');
});

for (const [text, want] of [['', {}], ['{"a":1}', { a: 1 }], ['[1]', { earlier: '[1]' }], ['plain words', { earlier: 'plain words' }]]) {
  test(`website studio: builder state ${JSON.stringify(text)} reads as an object`, () => assert.deepEqual(ws.parseBuilderState(text), want));
}

test('news: default topics, a scan of a topic, a feed and an article, items of the active business', async () => {
  let scanFails = false;
  const projects = [];
  const topics = [];
  const saved = [];
  const core = businessCore({
    list_projects: () => projects,
    create_project: ({ name }) => { const p = { id: 'p1', name }; projects.push(p); return p; },
    list_topics: () => topics,
    create_topic: ({ name }) => { const t = { id: `t${topics.length}`, name }; topics.push(t); return t; },
    ensure_default_topics: ({ defaultsJson }) => { for (const n of JSON.parse(defaultsJson)) topics.push({ id: `t${topics.length}`, name: n }); return topics; },
    news_scan_agent_message: ({ message }) => { if (scanFails) throw 'No model is chosen'; return { response: `Echo: ${message}`, finished: true }; },
    news_fetch_rss: () => ({ title: 'Daily', items: [{ title: 'Chips', link: 'https://n.example/1', published: '2024-01-01T10:00:00.000Z' }] }),
    news_fetch_article_text: ({ url }) => { if (url.startsWith('ftp')) throw 'Only http and https addresses can be fetched'; return { title: 'Chips report', text: 'First.\n\nSecond.' }; },
    news_upsert: ({ data }) => { saved.push(data); return data; },
    news_list_all: ({ scopeKey }) => saved.filter((n) => n.scopeKey === scopeKey).map((n, i) => ({ ...n, id: `n${i}` })),
    news_counts: ({ scopeKey }) => (saved.some((n) => n.scopeKey === scopeKey) ? { general: 1 } : {}),
  });
  const root = await mountView(pulse, core, 'business-pulse');
  assert.equal(text(root, '#news-business'), 'News for Bakery');
  root.querySelector('#news-defaults').click();
  await settle(10);
  assert.deepEqual(JSON.parse(last(core, 'ensure_default_topics').args.defaultsJson), pulse.DEFAULT_TOPICS);
  assert.equal(projects[0].name, 'News Center');
  // All there, nothing to add: the button is not offered to do nothing.
  assert.equal(root.querySelector('#news-defaults'), null);
  assert.doesNotMatch(root.textContent, /null/);
  topics.splice(1, 1);
  root.querySelector('#news-topic-new-name').value = 'Weather';
  submit(root.querySelector('#news-topic-new'));
  await settle(10);
  assert.ok(root.querySelector('#news-defaults'), 'one default missing: offered again');
  topics.splice(0, topics.length, ...pulse.DEFAULT_TOPICS.map((name, i) => ({ id: `t${i}`, name })));
  // A refused scan leaves no "Scanning…" behind.
  scanFails = true;
  root.querySelector('#news-topic-new-name').value = 'Again';
  submit(root.querySelector('#news-topic-new'));
  await settle(10);
  root.querySelector('[data-topic="t0"] button').click();
  await settle(10);
  assert.equal(root.querySelector('[data-topic="t0"] .action-error').textContent, 'No model is chosen');
  assert.doesNotMatch(root.textContent, /Scanning/);
  scanFails = false;
  root.querySelector('[data-topic="t0"] button').click();
  await settle(10);
  assert.equal(last(core, 'news_scan_agent_message').args.topicId, 't0');
  assert.match(text(root, '#news-scan-text'), /^Echo: Scan the latest news about "Industry news" that matters to Bakery/);

  setField(root, '#news-feed-form-url', 'https://n.example/feed');
  submit(root.querySelector('#news-feed-form'));
  await settle(10);
  const feedButtons = [...root.querySelectorAll('#news-feed-items button')];
  feedButtons.find((b) => b.textContent === 'Read').click();
  await settle(10);
  assert.equal(text(root, '#news-article-title'), 'Chips report');
  assert.deepEqual(all(root, '#news-article-text p'), ['First.', 'Second.']);
  feedButtons.find((b) => b.textContent === 'Save').click();
  await settle(10);
  assert.equal(saved[0].scopeKey, 'biz_2');
  assert.deepEqual(all(root, '#news-items a'), ['Chips']);
  assert.equal(text(root, '#news-counts'), 'general: 1');
});

test('support desk answers: the envelope, asking, feedback and a failure unchanged', async () => {
  assert.deepEqual(hub.deskData({ success: true, data: [1] }), [1]);
  assert.throws(() => hub.deskData({ success: false, error: 'No model is configured' }), (e) => e === 'No model is configured');
  assert.deepEqual(hub.deskData([2]), [2]);

  let fail = false;
  const core = fakeCore({
    support_desk_ask: ({ questionJson }) => {
      if (fail) return { success: false, error: 'The language model did not answer' };
      const q = JSON.parse(questionJson);
      return { success: true, data: { id: 'a1', question: q.question, answer: `Open Settings. (${q.section})` } };
    },
    support_desk_feedback: ({ feedbackJson }) => ({ success: true, data: JSON.parse(feedbackJson) }),
  });
  const root = await mountView(hub, core, 'intelligence-hub', { section: 'system' });
  setField(root, '#help-ask-question', 'How do I change the model?');
  submit(root.querySelector('#help-ask'));
  await settle(10);
  assert.equal(text(root, '#help-answer .answer-text'), 'Open Settings. (system)');
  root.querySelector('#help-answer .feedback-comment').value = 'clear';
  [...root.querySelectorAll('#help-answer button')].find((b) => b.textContent === 'Helpful').click();
  await settle(10);
  assert.deepEqual(JSON.parse(last(core, 'support_desk_feedback').args.feedbackJson), { id: 'a1', helpful: true, comment: 'clear' });
  fail = true;
  submit(root.querySelector('#help-ask'));
  await settle(10);
  assert.equal(text(root, '#help-ask-outcome'), 'The language model did not answer');
  assert.equal(text(root, '#help-answer'), '', 'nothing says it is still thinking');
});

test('bug reports go to the desk as their own section and get feedback', async () => {
  const asked = [];
  const core = fakeCore({
    support_desk_ask: ({ questionJson }) => { const q = JSON.parse(questionJson); const a = { id: `a${asked.length}`, ...q, answer: 'Restart the engine.' }; asked.push(a); return { success: true, data: a }; },
    support_desk_history: () => ({ success: true, data: [...asked, { id: 'x', question: 'other', section: '', answer: 'y' }] }),
    support_desk_feedback: ({ feedbackJson }) => ({ success: true, data: JSON.parse(feedbackJson) }),
  });
  const root = await mountView(bugs, core, 'bug-tracking');
  assert.match(text(root, '#bug-reports + .hint') || text(root, '.paged-list .hint'), /No reports yet/);
  setField(root, '#bug-new-what', 'The chat froze');
  setField(root, '#bug-new-steps', 'Sent a long message');
  submit(root.querySelector('#bug-new'));
  await settle(10);
  assert.deepEqual(JSON.parse(last(core, 'support_desk_ask').args.questionJson), { question: 'The chat froze\n\nSteps: Sent a long message', section: 'bug-report' });
  assert.deepEqual(all(root, '#bug-reports .question'), ['The chat froze\n\nSteps: Sent a long message']);
  [...root.querySelectorAll('#bug-answer button')].find((b) => b.textContent === 'Not helpful').click();
  await settle(10);
  assert.equal(JSON.parse(last(core, 'support_desk_feedback').args.feedbackJson).helpful, false);
});

test('groceries: added, ticked off (a refusal untick it again) and removed after asking', async () => {
  const items = [];
  let refuse = false;
  const core = fakeCore({
    home_grocery_list: () => items.map((i) => ({ ...i })),
    home_grocery_create: ({ data }) => { const i = { quantity: 1, unit: '', checked: false, ...data, id: `g${items.length}` }; items.push(i); return i; },
    home_grocery_update: ({ id, data }) => { if (refuse) throw 'The store is busy'; Object.assign(items.find((i) => i.id === id), data); return {}; },
    home_grocery_delete: ({ id }) => { items.splice(items.findIndex((i) => i.id === id), 1); return null; },
  });
  const root = await mountView(grocery, core, 'grocery-list');
  setField(root, '#grocery-new-name', 'Milk');
  setField(root, '#grocery-new-quantity', '2');
  setField(root, '#grocery-new-unit', 'l');
  submit(root.querySelector('#grocery-new'));
  await settle(10);
  assert.deepEqual(last(core, 'home_grocery_create').args, { data: { name: 'Milk', quantity: 2, unit: 'l' } });
  const box = () => root.querySelector('[data-item="g0"]');
  box().checked = true;
  box().dispatchEvent(new Event('change'));
  await settle(10);
  assert.deepEqual(last(core, 'home_grocery_update').args, { id: 'g0', data: { checked: true } });
  assert.ok(root.querySelector('.grocery.checked'));
  assert.equal(text(root, '#grocery-new-outcome'), '', 'the add before is no longer the news');
  assert.equal(text(root, '#grocery-outcome'), 'Milk ticked off.');
  refuse = true;
  box().checked = false;
  box().dispatchEvent(new Event('change'));
  await settle(10);
  assert.equal(box().checked, true);
  assert.equal(text(root, '#grocery-outcome'), 'The store is busy');
  [...root.querySelectorAll('#grocery-items button')].find((b) => b.textContent === 'Remove').click();
  await confirmNext();
  await settle(10);
  assert.deepEqual(all(root, '#grocery-items .grocery-name'), []);
});

test('household records, essentials to restock, health entries and the reminder', async () => {
  assert.deepEqual(household.recordOf({ name: 'Rice', quantity: null, unit: '', essential: true, notes: '' }), { name: 'Rice', essential: true, notes: '' });
  const hh = [];
  const core = fakeCore({
    home_household_list: () => hh,
    home_household_upsert: ({ data }) => { const r = { quantity: 0, minQuantity: 0, ...data, id: 'h1' }; hh.push(r); return r; },
    home_essentials_list: () => hh.filter((r) => r.essential).map((r) => ({ ...r, needsRestock: r.quantity < r.minQuantity })),
  });
  const root = await mountView(household, core, 'household');
  setField(root, '#household-new-name', 'Rice');
  setField(root, '#household-new-quantity', '1');
  setField(root, '#household-new-essential', true);
  setField(root, '#household-new-minQuantity', '3');
  submit(root.querySelector('#household-new'));
  await settle(10);
  assert.deepEqual(all(root, '#household-essentials li'), ['Rice: 1  (restock below 3)']);

  const days = [];
  let reminder = { enabled: false, time: null, weekdays: [] };
  const hcore = fakeCore({
    home_health_list: ({ limit }) => { assert.equal(limit, 60); return days; },
    home_health_upsert: ({ data }) => { days.push(data); return data; },
    home_health_exercise_reminder_get: () => reminder,
    home_health_exercise_reminder_set: ({ data }) => { if (data.enabled && !data.time) throw 'An enabled exercise reminder needs a time of day'; reminder = data; return data; },
  });
  const hroot = await mountView(health, hcore, 'my-health');
  // A day with nothing measured is refused, not listed as a bare date.
  setField(hroot, '#health-new-date', '2026-03-01');
  submit(hroot.querySelector('#health-new'));
  await settle(10);
  assert.equal(text(hroot, '#health-new-outcome'), 'Fill in at least one of sleep, exercise, weight, mood or notes for the day.');
  assert.equal(hcore.calls.filter((c) => c.name === 'home_health_upsert').length, 0);
  setField(hroot, '#health-new-sleepHours', '7.5');
  submit(hroot.querySelector('#health-new'));
  await settle(10);
  assert.deepEqual(last(hcore, 'home_health_upsert').args.data, { date: '2026-03-01', sleepHours: 7.5 });
  assert.equal(text(hroot, '[data-date="2026-03-01"] span'), 'slept 7.5 h');
  hroot.querySelector('#health-reminder-on').checked = true;
  hroot.querySelector('#health-reminder-save').click();
  await settle(10);
  assert.equal(text(hroot, '#health-reminder-save + .action-error'), 'An enabled exercise reminder needs a time of day');
  hroot.querySelector('#health-reminder-on').checked = true;
  hroot.querySelector('#health-reminder-time').value = '07:30';
  hroot.querySelectorAll('.day input')[1].checked = true;
  hroot.querySelector('#health-reminder-save').click();
  await settle(10);
  assert.deepEqual(reminder, { enabled: true, time: '07:30', weekdays: [1] });
  assert.match(text(hroot, '#health-reminder p'), /On at 07:30, Mon/);
});

test('podcasts: the sentence while no directory is set, then shows and their episodes', async () => {
  let set = false;
  const core = fakeCore({
    podcast_browse: ({ action, query }) => {
      if (!set) throw 'No podcast directory is set up: its address is given when the program is installed on this computer';
      if (action === 'get_episodes') return { items: [{ title: `Episode of ${query}`, enclosureUrl: 'https://p.example/e.mp3' }] };
      return { feeds: [{ id: 41, title: 'Baking Hour', author: 'Ann', url: 'https://p.example/rss' }] };
    },
  });
  const root = await mountView(podcasts, core, 'podcasts');
  assert.equal(text(root, '#podcast-status'), 'No podcast directory is set up: its address is given when the program is installed on this computer');
  assert.ok(root.querySelector('#podcast-results-title').hidden, 'no results heading over nothing');
  set = true;
  root.querySelector('#podcast-query').value = '  baking ';
  root.querySelector('#podcast-search').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(last(core, 'podcast_browse').args, { action: 'search_podcasts', query: '  baking ' });
  assert.deepEqual(all(root, '#podcast-results strong'), ['Baking Hour']);
  assert.ok(!root.querySelector('#podcast-results-title').hidden);
  [...root.querySelectorAll('#podcast-results button')].find((b) => b.textContent === 'Episodes').click();
  await settle(10);
  assert.deepEqual(last(core, 'podcast_browse').args, { action: 'get_episodes', query: '41' });
  assert.equal(text(root, '#podcast-results-title'), 'Episodes of Baking Hour');
  assert.deepEqual(all(root, '#podcast-results strong'), ['Episode of 41']);
});

test('places without tools say so and open the chat in a project of their name', async () => {
  const chat = document.createElement('div');
  chat.innerHTML = '<select id="chat-project"><option value="p0">Other</option></select><input id="chat-new-name"><button id="chat-new-project"></button>';
  let created = '';
  chat.querySelector('#chat-new-project').addEventListener('click', () => { created = chat.querySelector('#chat-new-name').value; });
  const changes = [];
  chat.querySelector('#chat-project').addEventListener('change', (e) => changes.push(e.target.value));
  const projects = [{ id: 'p0', name: 'Other' }];
  const core = fakeCore({ list_projects: () => projects });
  const root = document.createElement('section');
  noTools.mount(root, { ...fakeContext(core, { view: { id: 'brainstorm', title: 'Brainstorm' } }), panels: { chat } });
  assert.match(text(root, '.no-tools'), /^This version has no tools for Brainstorm yet/);
  root.querySelector('#no-tools-chat').click();
  await settle(10);
  assert.equal(created, 'Brainstorm', 'a missing project is made through the chat');
  assert.equal(root.querySelector('#no-tools-chat-panel').firstChild, chat);
  projects.push({ id: 'p1', name: 'Brainstorm' });
  created = '';
  root.querySelector('#no-tools-chat').click();
  await settle(10);
  assert.equal(created, '');
  assert.deepEqual(changes, ['p1']);
  assert.equal(text(root, '#no-tools-outcome'), 'The chat is in the project "Brainstorm".');
});

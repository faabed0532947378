import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount } = await import(page('views/plugins.js'));

async function open(c, tab) {
  const root = document.createElement('div');
  document.body.append(root);
  mount(root, fakeContext(c, { view: { id: 'plugins' }, params: { tab } }));
  await settle();
  return root;
}

const submit = async (form) => { form.dispatchEvent(new Event('submit', { cancelable: true })); await settle(); };
const yes = async () => { await settle(); document.querySelector('dialog [data-confirm="yes"]').click(); await settle(20); };


test('a saved skill is listed, read, found by a retrieval query and deleted after confirmation', async () => {
  const store = new Map();
  const c = fakeCore({
    list_skills: () => [...store.keys()].map((name) => ({ name, description: 'Plan trips', source: 'user', path: `/s/${name}`, enabled: true, eligible: true, gate: null })),
    save_skill: ({ name, content }) => { store.set(name, content); return null; },
    get_skill: ({ name }) => ({ name, path: `/s/${name}`, frontmatter: { description: 'Plan trips' }, body: 'Book flights.\n' }),
    fs_read_text_file: ({ path }) => store.get(path.split('/')[2]),
    skill_rag_query: ({ userMessage }) => ({ skills: userMessage.includes('flight') ? [{ name: 'travel', score: 0.71, description: 'Plan trips' }] : [], xml: '' }),
    delete_skill: ({ name }) => { store.delete(name); return null; },
  });
  const root = await open(c);
  assert.equal(text(root, '#skills-list + .hint'), 'No skills yet.');
  root.querySelector('#skill-form-name').value = 'travel';
  root.querySelector('#skill-form-content').value = '---\ndescription: Plan trips\n---\nBook flights.\n';
  await submit(root.querySelector('#skill-form'));
  assert.deepEqual(c.calls.find((x) => x.name === 'save_skill').args, { name: 'travel', content: '---\ndescription: Plan trips\n---\nBook flights.\n' });
  assert.deepEqual(all(root, '#skills-list .name'), ['travel']);

  root.querySelector('[data-skill="travel"] button').click();
  await settle();
  assert.equal(text(root, '#skill-reader .skill-body'), 'Book flights.\n');
  // Editing starts from the file as written.
  root.querySelector('#skill-form-name').value = '';
  root.querySelector('#skill-form-content').value = '';
  [...root.querySelectorAll('#skill-reader button')].find((b) => b.textContent === 'Edit').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'fs_read_text_file').args, { path: '/s/travel/SKILL.md' });
  assert.equal(root.querySelector('#skill-form-name').value, 'travel');
  assert.equal(root.querySelector('#skill-form-content').value, '---\ndescription: Plan trips\n---\nBook flights.\n');

  root.querySelector('#skill-rag-message').value = 'book me a flight';
  root.querySelector('#skill-rag-query').click();
  await settle();
  assert.deepEqual(all(root, '#skill-rag-hits .name'), ['travel']);
  root.querySelector('#skill-rag-message').value = 'bake bread';
  root.querySelector('#skill-rag-query').click();
  await settle();
  assert.deepEqual(all(root, '#skill-rag-hits .name'), []);
  assert.equal(text(root, '#skill-rag-outcome'), 'No skill fits this message.');

  const del = [...root.querySelectorAll('[data-skill="travel"] button')].find((b) => b.textContent === 'Delete');
  del.click();
  await yes();
  assert.deepEqual(c.calls.filter((x) => x.name === 'delete_skill').map((x) => x.args), [{ name: 'travel' }]);
  assert.deepEqual(all(root, '#skills-list .name'), []);
});

test('a refused save shows the core sentence under the form', async () => {
  const sentence = 'Skill name must be non-empty and contain only letters, numbers, hyphens, or underscores.';
  const c = fakeCore({ list_skills: () => [], save_skill: () => { throw sentence; } });
  const root = await open(c);
  root.querySelector('#skill-form-name').value = 'bad name';
  root.querySelector('#skill-form-content').value = 'x';
  await submit(root.querySelector('#skill-form'));
  assert.equal(text(root, '#skill-form-outcome'), sentence);
});

test('credentials are listed by name only and stored write-only', async () => {
  const keys = ['TRAVEL_API_KEY'];
  const c = fakeCore({
    list_skill_cred_keys: () => keys.slice(),
    save_skill_cred: ({ key }) => { keys.push(key); return null; },
    get_skill_cred: () => 'the-secret',
  });
  const root = await open(c, 'credentials');
  assert.deepEqual(all(root, '#skill-creds .name'), ['TRAVEL_API_KEY']);
  root.querySelector('#skill-cred-form-key').value = 'MAPS_KEY';
  root.querySelector('#skill-cred-form-value').value = 's3cret';
  await submit(root.querySelector('#skill-cred-form'));
  assert.deepEqual(c.calls.find((x) => x.name === 'save_skill_cred').args, { key: 'MAPS_KEY', value: 's3cret' });
  assert.equal(root.querySelector('#skill-cred-form-value').value, '');
  assert.deepEqual(all(root, '#skill-creds .name'), ['TRAVEL_API_KEY', 'MAPS_KEY']);
  assert.ok(!c.calls.some((x) => x.name === 'get_skill_cred'));
  assert.doesNotMatch(root.textContent, /s3cret|the-secret/);
});

test('the catalogue installs and removes plugins and sets agent access', async () => {
  let installed = false;
  let names = [];
  const c = fakeCore({
    list_catalog_plugins: () => [{ id: 'notes', name: 'Notes', version: '1.0.0', publisher: 'Us', description: 'Take notes', installed, compatible: true, agentAccess: names.length ? 'selected' : 'all', agentNames: names, missingCredentials: [] }],
    agent_list: () => [{ id: 'a1', name: 'Ada' }, { id: 'a2', name: 'Bo' }, { id: 'a3', name: 'Cy' }],
    install_catalog_plugin: () => { installed = true; return null; },
    remove_catalog_plugin: () => { installed = false; return null; },
    set_catalog_plugin_agent_access: (args) => { names = args.agentNames; return null; },
  });
  const root = await open(c, 'catalogue');
  const button = (label) => [...root.querySelectorAll('[data-plugin="notes"] button')].find((b) => b.textContent === label);
  button('Install').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'install_catalog_plugin').args, { id: 'notes' });
  assert.match(text(root, '[data-plugin="notes"]'), /installed/);
  // The roster's agents are ticked, not typed; they show once "Selected agents" is chosen.
  const pick = () => root.querySelector('[data-agents-for="notes"]');
  assert.equal(pick().hidden, true);
  const access = root.querySelector('[data-plugin="notes"] select');
  access.value = 'selected';
  access.dispatchEvent(new Event('change'));
  assert.equal(pick().hidden, false);
  assert.deepEqual(all(pick(), 'label'), ['Ada', 'Bo', 'Cy']);
  const tick = (name) => [...pick().querySelectorAll('input')].find((i) => i.value === name);
  tick('Ada').checked = true;
  tick('Cy').checked = true;
  button('Save access').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'set_catalog_plugin_agent_access').args, { id: 'notes', agentAccess: 'selected', agentNames: ['Ada', 'Cy'] });
  assert.equal(tick('Ada').checked, true);
  assert.equal(tick('Bo').checked, false);
  button('Remove').click();
  await yes();
  assert.deepEqual(c.calls.find((x) => x.name === 'remove_catalog_plugin').args, { id: 'notes' });
});

test('MCP servers are saved as JSON under Edit as JSON, reloaded with their state; bad JSON never reaches the core', async () => {
  let saved = [];
  const c = fakeCore({
    get_mcp_servers: () => saved,
    get_mcp_status: () => ({ success: true, data: { reloadedAt: null, servers: [] } }),
    save_mcp_servers: ({ servers }) => { saved = servers; return 'MCP servers saved'; },
    reload_mcp: () => ({ success: true, data: { reloadedAt: 1, servers: [
      { id: 'everything', state: 'connected', tools: [{ name: 'echo' }] },
      { id: 'resting', state: 'disabled', tools: [] },
      { id: 'refuser', state: 'failed', tools: [], error: 'MCP server "refuser" refused the list of its tools: Method not found' },
    ] } }),
  });
  const root = await open(c, 'mcp');
  root.querySelector('#mcp-servers').value = '[{"id":"everything","command":"node","args":[]}]';
  root.querySelector('#mcp-save').click();
  await settle();
  assert.deepEqual(saved, [{ id: 'everything', command: 'node', args: [] }]);
  assert.equal(text(root, '#mcp-outcome'), 'MCP servers saved');
  root.querySelector('#mcp-reload').click();
  await settle();
  assert.match(text(root, '[data-server="everything"]'), /connected.*1 tool: echo/);
  // The reload goes by the saved list, and says so.
  assert.equal(text(root, '#mcp-outcome'), 'Servers reloaded, as last saved.');
  // Off is a plain state; a failure says what went wrong, without a tool count.
  assert.ok(!root.querySelector('[data-server="resting"] .chip').classList.contains('bad'));
  assert.equal(text(root, '[data-server="resting"]').trim(), 'resting off');
  assert.equal(text(root, '[data-server="refuser"]'), 'refuser failed  MCP server "refuser" refused the list of its tools: Method not found');
  root.querySelector('#mcp-servers').value = '[nope';
  root.querySelector('#mcp-save').click();
  await settle();
  assert.equal(c.calls.filter((x) => x.name === 'save_mcp_servers').length, 1);
  assert.match(root.querySelector('#mcp-save').parentNode.querySelector('.action-error').textContent, /not JSON/);
});

test('memory health shows each part and refreshes', async () => {
  const report = (healthy) => ({ success: true, data: { healthy, checkedAt: 1, server: { address: '127.0.0.1:1', running: true, version: '0.0.0' }, model: { name: 'words', present: healthy, error: healthy ? null : 'missing' }, embedding: { ok: healthy, dims: 768 }, index: { embedded: 1, skills: 1, fresh: true } } });
  const c = fakeCore({ get_memory_health: () => report(false), refresh_memory_health: () => report(true) });
  const root = await open(c, 'memory');
  assert.match(text(root, '#memory-health'), /Not healthy/);
  root.querySelector('#memory-refresh').click();
  await settle();
  assert.match(text(root, '#memory-health'), /^Healthy/);
  assert.match(text(root, '#memory-health'), /768 dimensions/);
});

test('a name the roster no longer has stays ticked and named as such; a roster that cannot be read says so', async () => {
  const plugin = { id: 'notes', name: 'Notes', installed: true, compatible: true, agentAccess: 'selected', agentNames: ['Ada', 'Old'], missingCredentials: [] };
  const c = fakeCore({
    list_catalog_plugins: () => [plugin],
    agent_list: () => [{ id: 'a1', name: 'Ada' }, { id: 'a2', name: 'Bo' }],
    set_catalog_plugin_agent_access: () => null,
  });
  const root = await open(c, 'catalogue');
  const pick = root.querySelector('[data-agents-for="notes"]');
  assert.deepEqual(all(pick, 'label'), ['Ada', 'Bo', 'Old (no longer in the roster)']);
  assert.deepEqual([...pick.querySelectorAll('input')].map((i) => i.checked), [true, false, true]);
  [...root.querySelectorAll('[data-plugin="notes"] button')].find((b) => b.textContent === 'Save access').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'set_catalog_plugin_agent_access').args.agentNames, ['Ada', 'Old']);

  const broken = fakeCore({ list_catalog_plugins: () => [plugin], agent_list: () => Promise.reject('Backend not available') });
  const again = await open(broken, 'catalogue');
  assert.equal(text(again, '#plugins-roster-outcome'), 'The agent roster could not be read: Backend not available');
  assert.deepEqual(all(again.querySelector('[data-agents-for="notes"]'), 'label'), ['Ada', 'Old']);
});

function mcpCore(initial) {
  let saved = initial;
  const core = fakeCore({
    get_mcp_servers: () => saved,
    get_mcp_status: () => ({ success: true, data: { reloadedAt: null, servers: [] } }),
    save_mcp_servers: ({ servers }) => { saved = servers; return 'MCP servers saved'; },
  });
  return { core, saved: () => saved };
}

test('an MCP server is added with a form: a program with arguments and environment, or an address', async () => {
  const { core, saved } = mcpCore([]);
  const root = await open(core, 'mcp');
  assert.equal(text(root, '#mcp-forms-empty'), 'No MCP servers yet.');
  root.querySelector('#mcp-forms-add').click();
  root.querySelector('#mcp-forms-add').click();
  const [notes, remote] = root.querySelectorAll('.mcp-server');
  notes.querySelector('.mcp-name').value = 'notes';
  notes.querySelector('.mcp-command').value = 'npx';
  notes.querySelector('.mcp-args').value = '-y\n@scope/notes server\n\n';
  notes.querySelector('.pair-name').value = 'NOTES_DIR';
  notes.querySelector('.pair-value').value = '/home/me/notes';
  remote.querySelector('.mcp-name').value = 'remote';
  const kind = remote.querySelector('select');
  kind.value = 'address';
  kind.dispatchEvent(new Event('change'));
  assert.equal(remote.querySelector('.mcp-program').hidden, true);
  remote.querySelector('.mcp-url').value = 'http://127.0.0.1:3001/mcp';
  remote.querySelector('input[type="checkbox"]').checked = false;
  root.querySelector('#mcp-form-save').click();
  await settle();
  assert.deepEqual(saved(), [
    { id: 'notes', command: 'npx', args: ['-y', '@scope/notes server'], env: { NOTES_DIR: '/home/me/notes' } },
    { id: 'remote', url: 'http://127.0.0.1:3001/mcp', enabled: false },
  ]);
  assert.equal(text(root, '#mcp-outcome'), 'MCP servers saved');
  // The forms and the JSON show what was stored.
  assert.deepEqual([...root.querySelectorAll('.mcp-server .mcp-name')].map((i) => i.value), ['notes', 'remote']);
  assert.deepEqual(JSON.parse(root.querySelector('#mcp-servers').value), saved());
});

test('a stored server keeps the members the form does not show; a card that cannot be saved names its field', async () => {
  const stored = [{ id: 'notes', command: 'node', args: ['server.js'], env: { A: '1' }, cwd: '/srv', timeout: 5 }];
  const { core, saved } = mcpCore(stored);
  const root = await open(core, 'mcp');
  const card = root.querySelector('.mcp-server');
  assert.equal(card.querySelector('.mcp-args').value, 'server.js');
  card.querySelector('.mcp-args').value = 'server.js\n--verbose';
  root.querySelector('#mcp-form-save').click();
  await settle();
  assert.deepEqual(saved(), [{ id: 'notes', command: 'node', args: ['server.js', '--verbose'], env: { A: '1' }, cwd: '/srv', timeout: 5 }]);

  const cases = [
    [(c) => { c.querySelector('.mcp-name').value = ''; }, 'Server 1 needs a name.'],
    [(c) => { c.querySelector('.mcp-command').value = ' '; }, 'The server "notes" needs the program to start.'],
    [(c) => { const k = c.querySelector('select'); k.value = 'address'; c.querySelector('.mcp-url').value = 'ftp://x'; }, 'The server "notes": the address must begin with http:// or https://.'],
    [(c) => { c.querySelector('.pairs > button').click(); c.querySelectorAll('.pair-name')[1].value = 'A'; }, 'Environment: "A" is given twice.'],
    [(c, v) => { v.querySelector('#mcp-forms-add').click(); const [, second] = v.querySelectorAll('.mcp-server'); second.querySelector('.mcp-name').value = 'notes'; second.querySelector('.mcp-command').value = 'x'; }, 'Two servers are named "notes"; give each its own name.'],
  ];
  for (const [change, sentence] of cases) {
    const fresh = mcpCore(stored);
    const view = await open(fresh.core, 'mcp');
    change(view.querySelector('.mcp-server'), view);
    view.querySelector('#mcp-form-save').click();
    await settle();
    assert.equal(view.querySelector('#mcp-form-save').parentNode.querySelector('.action-error').textContent, sentence);
    assert.equal(fresh.saved(), stored, 'nothing was saved');
    view.remove();
  }
});

test('a stored server list that is not a list shows as JSON only', async () => {
  const { core } = mcpCore({ notes: { command: 'node' } });
  const root = await open(core, 'mcp');
  assert.equal(root.querySelector('#mcp-not-list').hidden, false);
  assert.equal(root.querySelector('#mcp-json').hasAttribute('open') || root.querySelector('#mcp-json').open, true);
  assert.equal(root.querySelector('#mcp-form-save').parentNode.hidden, true);
  assert.deepEqual(JSON.parse(root.querySelector('#mcp-servers').value), { notes: { command: 'node' } });
});

test('with no embedding model chosen, memory health points to Settings, never to a setting key', async () => {
  const c = fakeCore({ get_memory_health: () => ({ success: true, data: { healthy: false, server: { address: '127.0.0.1:1', running: true }, model: { name: null, present: null, error: 'No embedding model is set: set the backend setting skillEmbeddingModel' }, embedding: { ok: false, error: 'No embedding model is set: set the backend setting skillEmbeddingModel' }, index: { embedded: 0, skills: 2, fresh: false } } }) });
  const root = await open(c, 'memory');
  assert.doesNotMatch(text(root, '#memory-health'), /skillEmbeddingModel|backend setting/);
  assert.match(text(root, '#memory-health'), /Embedding model.*None chosen yet: Settings → Memory engine\./);
  assert.match(root.querySelector('#memory-health a').getAttribute('href'), /core-settings.*tab=memory/);
});

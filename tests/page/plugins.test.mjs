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
  const c = fakeCore({
    list_catalog_plugins: () => [{ id: 'notes', name: 'Notes', version: '1.0.0', publisher: 'Us', description: 'Take notes', installed, compatible: true, agentAccess: 'all', agentNames: [], missingCredentials: [] }],
    install_catalog_plugin: () => { installed = true; return null; },
    remove_catalog_plugin: () => { installed = false; return null; },
    set_catalog_plugin_agent_access: () => null,
  });
  const root = await open(c, 'catalogue');
  const button = (label) => [...root.querySelectorAll('[data-plugin="notes"] button')].find((b) => b.textContent === label);
  button('Install').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'install_catalog_plugin').args, { id: 'notes' });
  assert.match(text(root, '[data-plugin="notes"]'), /installed/);
  root.querySelector('[data-plugin="notes"] select').value = 'selected';
  root.querySelector('[data-plugin="notes"] input').value = 'Ada, Bo';
  button('Save access').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'set_catalog_plugin_agent_access').args, { id: 'notes', agentAccess: 'selected', agentNames: ['Ada', 'Bo'] });
  button('Remove').click();
  await yes();
  assert.deepEqual(c.calls.find((x) => x.name === 'remove_catalog_plugin').args, { id: 'notes' });
});

test('MCP servers are saved as JSON, reloaded with their state; bad JSON never reaches the core', async () => {
  let saved = [];
  const c = fakeCore({
    get_mcp_servers: () => saved,
    get_mcp_status: () => ({ success: true, data: { reloadedAt: null, servers: [] } }),
    save_mcp_servers: ({ servers }) => { saved = servers; return 'MCP servers saved'; },
    reload_mcp: () => ({ success: true, data: { reloadedAt: 1, servers: [{ id: 'everything', state: 'connected', tools: [{ name: 'echo' }] }] } }),
  });
  const root = await open(c, 'mcp');
  root.querySelector('#mcp-servers').value = '[{"id":"everything","command":"node","args":[]}]';
  root.querySelector('#mcp-save').click();
  await settle();
  assert.deepEqual(saved, [{ id: 'everything', command: 'node', args: [] }]);
  assert.equal(text(root, '#mcp-outcome'), 'MCP servers saved');
  root.querySelector('#mcp-reload').click();
  await settle();
  assert.match(text(root, '[data-server="everything"]'), /connected.*1 tools: echo/);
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

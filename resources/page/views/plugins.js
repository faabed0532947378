// Skills: the plugin catalogue, the skills themselves with a retrieval test,
// skill credentials by name (write-only), the MCP servers and the health of
// the skill memory.
import { el, pretty, put } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { actionButton } from '../ui/action.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { outcomeLine, box, field, confirmed, DECLINED } from '../ui/outcome.js';
import { keepTab, when } from '../ui/units.js';
import { serverForms } from '../ui/mcp-servers.js';
import { placeLink } from '../ui/places.js';
import { healthProblem } from '../ui/memory-health.js';


// The agents' names, in roster order, each once.
export function rosterNames(agents) {
  const names = (Array.isArray(agents) ? agents : []).map((a) => (a && typeof a.name === 'string' ? a.name.trim() : '')).filter(Boolean);
  return [...new Set(names)];
}

// A tick box per agent of the roster, and one for each name the plugin
// already has that the roster lacks, so saving never drops it unseen.
// A skill's front matter as labelled values, not as JSON; none when empty.
export function frontmatterFacts(fm) {
  if (!fm || typeof fm !== 'object') return null;
  const keys = Object.keys(fm);
  if (!keys.length) return null;
  const words = (v) => (Array.isArray(v) ? v.map((x) => (typeof x === 'object' && x !== null ? pretty(x) : String(x))).join(', ')
    : typeof v === 'object' && v !== null ? pretty(v) : String(v));
  return el('dl', { class: 'facts skill-frontmatter' }, keys.flatMap((k) => [el('dt', {}, k), el('dd', {}, words(fm[k]))]));
}

// A server's state and tools as a person reads them; the core's state names
// are words joined by hyphens.
const MCP_STATES = { connected: 'connected', failed: 'failed', disabled: 'off', 'not-loaded': 'not loaded yet' };
export function mcpStateWords(state) {
  return MCP_STATES[state] || (state ? String(state).replace(/-/g, ' ') : 'unknown');
}
export function mcpToolsWords(tools) {
  if (!Array.isArray(tools)) return '';
  if (!tools.length) return 'no tools';
  return `${tools.length} ${tools.length === 1 ? 'tool' : 'tools'}: ${tools.map((t) => t.name || t).join(', ')}`;
}

function agentPicker(p, roster, ctx) {
  const chosen = Array.isArray(p.agentNames) ? p.agentNames : [];
  const known = roster || [];
  const boxes = [...known.map((name) => ({ name, gone: false })), ...chosen.filter((n) => !known.includes(n)).map((name) => ({ name, gone: roster !== null }))]
    .map(({ name, gone }) => {
      const input = el('input', { type: 'checkbox', value: name, disabled: !p.installed });
      input.checked = chosen.includes(name);
      return { input, label: el('label', { class: 'check' }, input, gone ? `${name} (no longer in the roster)` : name) };
    });
  const element = el('fieldset', { class: 'agent-pick', 'data-agents-for': p.id }, el('legend', {}, `Agents that may use ${p.name}`),
    boxes.length ? boxes.map((b) => b.label)
      : el('p', { class: 'hint' }, 'The roster has no agents yet. ', el('a', { href: ctx.address('bot-agents'), 'data-view-link': 'bot-agents' }, 'Add one under AI Bot Team')));
  return { element, read: () => boxes.filter((b) => b.input.checked).map((b) => b.input.value) };
}

function buildCatalogue(panel, ctx) {
  const note = outcomeLine({ id: 'plugins-catalog-outcome' });
  // The roster, asked beside the catalogue; null when it could not be read.
  let roster = [];
  const rosterNote = el('p', { class: 'hint bad', id: 'plugins-roster-outcome', hidden: true });
  const list = pagedList({
    id: 'plugins-catalog', label: 'Plugin catalogue', empty: 'The catalogue is empty.',
    load: async () => {
      const [plugins] = await Promise.all([ctx.invoke('list_catalog_plugins', {}), ctx.invoke('agent_list', {}).then((agents) => {
        roster = rosterNames(agents);
        rosterNote.hidden = true;
      }, (e) => {
        roster = null;
        rosterNote.hidden = false;
        rosterNote.textContent = `The agent roster could not be read: ${ctx.errorText(e)}`;
      })]);
      return plugins;
    },
    render: (p) => {
      const access = el('select', { 'aria-label': `Agent access for ${p.name}`, disabled: !p.installed },
        el('option', { value: 'all', selected: p.agentAccess !== 'selected' }, 'All agents'),
        el('option', { value: 'selected', selected: p.agentAccess === 'selected' }, 'Selected agents'));
      const names = agentPicker(p, roster, ctx);
      const showNames = () => { names.element.hidden = access.value !== 'selected'; };
      access.addEventListener('change', showNames);
      showNames();
      const saveAccess = actionButton({
        label: 'Save access', small: true,
        run: () => ctx.invoke('set_catalog_plugin_agent_access', {
          id: p.id, agentAccess: access.value, agentNames: names.read(),
        }),
        onDone: () => { note.ok(`Agent access of ${p.name} saved.`); return list.reload(); },
      });
      saveAccess.block(p.installed ? null : 'Install the plugin first.');
      const toggle = p.installed
        ? actionButton({
          label: 'Remove', small: true,
          run: () => confirmed({ title: `Remove ${p.name}?`, message: 'Its skill files will be removed.' }, () => ctx.invoke('remove_catalog_plugin', { id: p.id })),
          onDone: (v) => { if (v !== DECLINED) { note.ok(`${p.name} removed.`); return list.reload(); } return undefined; },
        })
        : actionButton({
          label: 'Install', small: true,
          run: () => ctx.invoke('install_catalog_plugin', { id: p.id }),
          onDone: () => { note.ok(`${p.name} installed.`); return list.reload(); },
        });
      if (!p.installed && !p.compatible) toggle.button.disabled = true;
      return el('li', { class: 'sys-item', 'data-plugin': p.id },
        el('div', { class: 'row' },
          el('strong', {}, p.name), el('span', { class: 'hint' }, `${p.version || ''} · ${p.publisher || ''}`),
          el('span', { class: `chip ${p.installed ? 'good' : ''}` }, p.installed ? 'installed' : 'not installed'),
          p.installed && p.missingCredentials && p.missingCredentials.length ? el('span', { class: 'chip bad' }, `needs ${p.missingCredentials.join(', ')}`) : null,
          toggle.element),
        el('p', { class: 'hint' }, p.description || ''),
        !p.compatible ? el('p', { class: 'hint bad' }, (p.compatibilityNotes || []).join(' ')) : null,
        el('div', { class: 'row' }, access, saveAccess.element), names.element);
    },
  });
  panel.append(box('Plugin catalogue', rosterNote, list.element, note.element));
  list.reload();
}

function buildSkills(panel, ctx) {
  const note = outcomeLine({ id: 'skills-outcome' });
  const reader = el('article', { id: 'skill-reader', class: 'sys-reader', 'aria-live': 'polite', hidden: true });
  const form = recordForm({
    id: 'skill-form', submitLabel: 'Save skill',
    fields: [
      { key: 'name', label: 'Name (letters, digits, - and _)', required: true },
      { key: 'content', label: 'SKILL.md', kind: 'textarea', rows: 10, required: true, placeholder: '---\ndescription: What it is for\n---\nHow to do it.' },
    ],
    onSubmit: (v) => ctx.invoke('save_skill', { name: v.name, content: v.content }),
    onDone: (answer, v) => { form.set({}); note.ok(`${v.name} saved.`); return list.reload(); },
  });
  const list = pagedList({
    id: 'skills-list', label: 'Skills', empty: 'No skills yet.',
    load: () => ctx.invoke('list_skills', {}),
    render: (s) => el('li', { class: 'sys-row', 'data-skill': s.name },
      el('span', { class: 'name' }, s.name),
      el('span', { class: 'hint' }, s.description || ''),
      el('span', { class: 'chip' }, s.source),
      el('span', { class: `chip ${s.eligible ? 'good' : 'bad'}` }, s.eligible ? 'usable' : 'not usable'),
      actionButton({ label: 'Read', small: true, run: () => ctx.invoke('get_skill', { name: s.name }), onDone: show }).element,
      actionButton({
        label: 'Delete', small: true,
        run: () => confirmed({ title: `Delete the skill ${s.name}?`, message: 'Its folder will be removed.' }, () => ctx.invoke('delete_skill', { name: s.name })),
        onDone: (v) => { if (v !== DECLINED) { note.ok(`${s.name} deleted.`); reader.hidden = true; return list.reload(); } return undefined; },
      }).element),
  });
  function show(detail) {
    reader.hidden = false;
    put(reader, 
      el('h4', {}, detail.name),
      frontmatterFacts(detail.frontmatter),
      el('pre', { class: 'sys-code skill-body' }, detail.body || ''),
      actionButton({
        label: 'Edit', small: true,
        // The file as written, front matter and all.
        run: () => ctx.invoke('fs_read_text_file', { path: `${detail.path}/SKILL.md` }),
        onDone: (content) => form.set({ name: detail.name, content }),
      }).element);
  }

  const query = field('Message', { id: 'skill-rag-message', placeholder: 'What would the person ask?' });
  const found = el('ol', { id: 'skill-rag-hits', class: 'list', 'aria-live': 'polite' });
  const ragNote = outcomeLine({ id: 'skill-rag-outcome' });
  const index = actionButton({
    label: 'Rebuild the index', small: true, id: 'skill-rag-init',
    run: () => ctx.invoke('skill_rag_init', {}),
    onDone: (v) => ragNote.ok(`Index ready${v && typeof v.embedded === 'number' ? `: ${v.embedded} skills embedded` : ''}.`),
  });
  const ask = actionButton({
    label: 'Find skills', id: 'skill-rag-query',
    run: () => { ragNote.clear(); return ctx.invoke('skill_rag_query', { userMessage: query.input.value }); },
    onDone: (r) => {
      const hits = (r && Array.isArray(r.skills)) ? r.skills : [];
      put(found, ...hits.map((h) => el('li', { 'data-hit': h.name },
        el('span', { class: 'name' }, h.name),
        typeof h.score === 'number' ? el('span', { class: 'hint' }, ` ${h.score.toFixed(3)}`) : null,
        h.description ? el('span', { class: 'hint' }, ` ${h.description}`) : null)));
      if (!hits.length) ragNote.ok('No skill fits this message.');
    },
  });
  panel.append(
    box('Skills', list.element, note.element, reader),
    box('New or changed skill', form.element),
    box('Retrieval test', el('div', { class: 'row' }, query.element, ask.element, index.element), found, ragNote.element));
  list.reload();
}

function buildCredentials(panel, ctx) {
  const note = outcomeLine({ id: 'skill-creds-outcome' });
  const list = pagedList({
    id: 'skill-creds', label: 'Stored skill credentials', empty: 'No skill credentials are stored.',
    load: () => ctx.invoke('list_skill_cred_keys', {}),
    render: (key) => el('li', { class: 'sys-row', 'data-key': key },
      el('span', { class: 'name' }, key), el('span', { class: 'hint' }, 'stored'),
      actionButton({
        label: 'Delete', small: true,
        run: () => confirmed({ title: `Delete ${key}?`, message: 'The stored value will be removed from the credential store.' }, () => ctx.invoke('delete_skill_cred', { key })),
        onDone: (v) => { if (v !== DECLINED) { note.ok(`${key} deleted.`); return list.reload(); } return undefined; },
      }).element),
  });
  const form = recordForm({
    id: 'skill-cred-form', submitLabel: 'Store',
    fields: [
      { key: 'key', label: 'Name (e.g. TRAVEL_API_KEY)', required: true },
      { key: 'value', label: 'Value', kind: 'secret', required: true },
    ],
    onSubmit: (v) => ctx.invoke('save_skill_cred', { key: v.key, value: v.value }),
    onDone: () => { form.set({}); return list.reload(); },
  });
  panel.append(box('Skill credentials', el('p', { class: 'hint' }, 'Values are stored in the credential store and never shown here.'), list.element, note.element, form.element));
  list.reload();
}

function buildMcp(panel, ctx) {
  const forms = serverForms({ id: 'mcp-forms' });
  const editor = el('textarea', { id: 'mcp-servers', rows: 10, spellcheck: 'false', 'aria-label': 'MCP servers as JSON' });
  const note = outcomeLine({ id: 'mcp-outcome' });
  const status = el('div', { id: 'mcp-status', 'aria-live': 'polite' });
  // A stored value that is not a list has no forms; it is shown as JSON.
  const notList = el('p', { class: 'hint bad', id: 'mcp-not-list', hidden: true }, 'The stored servers are not a list, so they show only as JSON below.');
  const fold = el('details', { id: 'mcp-json' }, el('summary', {}, 'Edit as JSON'),
    el('p', { class: 'hint' }, 'The same list as JSON: { "id", "command", "args", "env" } or { "id", "url" } objects, with "enabled": false for one that is off.'),
    editor);
  function showStatus(reply) {
    const data = (reply && reply.data) || reply || {};
    const servers = Array.isArray(data.servers) ? data.servers : [];
    status.replaceChildren(
      // Each server was looked at then and let go: the states are of that look.
      el('p', { class: 'hint' }, data.reloadedAt ? `Last reloaded ${when(data.reloadedAt)}` : 'Not reloaded since start.'),
      el('ul', { class: 'list' }, servers.map((s) => el('li', { 'data-server': s.id },
        el('span', { class: 'name' }, s.id), ' ',
        // Only a failure is marked as one: off and not loaded yet are plain states.
        el('span', { class: `chip ${{ connected: 'good', failed: 'bad' }[s.state] || ''}` }, mcpStateWords(s.state)), ' ',
        // Tools are known only of a server the last look reached.
        s.state === 'connected' ? el('span', { class: 'hint' }, mcpToolsWords(s.tools)) : null,
        s.error ? el('span', { class: 'hint bad' }, ` ${s.error}`) : null))));
  }
  async function load() {
    try {
      const stored = await ctx.invoke('get_mcp_servers', {});
      editor.value = JSON.stringify(stored, null, 2);
      const list = Array.isArray(stored);
      notList.hidden = list;
      forms.element.hidden = list === false;
      save.element.hidden = !list;
      if (!list) fold.open = true;
      forms.set(list ? stored : []);
      showStatus(await ctx.invoke('get_mcp_status', {}));
    } catch (e) { note.fail(e); }
  }
  const save = actionButton({
    label: 'Save servers', id: 'mcp-form-save',
    run: () => ctx.invoke('save_mcp_servers', { servers: forms.read() }),
    onDone: (v) => { note.ok(String(v)); return load(); },
  });
  const saveJson = actionButton({
    label: 'Save JSON', id: 'mcp-save', small: true,
    run: () => {
      let servers;
      try { servers = JSON.parse(editor.value || '[]'); } catch (e) { throw `The server list is not JSON: ${e.message}`; }
      return ctx.invoke('save_mcp_servers', { servers });
    },
    onDone: (v) => { note.ok(String(v)); return load(); },
  });
  fold.append(el('div', { class: 'row' }, saveJson.element));
  const reload = actionButton({
    label: 'Reload servers', id: 'mcp-reload',
    run: () => ctx.invoke('reload_mcp', {}),
    onDone: (r) => { showStatus(r); note.ok('Servers reloaded, as last saved.'); },
  });
  panel.append(box('MCP servers',
    el('p', { class: 'hint' }, 'Each server is a program this computer starts, or a server at an address. Reload servers after saving to see their tools.'),
    notList, forms.element, el('div', { class: 'row' }, save.element, reload.element), note.element, status, fold));
  load();
}

function buildMemory(panel, ctx) {
  const out = el('div', { id: 'memory-health', 'aria-live': 'polite' });
  const note = outcomeLine({ id: 'memory-health-outcome' });
  // With no model chosen, the way to the field that chooses it.
  const chooseModel = () => el('span', {}, 'None chosen yet: ', placeLink('core-settings', { tab: 'memory' }, 'Settings → Memory engine'), '.');
  function show(reply) {
    const d = (reply && reply.data) || {};
    const part = (label, ok, detail) => el('li', {}, el('span', { class: `chip ${ok ? 'good' : 'bad'}` }, ok ? 'ok' : 'problem'), ` ${label}`, detail ? el('span', { class: 'hint' }, ' ', detail) : null);
    put(out,
      el('p', {}, el('strong', {}, d.healthy ? 'Healthy' : 'Not healthy'), el('span', { class: 'hint' }, d.checkedAt ? ` · checked ${when(d.checkedAt)}` : '')),
      el('ul', { class: 'list' },
        d.server ? part(`Model server ${d.server.address || ''}`, d.server.running, d.server.version || '') : null,
        d.model ? part(`Embedding model ${d.model.name || ''}`, d.model.present, d.model.name ? healthProblem(d, d.model.error) : chooseModel()) : null,
        d.embedding ? part('Embeddings', d.embedding.ok, d.model && !d.model.name ? 'none until a model is chosen' : healthProblem(d, d.embedding.error) || (d.embedding.dims ? `${d.embedding.dims} dimensions` : '')) : null,
        d.index ? part('Skill index', d.index.fresh, `${d.index.embedded} of ${d.index.skills} skills embedded`) : null));
  }
  const refresh = actionButton({
    label: 'Check again', id: 'memory-refresh',
    run: () => ctx.invoke('refresh_memory_health', {}), onDone: show,
  });
  panel.append(box('Skill memory', out, el('div', { class: 'row' }, refresh.element), note.element));
  ctx.invoke('get_memory_health', {}).then(show, (e) => note.fail(e));
}

export function mount(root, ctx) {
  const view = tabs({
    id: 'plugins-tabs',
    selected: ctx.params.tab || 'skills',
    onChange: (key) => keepTab(ctx, key),
    items: [
      { key: 'skills', label: 'Skills', build: (p) => buildSkills(p, ctx) },
      { key: 'catalogue', label: 'Plugin catalogue', build: (p) => buildCatalogue(p, ctx) },
      { key: 'credentials', label: 'Credentials', build: (p) => buildCredentials(p, ctx) },
      { key: 'mcp', label: 'MCP servers', build: (p) => buildMcp(p, ctx) },
      { key: 'memory', label: 'Memory health', build: (p) => buildMemory(p, ctx) },
    ],
  });
  root.replaceChildren(view.element);
}

// The AI bot team: the agent roster (create, edit, delete), a task
// dispatched to one agent with reference images, its history, the changes a
// dispatched agent asked to make (approve or decline each), and the reference
// files every agent can read.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { PROVIDERS, providerLabel } from '../settings.js';
import { activeBusinessId } from '../ui/active-business.js';
import { when } from '../ui/units.js';
import { changeParts, decidedWords } from '../ui/change.js';

const IMAGE_TYPES = ['png', 'jpg', 'jpeg', 'webp'];
// Which agent asked for each waiting change, while the page is open: the
// core keeps the change, not who asked.
const askedBy = new Map();
const MAX_IMAGES = 6;

// What an agent may use, by the tool groups of the backend's tool table
// (an agent's allowedTools names groups). With none it may only look things
// up; with some it uses those groups alone, reading and changing.
export const TOOL_CHOICES = [
  { key: 'tools-tasks', label: 'Tasks and to-dos', groups: ['tasks', 'todos'] },
  { key: 'tools-crm', label: 'CRM', groups: ['crm'] },
  { key: 'tools-household', label: 'Grocery list and household supplies', groups: ['household'] },
  { key: 'tools-schedule', label: 'Scheduled jobs', groups: ['schedule'] },
  { key: 'tools-bookkeeping', label: 'Bookkeeping', groups: ['bookkeeping'] },
  { key: 'tools-lookup', label: 'The calendar, news and businesses (look up only)', groups: ['calendar', 'news', 'business'] },
  { key: 'tools-all', label: 'Everything', groups: ['*'] },
];
export const READ_ONLY = 'Only look things up';
const SETTINGS_PROVIDER = 'the provider in Settings';

export const AGENT_FIELDS = [
  { key: 'name', label: 'Name', required: true },
  { key: 'title', label: 'Title' },
  { key: 'role', label: 'Role' },
  { key: 'provider', label: 'Provider', kind: 'select', options: [{ value: '', label: 'The provider in Settings' }, ...PROVIDERS.map((p) => ({ value: p.name, label: p.label }))] },
  // The provider in Settings brings its own model, as the chat uses it.
  { key: 'model', label: 'Model', required: (v) => Boolean(v.provider), placeholder: 'Model name, as the provider lists it' },
  { key: 'persona', label: 'Persona', kind: 'textarea', required: true, rows: 4 },
  ...TOOL_CHOICES.map((c) => ({ key: c.key, label: c.label, kind: 'checkbox' })),
];

const chosen = (list, c) => Array.isArray(list) && c.groups.every((g) => list.includes(g));

// An agent record as the form holds it: its allowedTools as ticks.
export function agentValues(agent) {
  const values = { ...agent };
  for (const c of TOOL_CHOICES) values[c.key] = chosen(agent.allowedTools, c);
  return values;
}

// Where an agent's answers come from, as Settings names the provider.
export function runsOn(agent) {
  const provider = agent.provider ? providerLabel(agent.provider) : SETTINGS_PROVIDER;
  if (agent.model) return `${provider} · ${agent.model}`;
  return agent.provider ? provider : `${SETTINGS_PROVIDER} and its model`;
}

// What the page says when a dispatched agent asked for tools it may not use.
export function refusedText(agent, tools) {
  const name = agent.name || 'The agent';
  const list = agent.allowedTools;
  if (!Array.isArray(list) || list.length === 0) return `${name} may only look things up. Edit ${name} to let it make changes.`;
  return `${name} may not use ${tools.join(', ')}. Edit ${name} to let it.`;
}

// What an agent may use, in words.
export function toolsInWords(allowedTools) {
  const names = TOOL_CHOICES.filter((c) => chosen(allowedTools, c)).map((c) => c.label);
  if (names.includes('Everything')) return 'Everything';
  return names.length ? names.join(', ') : READ_ONLY;
}

// The request of agent_create / agent_update: empty texts are left out.
// allowedTools: the ticked groups; an edit keeps entries the form does not
// show (a single tool, an MCP server) and sends [] to go back to looking
// things up only.
export function agentRequest(values, id, before = null) {
  const request = id ? { id } : {};
  for (const f of AGENT_FIELDS) {
    const v = values[f.key];
    if (f.kind !== 'checkbox' && typeof v === 'string' && v.trim() !== '') request[f.key] = v;
  }
  const shown = new Set(TOOL_CHOICES.flatMap((c) => c.groups));
  const kept = Array.isArray(before && before.allowedTools) ? before.allowedTools.filter((t) => !shown.has(t)) : [];
  const tools = [...kept, ...TOOL_CHOICES.filter((c) => values[c.key] === true).flatMap((c) => c.groups)];
  if (tools.length || id) request.allowedTools = tools;
  // A new agent always names its model; empty, it runs on the one in Settings.
  if (!id && request.model === undefined) request.model = '';
  return request;
}

// One change an agent asked to make, waiting for the person: approval runs
// it once through tool_call_proxy (the nonce binds it); declining leaves it
// undone. `ask`: the confirmation of the dispatch's event. It shows in words
// (the exact request folded away), and its outcome too: never the record the
// tool answered.
export function waitingAction(ctx, ask, agentName) {
  const params = ask.params && typeof ask.params === 'object' ? ask.params : {};
  const outcome = el('div', { class: 'hint', role: 'status', 'aria-live': 'polite', 'data-part': 'outcome' });
  const buttons = el('div', { class: 'row' });
  const decide = (name, body) => ctx.invoke('tool_call_proxy', { name, params: JSON.stringify({ ...body, _nonce: ask.nonce }) });
  const done = (text) => {
    buttons.remove();
    outcome.textContent = text;
  };
  const approve = actionButton({
    label: 'Approve', busyLabel: 'Running…',
    run: () => decide(ask.toolName, params),
    onDone: () => done(decidedWords(ask)),
  });
  const decline = actionButton({
    label: 'Decline', small: true,
    run: () => decide('decline_confirmation', {}),
    onDone: () => done(decidedWords(ask, { declined: true })),
  });
  approve.button.dataset.action = 'approve';
  decline.button.dataset.action = 'decline';
  buttons.append(approve.element, decline.element);
  const who = agentName || 'The agent';
  return el('li', { class: 'pending', 'data-nonce': ask.nonce },
    el('div', { class: 'hint', 'data-part': 'asker' }, `${who} asks for your approval:`),
    ...changeParts(ask, { prefix: 'agent-change', fallback: `${who} asks to make a change` }),
    buttons, outcome);
}

export function mount(root, ctx) {
  let selected = null; // the agent record chosen for dispatch, as last listed
  const records = new Map(); // agent id -> record, as last listed
  let editing = null; // the id being edited, or null for a new agent
  let editingAgent = null; // its record, as last listed
  let images = [];

  const formTitle = el('h3', { id: 'agent-form-heading' }, 'New agent');
  const cancelEdit = el('button', { type: 'button', class: 'small', id: 'agent-form-cancel', hidden: true }, 'Cancel editing');
  const form = recordForm({
    id: 'agent-form', fields: AGENT_FIELDS, submitLabel: 'Create agent',
    onSubmit: (values) => (editing
      ? ctx.invoke('agent_update', { request: agentRequest(values, editing, editingAgent) })
      : ctx.invoke('agent_create', { request: agentRequest(values) })),
    onDone: async (agent) => {
      form.outcome.textContent = editing ? `${agent.name} is saved.` : `${agent.name} joined the team.`;
      startNew({ keepOutcome: true });
      await roster.reload();
      choose(agent);
    },
  });
  // The ticks of what the agent may use, under one heading.
  const firstChoice = form.element.querySelector(`#agent-form-${TOOL_CHOICES[0].key}`).closest('label');
  firstChoice.before(el('p', { class: 'hint', id: 'agent-form-tools' }, `What it may use (with nothing ticked: ${READ_ONLY.toLowerCase()})`));
  // With the provider in Settings the model may stay empty: the box says what that means.
  const modelBox = form.element.querySelector('#agent-form-model');
  const providerBox = form.element.querySelector('#agent-form-provider');
  const modelHint = () => {
    modelBox.placeholder = providerBox.value ? 'Model name, as the provider lists it' : 'Empty: the model set in Settings';
  };
  providerBox.addEventListener('change', modelHint);
  modelHint();
  function startNew({ keepOutcome = false } = {}) {
    editing = null;
    editingAgent = null;
    form.set({});
    modelHint();
    formTitle.textContent = 'New agent';
    form.submit.textContent = 'Create agent';
    cancelEdit.hidden = true;
    if (!keepOutcome) form.outcome.textContent = '';
  }
  cancelEdit.addEventListener('click', () => startNew());
  function edit(agent) {
    editing = agent.id;
    editingAgent = agent;
    form.set(agentValues(agent));
    modelHint();
    formTitle.textContent = `Edit ${agent.name}`;
    form.submit.textContent = 'Save agent';
    cancelEdit.hidden = false;
    form.outcome.textContent = '';
    form.element.querySelector('input, textarea, select').focus();
  }

  const roster = pagedList({
    id: 'agents-list', label: 'Agents', empty: 'No agents yet: create the first one below.',
    load: () => ctx.invoke('agent_list', {}),
    render: (agent) => {
      records.set(agent.id, agent);
      const pick = el('button', { type: 'button', class: 'small', 'data-action': 'select' }, 'Give a task');
      pick.addEventListener('click', () => choose(agent));
      const change = el('button', { type: 'button', class: 'small', 'data-action': 'edit' }, 'Edit');
      change.addEventListener('click', () => edit(agent));
      const remove = actionButton({
        label: 'Delete', small: true,
        run: async () => {
          if (!(await confirmAction({ title: `Delete ${agent.name}?`, message: 'The agent and its task history will be removed.', confirmLabel: 'Delete' }))) return false;
          await ctx.invoke('agent_delete', { id: agent.id });
          return true;
        },
        onDone: async (done) => {
          if (!done) return;
          if (selected && selected.id === agent.id) choose(null);
          if (editing === agent.id) startNew();
          await roster.reload();
        },
      });
      return el('li', { class: 'agent', 'data-agent': agent.id, 'aria-current': selected && selected.id === agent.id ? 'true' : undefined },
        el('div', { class: 'agent-who' }, el('strong', {}, agent.name), agent.title ? ` · ${agent.title}` : '',
          el('span', { class: 'hint' }, ` ${runsOn(agent)} · ${toolsInWords(agent.allowedTools)}`)),
        el('div', { class: 'row' }, pick, change, remove.element));
    },
  });

  const mirror = actionButton({
    label: 'Copy the roster into the business folder', id: 'agents-mirror', small: true,
    run: async () => ctx.invoke('agents_write_local', { businessId: await activeBusinessId(ctx.invoke), agents: await ctx.invoke('agent_list', {}) }),
    onDone: (n) => { mirrorOutcome.textContent = `${n} agent${n === 1 ? '' : 's'} copied.`; },
  });
  const mirrorOutcome = el('span', { class: 'hint', role: 'status', 'aria-live': 'polite' });

  // Dispatch.
  const who = el('p', { id: 'agent-selected', role: 'status', 'aria-live': 'polite' }, 'Choose an agent in the roster to give it a task.');
  const task = el('textarea', { id: 'agent-task', rows: 4, 'aria-label': 'Task' });
  task.addEventListener('input', () => blockDispatch());
  const imageList = el('ul', { class: 'list', id: 'agent-images', 'aria-label': 'Reference images' });
  const result = el('pre', { class: 'reply', id: 'agent-result', 'aria-live': 'polite' });
  // A dispatch that asks for a change answers its reason; the change itself
  // comes beside the answer as an event and waits here.
  const waiting = el('ul', { class: 'list', id: 'agent-waiting', 'aria-label': 'Changes waiting for your approval', 'aria-live': 'polite' });
  const refused = el('p', { class: 'hint bad', id: 'agent-refused', role: 'status', 'aria-live': 'polite', hidden: true });
  ctx.listen('agent-dispatch-refused', ({ payload }) => {
    const agent = payload && records.get(payload.agentId);
    const tools = payload && Array.isArray(payload.tools) ? payload.tools.filter((t) => typeof t === 'string') : [];
    if (!agent || !tools.length) return;
    refused.textContent = refusedText(agent, tools);
    refused.hidden = false;
  });
  function showWaiting(ask) {
    if (!ask || typeof ask !== 'object' || typeof ask.nonce !== 'string' || !ask.nonce) return;
    if ([...waiting.children].some((li) => li.dataset.nonce === ask.nonce)) return;
    waiting.append(waitingAction(ctx, ask, (records.get(askedBy.get(ask.nonce)) || {}).name));
  }
  ctx.listen('agent-dispatch-confirmation', ({ payload }) => {
    const ask = payload && payload.confirmation;
    if (ask && typeof ask === 'object' && typeof payload.agentId === 'string') askedBy.set(ask.nonce, payload.agentId);
    showWaiting(ask);
  });
  // What dispatches left waiting is the core's to say: coming back to the
  // view offers exactly those still waiting (a dispatch has no conversation).
  async function loadWaiting() {
    try {
      const asks = await ctx.invoke('tool_call_proxy', { name: 'pending_confirmations', params: JSON.stringify({ projectId: '', topicId: '' }) });
      for (const ask of Array.isArray(asks) ? asks : []) showWaiting(ask);
    } catch (e) {
      waiting.append(el('li', { class: 'hint bad' }, `The changes waiting for your approval could not be listed: ${ctx.errorText(e)}`));
    }
  }
  function showImages() {
    imageList.replaceChildren(...images.map((p, i) => {
      const drop = el('button', { type: 'button', class: 'small', 'aria-label': `Remove ${p}` }, 'Remove');
      drop.addEventListener('click', () => { images.splice(i, 1); showImages(); });
      return el('li', {}, el('code', {}, p), ' ', drop);
    }));
    addImage.block(images.length >= MAX_IMAGES ? `An agent takes at most ${MAX_IMAGES} reference images: remove one first.` : null);
  }
  const addImage = actionButton({
    label: 'Add a reference image…', id: 'agent-image-add', small: true,
    run: () => ctx.invoke('pick_file_dialog', { title: 'Choose a reference image', filterName: 'Images', extensions: IMAGE_TYPES }),
    onDone: (path) => { if (path) { images.push(String(path)); showImages(); } },
  });
  const dispatch = actionButton({
    label: 'Dispatch', id: 'agent-dispatch', busyLabel: 'Working…',
    run: async () => {
      if (!selected) throw 'Choose an agent first';
      if (!task.value.trim()) throw 'Type the task first';
      result.textContent = '';
      refused.hidden = true;
      refused.textContent = '';
      return images.length
        ? ctx.invoke('agent_dispatch_structured_with_images', { agentId: selected.id, task: task.value, imagePaths: images })
        : ctx.invoke('agent_dispatch', { agentId: selected.id, task: task.value });
    },
    onDone: async (answer) => {
      result.textContent = typeof answer === 'string' ? answer : JSON.stringify(answer, null, 2);
      task.value = '';
      images = [];
      showImages();
      blockDispatch();
      await history.reload({ keepPage: false });
    },
  });
  // Dispatch waits for an agent and a task, and says which is missing.
  function blockDispatch() {
    dispatch.block(!selected ? 'Choose an agent first' : (!task.value.trim() ? 'Type the task first' : null));
  }

  const history = pagedList({
    id: 'agent-history', label: 'Task history', empty: 'No tasks yet.', pageSize: 20,
    load: async () => (selected ? ctx.invoke('agent_history', { agentId: selected.id }) : []),
    render: (h) => el('li', {}, el('div', { class: 'time' }, el('time', { datetime: h.timestamp }, when(h.timestamp))), el('div', { class: 'task' }, h.task), el('div', { class: 'result' }, h.result)),
  });
  const clearHistory = actionButton({
    label: 'Clear history', id: 'agent-history-clear', small: true,
    run: async () => {
      if (!selected) throw 'Choose an agent first';
      if (!(await confirmAction({ title: `Clear ${selected.name}'s history?`, message: 'Every past task and answer of this agent will be removed.', confirmLabel: 'Clear' }))) return false;
      return ctx.invoke('agent_clear_history', { agentId: selected.id });
    },
    onDone: () => history.reload({ keepPage: false }),
  });

  function choose(agent) {
    selected = agent;
    dispatch.error.textContent = '';
    clearHistory.error.textContent = '';
    blockDispatch();
    who.textContent = agent ? `Task for ${agent.name}${agent.title ? `, ${agent.title}` : ''}` : 'Choose an agent in the roster to give it a task.';
    for (const li of root.querySelectorAll('#agents-list li[data-agent]')) {
      if (agent && li.dataset.agent === agent.id) li.setAttribute('aria-current', 'true');
      else li.removeAttribute('aria-current');
    }
    history.reload({ keepPage: false });
    if (agent) task.focus();
  }

  // Reference files.
  const preview = el('pre', { class: 'reply', id: 'reference-preview', hidden: true });
  const files = pagedList({
    id: 'reference-files', label: 'Reference files', empty: 'No reference files yet.',
    load: () => ctx.invoke('reference_files_list', {}),
    render: (f) => {
      const read = actionButton({
        label: 'Show', small: true,
        run: () => ctx.invoke('reference_files_read', { filename: f.filename }),
        onDone: (text) => { preview.hidden = false; preview.textContent = text; },
      });
      const remove = actionButton({
        label: 'Delete', small: true,
        run: async () => {
          if (!(await confirmAction({ title: `Delete ${f.filename}?`, confirmLabel: 'Delete' }))) return false;
          return ctx.invoke('reference_files_delete', { filename: f.filename });
        },
        onDone: () => files.reload(),
      });
      return el('li', { 'data-file': f.filename }, el('code', {}, f.filename), el('span', { class: 'hint' }, ` ${f.size} bytes · ${when(f.modified)}`), ' ', read.element, remove.element);
    },
  });
  const write = recordForm({
    id: 'reference-write', submitLabel: 'Save file',
    fields: [{ key: 'filename', label: 'File name', required: true, placeholder: 'e.g. brand-voice.md' }, { key: 'content', label: 'Text', kind: 'textarea', required: true, rows: 4 }],
    onSubmit: (v) => ctx.invoke('reference_files_write', { filename: v.filename, content: v.content }),
    onDone: () => { write.set({}); return files.reload(); },
  });
  const openFolder = actionButton({ label: 'Open the folder', id: 'reference-open', small: true, run: () => ctx.invoke('reference_files_open_folder', {}) });

  root.replaceChildren(
    el('div', { class: 'agents-grid' },
      el('section', { class: 'card', 'aria-labelledby': 'agents-roster-title' },
        el('h3', { id: 'agents-roster-title' }, 'Roster'), roster.element,
        el('div', { class: 'row' }, mirror.element, mirrorOutcome),
        formTitle, form.element, cancelEdit),
      el('section', { class: 'card', 'aria-labelledby': 'agents-dispatch-title' },
        el('h3', { id: 'agents-dispatch-title' }, 'Dispatch'), who,
        el('label', { for: 'agent-task' }, 'Task'), task,
        imageList, el('div', { class: 'row' }, addImage.element),
        // Dispatch on a row of its own: its reason and error grow to the right without moving a button.
        el('div', { class: 'row' }, dispatch.element), result, refused, waiting,
        el('h3', {}, 'History'), history.element, clearHistory.element),
      el('section', { class: 'card', 'aria-labelledby': 'agents-files-title' },
        el('h3', { id: 'agents-files-title' }, 'Reference files'), files.element, preview, write.element, openFolder.element)));
  showImages();
  blockDispatch();
  // The roster first, so a waiting change can name the agent that asked.
  roster.reload().then(loadWaiting, loadWaiting);
  files.reload();
  history.reload();
}

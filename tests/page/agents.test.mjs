// The bot team and the security vault on a fake core.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const agents = await import(page('views/bot-agents.js'));
const vault = await import(page('views/security-vault.js'));
const change = await import(page('ui/change.js'));

const submit = (form) => form.dispatchEvent(new Event('submit', { cancelable: true }));
// Typing, as a person does: the value and its input event.
const typeInto = (input, value) => { input.value = value; input.dispatchEvent(new Event('input')); };

function roster() {
  const list = [];
  const history = new Map();
  let n = 0;
  return fakeCore({
    agent_list: () => list.map((a) => ({ ...a })),
    agent_create: ({ request }) => { const a = { id: `a${++n}`, ...request, createdAt: 'now' }; list.push(a); return a; },
    agent_update: ({ request }) => { const a = list.find((x) => x.id === request.id); Object.assign(a, request); return { ...a }; },
    agent_delete: ({ id }) => { list.splice(list.findIndex((a) => a.id === id), 1); return null; },
    agent_history: ({ agentId }) => history.get(agentId) || [],
    agent_dispatch: ({ agentId, task }) => { history.set(agentId, [{ id: 'h', task, result: `Done: ${task}`, timestamp: 't' }]); return `Done: ${task}`; },
    agent_dispatch_structured_with_images: ({ task, imagePaths }) => `Looked at ${imagePaths.length} for ${task}`,
    pick_file_dialog: () => '/pics/logo.png',
    reference_files_list: () => [{ filename: 'voice.md', size: 12, modified: 'today' }],
    reference_files_read: () => 'Be brief.',
  });
}

test('an agent is created, chosen, given a task and its history shows the answer', async () => {
  const core = roster();
  const root = document.createElement('section');
  document.body.append(root);
  agents.mount(root, fakeContext(core));
  await settle();
  assert.equal(text(root, '#agents-list + .hint'), 'No agents yet: create the first one below.');
  root.querySelector('#agent-form-name').value = 'Scout';
  root.querySelector('#agent-form-model').value = 'fake-model';
  root.querySelector('#agent-form-persona').value = 'Finds things.';
  submit(root.querySelector('#agent-form'));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'agent_create').args, { request: { name: 'Scout', model: 'fake-model', persona: 'Finds things.' } });
  assert.equal(text(root, '#agent-form-outcome'), 'Scout joined the team.');
  assert.equal(text(root, '#agent-selected'), 'Task for Scout');
  typeInto(root.querySelector('#agent-task'), 'find tea');
  root.querySelector('#agent-dispatch').click();
  await settle();
  assert.equal(text(root, '#agent-result'), 'Done: find tea');
  assert.deepEqual(all(root, '#agent-history .result'), ['Done: find tea']);

  // With a reference image the structured dispatch carries its path.
  root.querySelector('#agent-image-add').click();
  await settle();
  assert.deepEqual(all(root, '#agent-images code'), ['/pics/logo.png']);
  typeInto(root.querySelector('#agent-task'), 'a poster');
  root.querySelector('#agent-dispatch').click();
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'agent_dispatch_structured_with_images').args,
    { agentId: 'a1', task: 'a poster', imagePaths: ['/pics/logo.png'] });
  assert.equal(text(root, '#agent-result'), 'Looked at 1 for a poster');
  assert.deepEqual(all(root, '#agent-images code'), []);

  // Edit, then delete after the confirmation.
  root.querySelector('#agents-list [data-action="edit"]').click();
  assert.equal(root.querySelector('#agent-form-name').value, 'Scout');
  root.querySelector('#agent-form-title').value = 'Researcher';
  submit(root.querySelector('#agent-form'));
  await settle();
  assert.equal(core.calls.find((c) => c.name === 'agent_update').args.request.title, 'Researcher');
  assert.match(text(root, '#agents-list'), /Scout · Researcher/);
  root.querySelector('#agents-list .action button').click();
  await settle();
  document.querySelector('[data-confirm="yes"]').click();
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'agent_delete').args, { id: 'a1' });
  assert.equal(root.querySelectorAll('#agents-list li').length, 0);
  assert.equal(text(root, '#agent-selected'), 'Choose an agent in the roster to give it a task.');
  root.remove();
});

test('Dispatch waits, saying why, until an agent is chosen and a task typed; a stale error goes with the choice', async () => {
  const core = roster();
  const root = document.createElement('section');
  agents.mount(root, fakeContext(core));
  await settle();
  const button = root.querySelector('#agent-dispatch');
  const why = () => (button.disabled ? text(root, '#agent-dispatch ~ .action-why') : null);
  assert.equal(why(), 'Choose an agent first');
  button.click();
  await settle();
  assert.equal(core.calls.some((c) => c.name.startsWith('agent_dispatch')), false);
  // An error left from before the choice goes when an agent is chosen.
  root.querySelector('#agent-history-clear').click();
  await settle();
  assert.equal(text(root, '#agent-history-clear + .action-error'), 'Choose an agent first');
  root.querySelector('#agent-form-name').value = 'Ava';
  root.querySelector('#agent-form-model').value = 'fake-model';
  root.querySelector('#agent-form-persona').value = 'Helps.';
  submit(root.querySelector('#agent-form'));
  await settle();
  assert.equal(text(root, '#agent-history-clear + .action-error'), '');
  assert.equal(why(), 'Type the task first');
  for (const [typed, reason] of [['   ', 'Type the task first'], ['Renew the domain', null], ['', 'Type the task first']]) {
    typeInto(root.querySelector('#agent-task'), typed);
    assert.equal(why(), reason, JSON.stringify(typed));
  }
  typeInto(root.querySelector('#agent-task'), 'Renew the domain');
  button.click();
  await settle();
  assert.equal(text(root, '#agent-result'), 'Done: Renew the domain');
  // The task box is empty again, so is Dispatch until the next task.
  assert.equal(why(), 'Type the task first');
});

test('what an agent may use is chosen in words on both forms and saved as its allowedTools', async () => {
  const core = roster();
  const root = document.createElement('section');
  agents.mount(root, fakeContext(core));
  await settle();
  const tick = (key, on) => { root.querySelector(`#agent-form-tools-${key}`).checked = on; };
  assert.match(text(root, '#agent-form-tools'), /nothing ticked: only look things up/);
  assert.deepEqual(all(root, '#agent-form label.check'), agents.TOOL_CHOICES.map((c) => c.label));
  root.querySelector('#agent-form-name').value = 'Ava';
  root.querySelector('#agent-form-model').value = 'fake-model';
  root.querySelector('#agent-form-persona').value = 'Helps.';
  tick('tasks', true);
  tick('crm', true);
  submit(root.querySelector('#agent-form'));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'agent_create').args.request.allowedTools, ['tasks', 'todos', 'crm']);
  assert.match(text(root, '#agents-list .hint'), /the provider in Settings · fake-model · Tasks and to-dos, CRM$/);

  // Edit shows the ticks; untick all and the agent goes back to looking
  // things up (an empty list); what the form does not show (an MCP server) stays.
  await core.invoke('agent_update', { request: { id: 'a1', allowedTools: ['tasks', 'todos', 'crm', 'mcp__notes'] } });
  const again = document.createElement('section');
  agents.mount(again, fakeContext(core));
  await settle();
  for (const [shown, ticks, saved] of [[['tasks', 'crm'], [], ['mcp__notes']], [[], ['all'], ['mcp__notes', '*']]]) {
    again.querySelector('#agents-list [data-action="edit"]').click();
    for (const c of agents.TOOL_CHOICES) {
      const box = again.querySelector(`#agent-form-${c.key}`);
      assert.equal(box.checked, shown.includes(c.key.slice(6)), `${c.key} on edit`);
      box.checked = ticks.includes(c.key.slice(6));
    }
    submit(again.querySelector('#agent-form'));
    await settle();
    assert.deepEqual(core.calls.filter((c) => c.name === 'agent_update').at(-1).args.request.allowedTools, saved);
  }
  assert.match(text(again, '#agents-list .hint'), / · Everything$/);
  assert.equal(agents.toolsInWords(undefined), 'Only look things up');
  assert.equal(agents.toolsInWords([]), 'Only look things up');
});

test('history and reference files show local date and time, not the stored text', async () => {
  const stamp = '2026-12-19T12:50:51.790Z';
  const core = fakeCore({
    agent_list: () => [{ id: 'a1', name: 'Ava', model: 'm', persona: 'p' }],
    agent_history: () => [{ id: 'h', task: 'Renew the domain', result: 'Done', timestamp: stamp }],
    reference_files_list: () => [{ filename: 'voice.md', size: 12, modified: stamp }],
  });
  const root = document.createElement('section');
  agents.mount(root, fakeContext(core));
  await settle();
  root.querySelector('#agents-list [data-action="select"]').click();
  await settle();
  const local = new Date(stamp).toLocaleString();
  assert.equal(text(root, '#agent-history .time'), local);
  assert.equal(root.querySelector('#agent-history .time time').getAttribute('datetime'), stamp);
  assert.match(text(root, '#reference-files .hint'), new RegExp(`12 bytes · ${local.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  assert.ok(!root.textContent.includes(stamp));
});

test('a change a dispatched agent asks for waits with Approve and Decline, each run once', async () => {
  const reason = 'Creates a task of a business. This changes your data, so it waits for your approval.';
  // As the core sends it: the change in words beside its exact parameters.
  const ask = (nonce, title) => ({ toolName: 'task_create', nonce, reason, params: { title }, summary: `Create the task “${title}”`, details: [`title: “${title}”`] });
  const proxied = [];
  const handlers = {
    agent_list: () => [{ id: 'a1', name: 'Clerk', model: 'fake-model', persona: 'Keeps the lists.' }],
    agent_history: () => [],
    reference_files_list: () => [],
    tool_call_proxy: ({ name, params }) => {
      // Nothing waits from before.
      if (name === 'pending_confirmations') return [];
      proxied.push({ name, params: JSON.parse(params) });
      if (name === 'decline_confirmation') return { declined: true, toolName: 'task_create' };
      if (proxied.length === 1) throw 'The store is busy';
      return { id: 't1', title: JSON.parse(params).title };
    },
  };
  const core = fakeCore(handlers);
  const root = document.createElement('section');
  document.body.append(root);
  agents.mount(root, fakeContext(core));
  await settle();
  root.querySelector('#agents-list [data-action="select"]').click();
  await settle();
  // The event comes before the answer (as the core sends it) or after it.
  for (const [when, nonce, title] of [['before', 'n1', 'Call the printer'], ['after', 'n2', 'Sell the car']]) {
    handlers.agent_dispatch = ({ agentId }) => {
      if (when === 'before') core.emit('agent-dispatch-confirmation', { agentId, dispatchId: 'd', confirmation: ask(nonce, title) });
      return reason;
    };
    typeInto(root.querySelector('#agent-task'), `add ${title}`);
    root.querySelector('#agent-dispatch').click();
    await settle();
    if (when === 'after') core.emit('agent-dispatch-confirmation', { agentId: 'a1', dispatchId: 'd', confirmation: ask(nonce, title) });
    assert.equal(text(root, '#agent-result'), reason);
  }
  // The same action heard twice is offered once; one without a nonce not at all.
  core.emit('agent-dispatch-confirmation', { agentId: 'a1', confirmation: ask('n1', 'Call the printer') });
  core.emit('agent-dispatch-confirmation', { agentId: 'a1', confirmation: { toolName: 'task_create', reason } });
  const cards = [...root.querySelectorAll('#agent-waiting li.pending')];
  assert.deepEqual(cards.map((c) => c.dataset.nonce), ['n1', 'n2']);
  assert.equal(text(cards[0], '[data-part="asker"]'), 'Clerk asks for your approval:');
  assert.equal(text(cards[0], '.agent-change-summary'), 'Create the task “Call the printer”');
  assert.deepEqual(all(cards[0], '.agent-change-details li'), ['title: “Call the printer”']);
  assert.equal(text(cards[0], '.agent-change-reason'), reason);
  // The exact parameters only behind the toggle.
  assert.equal(text(cards[0], 'details > summary'), 'Exact request');
  assert.equal(cards[0].querySelector('details').hasAttribute('open'), false);
  assert.deepEqual(JSON.parse(text(cards[0], 'details .agent-change-params')), { title: 'Call the printer' });

  // A failed approval says why and can be tried again.
  cards[0].querySelector('[data-action="approve"]').click();
  await settle();
  assert.equal(text(cards[0], '.action-error'), 'The store is busy');
  cards[0].querySelector('[data-action="approve"]').click();
  await settle();
  assert.equal(text(cards[0], '[data-part="outcome"]'), 'Created the task “Call the printer”.');
  assert.doesNotMatch(cards[0].textContent, /"id"|t1/, 'the record the tool answered is not shown');
  assert.equal(cards[0].querySelector('button'), null);
  cards[1].querySelector('[data-action="decline"]').click();
  await settle();
  assert.equal(text(cards[1], '[data-part="outcome"]'), 'Declined: Create the task “Sell the car”. Nothing was changed.');
  assert.equal(cards[1].querySelector('button'), null);
  assert.deepEqual(proxied, [
    { name: 'task_create', params: { title: 'Call the printer', _nonce: 'n1' } },
    { name: 'task_create', params: { title: 'Call the printer', _nonce: 'n1' } },
    { name: 'decline_confirmation', params: { _nonce: 'n2' } },
  ]);
  root.remove();
});

test('a change a dispatch left waiting is offered again when the view opens anew, and only while the core says it waits', async () => {
  const reason = 'Creates a task of a business. This changes your data, so it waits for your approval.';
  const ask = { toolName: 'task_create', nonce: 'w1', reason, params: { title: 'Weekly review' }, summary: 'Create the task “Weekly review”' };
  let waits = [];
  const asked = [];
  const handlers = {
    agent_list: () => [{ id: 'a1', name: 'Ada', model: '', persona: 'Plans.' }],
    agent_history: () => [],
    reference_files_list: () => [],
    agent_dispatch: () => { core.emit('agent-dispatch-confirmation', { agentId: 'a1', confirmation: ask }); waits = [ask]; return 'I will add it.'; },
    tool_call_proxy: ({ name, params }) => {
      if (name === 'pending_confirmations') { asked.push(JSON.parse(params)); return waits; }
      waits = [];
      return { id: 't1' };
    },
  };
  const core = fakeCore(handlers);
  const open = async () => {
    const root = document.createElement('section');
    document.body.append(root);
    agents.mount(root, fakeContext(core));
    await settle(10);
    return root;
  };
  let root = await open();
  assert.equal(root.querySelectorAll('#agent-waiting li.pending').length, 0);
  root.querySelector('#agents-list [data-action="select"]').click();
  await settle();
  typeInto(root.querySelector('#agent-task'), 'add a weekly review');
  root.querySelector('#agent-dispatch').click();
  await settle(10);
  assert.equal(root.querySelectorAll('#agent-waiting li.pending').length, 1);
  root.remove();
  // Away and back: the change still waits in the core, so it is offered, named by who asked.
  root = await open();
  const cards = [...root.querySelectorAll('#agent-waiting li.pending')];
  assert.deepEqual(cards.map((c) => c.dataset.nonce), ['w1']);
  assert.equal(text(cards[0], '[data-part="asker"]'), 'Ada asks for your approval:');
  assert.deepEqual(asked.at(-1), { projectId: '', topicId: '' });
  cards[0].querySelector('[data-action="approve"]').click();
  await settle(10);
  assert.equal(text(cards[0], '[data-part="outcome"]'), 'Created the task “Weekly review”.');
  root.remove();
  // Decided: nothing is offered any more.
  root = await open();
  assert.equal(root.querySelectorAll('#agent-waiting li.pending').length, 0);
  root.remove();
});

test('a decided change is told in the words of its summary', () => {
  for (const [summary, declined, words] of [
    ['Create the task “Sweep the greenhouse”', false, 'Created the task “Sweep the greenhouse”.'],
    ['Create the task “Sweep the greenhouse”', true, 'Declined: Create the task “Sweep the greenhouse”. Nothing was changed.'],
    ['Tick off the grocery item “Milk”', false, 'Ticked off the grocery item “Milk”.'],
    ['Write 12 bytes of text to a.txt as a new file', false, 'Wrote 12 bytes of text to a.txt as a new file.'],
    ['Move the task “Pay rent” to done', false, 'Moved the task “Pay rent” to done.'],
    [undefined, false, 'Done: the action was run.'],
    [undefined, true, 'Declined: nothing was changed.'],
  ]) assert.equal(change.decidedWords({ summary }, { declined }), words, `${summary} ${declined}`);
});

test('the vault lists keys by name and never puts the bridge token on screen', async () => {
  const token = '6f747ba8a8273998e3212b0923384934';
  let copied = '';
  Object.defineProperty(globalThis, 'navigator', { value: { clipboard: { writeText: async (t) => { copied = t; } } }, configurable: true });
  const core = fakeCore({
    list_provider_keys: () => ['openai'],
    list_skill_cred_keys: () => ['MAPS_KEY'],
    list_oauth_providers: () => [],
    has_pin: () => true,
    bridge_status: () => ({ running: true, port: 7842, connectedClients: 1 }),
    bridge_admin_token: () => token,
    tunnel_status: () => ({ running: false, url: '' }),
    tunnel_get_named_config: () => ({ hasToken: true, publicUrl: 'https://me.example' }),
  });
  const root = document.createElement('section');
  vault.mount(root, fakeContext(core));
  await settle();
  assert.deepEqual(all(root, '#vault-provider-keys strong'), ['OpenAI']);
  assert.deepEqual(all(root, '#vault-skill-keys code'), ['MAPS_KEY']);
  assert.equal(text(root, '#vault-pin'), 'A PIN is set.');
  assert.equal(text(root, '#vault-bridge'), 'Running on port 7842, 1 connected');
  assert.equal(text(root, '#vault-tunnel-named'), 'Named tunnel: token stored · https://me.example');
  root.querySelector('#vault-token-copy').click();
  await settle();
  assert.equal(copied, token);
  assert.equal(text(root, '#vault-bridge-outcome'), 'The token is on the clipboard.');
  assert.ok(!root.innerHTML.includes(token));
});

test('an agent that asked for a tool it may not use is named plainly, and how to let it', async () => {
  const list = [
    { id: 'a1', name: 'Ava', model: 'm', persona: 'p' },
    { id: 'a2', name: 'Bo', model: 'm', persona: 'p', allowedTools: ['crm'] },
  ];
  const handlers = { agent_list: () => list, agent_history: () => [], reference_files_list: () => [] };
  const core = fakeCore(handlers);
  const root = document.createElement('section');
  agents.mount(root, fakeContext(core));
  await settle();
  const notice = root.querySelector('#agent-refused');
  for (const [i, tools, words] of [
    [0, ['task_create'], 'Ava may only look things up. Edit Ava to let it make changes.'],
    [1, ['task_create', 'todo_create'], 'Bo may not use task_create, todo_create. Edit Bo to let it.'],
  ]) {
    root.querySelectorAll('#agents-list [data-action="select"]')[i].click();
    await settle();
    handlers.agent_dispatch = ({ agentId }) => {
      core.emit('agent-dispatch-refused', { agentId, dispatchId: 'd', tools });
      return 'I cannot add tasks.';
    };
    typeInto(root.querySelector('#agent-task'), 'Add a task to renew the domain');
    root.querySelector('#agent-dispatch').click();
    await settle();
    assert.equal(text(root, '#agent-result'), 'I cannot add tasks.');
    assert.equal(notice.hidden, false);
    assert.equal(notice.textContent, words);
  }
  // The next dispatch starts without it; a payload naming no tool says nothing.
  handlers.agent_dispatch = ({ agentId }) => { core.emit('agent-dispatch-refused', { agentId, tools: [] }); return 'Done.'; };
  typeInto(root.querySelector('#agent-task'), 'Look up the domain');
  root.querySelector('#agent-dispatch').click();
  await settle();
  assert.equal(notice.hidden, true);
});

test('with the provider in Settings an agent needs no model of its own; with another provider it does', async () => {
  const core = roster();
  const root = document.createElement('section');
  document.body.append(root);
  agents.mount(root, fakeContext(core));
  await settle();
  const model = root.querySelector('#agent-form-model');
  const provider = root.querySelector('#agent-form-provider');
  const modelLabel = () => model.closest('label').firstChild.textContent + model.closest('label').querySelector('.required-mark').textContent;
  assert.equal(provider.value, '', 'the provider in Settings first');
  assert.equal(modelLabel(), 'Model');
  assert.equal(model.hasAttribute('aria-required'), false);
  assert.equal(model.placeholder, 'Empty: the model set in Settings');
  root.querySelector('#agent-form-name').value = 'Scout';
  root.querySelector('#agent-form-persona').value = 'Finds things.';
  submit(root.querySelector('#agent-form'));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'agent_create').args, { request: { name: 'Scout', model: '', persona: 'Finds things.' } });
  assert.equal(text(root, '#agent-form-outcome'), 'Scout joined the team.');
  assert.match(text(root, '#agents-list'), /Scout the provider in Settings and its model · Only look things up/);

  // Another provider: its model is needed, and the form says so.
  root.querySelector('#agent-form-name').value = 'Writer';
  root.querySelector('#agent-form-persona').value = 'Writes.';
  provider.value = 'openai';
  provider.dispatchEvent(new Event('change', { bubbles: true }));
  assert.equal(modelLabel(), 'Model *');
  assert.equal(model.getAttribute('aria-required'), 'true');
  assert.equal(model.placeholder, 'Model name, as the provider lists it');
  submit(root.querySelector('#agent-form'));
  await settle();
  assert.equal(text(root, '#agent-form-model-error'), '"Model" is required.');
  assert.equal(core.calls.filter((c) => c.name === 'agent_create').length, 1, 'nothing sent');
  model.value = 'gpt-4o';
  submit(root.querySelector('#agent-form'));
  await settle();
  assert.deepEqual(core.calls.filter((c) => c.name === 'agent_create')[1].args.request, { name: 'Writer', provider: 'openai', model: 'gpt-4o', persona: 'Writes.' });
  assert.match(text(root, '#agents-list'), /Writer OpenAI · gpt-4o · /, 'the provider as Settings names it');
  assert.equal(agents.runsOn({ provider: 'ollama', model: 'm' }), 'Local model server (127.0.0.1:11434) · m');
  root.remove();
});

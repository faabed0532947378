// The chat panel's waiting actions on a fake core: it offers exactly what the
// core says still waits (at start, after an answer, on another topic, when
// one runs out of time), each in its words with its own Approve and Decline.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, page, settle, all } from './support.mjs';

const core = fakeCore();
window.__QV__ = { ipc: true, invoke: (n, a) => core.invoke(n, a), listen: (e, cb) => core.listen(e, cb) };
const { mountChat } = await import(page('chat.js'));

const ask = (nonce, summary, extra = {}) => ({
  toolName: 'task_create', nonce, reason: 'Creates a task. This changes your data, so it waits for your approval.',
  params: { title: summary }, summary: `Create the task “${summary}”`, details: [`title: “${summary}”`], ...extra,
});

// A chat on handlers of its own; `pending` answers pending_confirmations.
async function chat(handlers) {
  core.calls.length = 0;
  const table = {
    startup_init: () => ({ projects: [{ id: 'p', name: 'P' }], projectId: 'p', topics: [{ id: 't', name: 'T' }, { id: 'u', name: 'U' }], topicId: 't', messages: [], pending: [], agent: {} }),
    get_history: () => [],
    ...handlers,
  };
  core.invoke = (name, args = {}) => {
    core.calls.push({ name, args });
    const h = table[name];
    if (!h) return Promise.reject(`Command ${name} not found`);
    try { return Promise.resolve(h(args)); } catch (e) { return Promise.reject(e); }
  };
  const root = document.createElement('div');
  document.body.append(root);
  mountChat(root);
  await settle(10);
  return root;
}

const items = (root) => [...root.querySelectorAll('#chat-pending .pending-item')];
const proxied = (name) => core.calls.filter((c) => c.name === 'tool_call_proxy' && c.args.name === name).map((c) => JSON.parse(c.args.params));

test('what waits at start is shown in words, each with its own Approve and Decline, and each is decided alone', async () => {
  const root = await chat({
    startup_init: () => ({ projects: [{ id: 'p', name: 'P' }], projectId: 'p', topics: [{ id: 't', name: 'T' }], topicId: 't', messages: [], agent: {},
      pending: [ask('n1', 'Buy milk'), ask('n2', 'Pay rent', { toolName: 'task_delete', params: { id: 'x' }, summary: 'Delete the task “Pay rent” (due 2025-07-01)', warning: 'The assistant asked for this right after it read outside content in this run (the file a.txt).' })] }),
    tool_call_proxy: ({ name }) => (name === 'pending_confirmations' ? [ask('n2', 'Pay rent')] : { id: 'made' }),
  });
  assert.equal(root.querySelector('#chat-pending').hidden, false);
  assert.deepEqual(all(root, '.chat-pending-summary'), ['Create the task “Buy milk”', 'Delete the task “Pay rent” (due 2025-07-01)']);
  assert.deepEqual(all(root, '.chat-pending-details li'), ['title: “Buy milk”', 'title: “Pay rent”']);
  assert.match(all(root, '.chat-pending-warning').join(), /right after it read outside content/);
  assert.equal(root.querySelectorAll('.chat-approve').length, 2);
  assert.equal(root.querySelectorAll('.chat-decline').length, 2);

  items(root)[0].querySelector('.chat-approve').click();
  await settle(10);
  assert.deepEqual(proxied('task_create'), [{ title: 'Buy milk', _nonce: 'n1' }]);
  assert.deepEqual(items(root).map((i) => i.dataset.nonce), ['n2'], 'the other still waits');
  items(root)[0].querySelector('.chat-decline').click();
  await settle(10);
  assert.deepEqual(proxied('decline_confirmation'), [{ _nonce: 'n2' }]);
  assert.equal(root.querySelector('#chat-pending').hidden, false, 'the core said one still waits');
  assert.deepEqual(items(root).map((i) => i.dataset.nonce), ['n2']);
});

test('an approval the core refuses shows its sentence and leaves no buttons', async () => {
  const refusal = 'This action no longer waits for approval: the program was restarted since it was asked. It was not run; ask again if you still want it.';
  const root = await chat({
    startup_init: () => ({ projects: [], projectId: 'p', topics: [], topicId: 't', messages: [], agent: {}, pending: [ask('old', 'Buy milk')] }),
    tool_call_proxy: () => { throw refusal; },
  });
  root.querySelector('.chat-approve').click();
  await settle(10);
  assert.equal(root.querySelector('.chat-pending-outcome').textContent, refusal);
  assert.equal(root.querySelectorAll('.chat-approve, .chat-decline').length, 0);
});

test('a new message clears what waited; after the answer the page shows what the core lists, on another topic that topic\'s', async () => {
  let listed = [];
  const root = await chat({
    startup_init: () => ({ projects: [{ id: 'p', name: 'P' }], projectId: 'p', topics: [{ id: 't', name: 'T' }, { id: 'u', name: 'U' }], topicId: 't', messages: [], agent: {}, pending: [ask('n1', 'Old')] }),
    send_agent_message_stream: () => {
      assert.equal(root.querySelector('#chat-pending').hidden, true, 'hidden while the new message runs');
      listed = [ask('n3', 'One'), ask('n4', 'Two')];
      return { response: '2 changes wait for your approval', steps: [], finished: true, needsConfirmation: ask('n3', 'One') };
    },
    tool_call_proxy: ({ name, params }) => (name === 'pending_confirmations' ? (JSON.parse(params).topicId === 't' ? listed : []) : null),
  });
  root.querySelector('#chat-input').value = 'Add one and two';
  root.querySelector('#chat-send').click();
  await settle(10);
  assert.deepEqual(items(root).map((i) => i.dataset.nonce), ['n3', 'n4'], 'both changes of the answer');
  const select = root.querySelector('#chat-topic');
  select.value = 'u';
  select.dispatchEvent(new Event('change'));
  await settle(10);
  assert.deepEqual(proxied('pending_confirmations').at(-1), { projectId: 'p', topicId: 'u' });
  assert.equal(root.querySelector('#chat-pending').hidden, true);
});

test('when an action runs out of time the page asks again and offers only what still waits', async () => {
  const root = await chat({
    startup_init: () => ({ projects: [], projectId: 'p', topics: [], topicId: 't', messages: [], agent: {},
      pending: [ask('soon', 'Soon', { expiresAt: new Date(Date.now() + 20).toISOString() }), ask('later', 'Later', { expiresAt: new Date(Date.now() + 5000).toISOString() })] }),
    tool_call_proxy: () => [ask('later', 'Later')],
  });
  assert.equal(items(root).length, 2);
  await new Promise((r) => setTimeout(r, 700));
  await settle(5);
  assert.deepEqual(items(root).map((i) => i.dataset.nonce), ['later']);
});

// Stored rows of a tool exchange, as get_history answers them.
const call = (name, args) => ({ role: 'tool_call', content: JSON.stringify({ text: '', calls: [{ id: `c-${name}`, name, arguments: JSON.stringify(args) }] }) });
const result = (name, content, said) => ({ role: 'tool_result', content: JSON.stringify({ id: `c-${name}`, name, content, ...(said ? { said } : {}) }) });
const shown = (root) => [...root.querySelectorAll('#chat-log > li')].map((li) => li.textContent);

test('the history shows each decision as a line in words and folds the agent\'s own tool steps; no JSON, no tool names', async () => {
  const root = await chat({
    get_history: () => [],
    startup_init: () => ({ projects: [{ id: 'p', name: 'P' }], projectId: 'p', topics: [{ id: 't', name: 'T' }], topicId: 't', agent: {}, pending: [],
      messages: [
        { role: 'user', content: 'Read a.txt and add Buy milk' },
        call('file_read', { path: 'a.txt' }), result('file_read', 'milk'),
        call('file_write', { path: 'b.txt', content: 'x' }), result('file_write', '{"error":"The folder is read-only"}'),
        { role: 'assistant', content: 'Create the task “Buy milk”, due 2026-06-01: this waits for your approval.' },
        call('task_create', { title: 'Buy milk' }), result('task_create', '{"id":"752b","kind":"business"}', 'Created the task “Buy milk”, due 2026-06-01.'),
        call('file_write', { path: 'todo.txt' }), result('file_write', '{"declined":"The person declined this action; it was not run."}', 'Declined: Write 23 bytes of text to todo.txt. Nothing was changed.'),
        call('todo_create', { title: 'Call Ann' }), result('todo_create', '{"notRun":"Not run: a newer message was sent"}', 'Not run: Add the to-do “Call Ann”. A newer message was sent in its conversation before it was approved.'),
      ] }),
  });
  const lines = shown(root);
  assert.equal(lines.length, 6, lines.join('\n'));
  assert.equal(lines[1], '4 stepsReading a fileGot an answerUsing a toolIt failed: The folder is read-only');
  assert.equal(root.querySelector('#chat-log details.steps').hasAttribute('open'), false, 'the steps are folded');
  assert.deepEqual(all(root, '#chat-log .msg.note'), [
    'Created the task “Buy milk”, due 2026-06-01.',
    'Declined: Write 23 bytes of text to todo.txt. Nothing was changed.',
    'Not run: Add the to-do “Call Ann”. A newer message was sent in its conversation before it was approved.',
  ]);
  for (const l of lines) assert.doesNotMatch(l, /[{}"]|task_create|file_write|file_read|todo_create/, l);
});

test('the card counts what still waits, says "Exact request", keeps line breaks; a decision tells home its outcome', async () => {
  const decided = [];
  window.addEventListener('qv-chat-outcome', (e) => decided.push(e.detail.text));
  let history = [];
  const root = await chat({
    startup_init: () => ({ projects: [], projectId: 'p', topics: [], topicId: 't', messages: [], agent: {},
      pending: [ask('n1', 'Buy milk'), ask('n2', 'Pay rent'), ask('n3', 'Fix roof', { details: ['text: “a\nb”'] })] }),
    get_history: () => history,
    tool_call_proxy: ({ name }) => {
      if (name === 'pending_confirmations') return [ask('n2', 'Pay rent'), ask('n3', 'Fix roof')];
      if (name === 'task_create') {
        history = [call('task_create', {}), result('task_create', '{}', 'Created the task “Buy milk”.')];
        return {};
      }
      throw 'This action no longer waits for approval: the program was restarted since it was asked. It was not run; ask again if you still want it.';
    },
  });
  const heading = () => root.querySelector('.chat-pending-heading').textContent;
  assert.equal(heading(), 'The agent asks for your approval of 3 changes');
  assert.deepEqual(all(root, '#chat-pending summary'), ['Exact request', 'Exact request', 'Exact request']);
  assert.equal(all(root, '.chat-pending-details li').at(-1), 'text: “a\nb”');
  items(root)[0].querySelector('.chat-approve').click();
  await settle(10);
  assert.equal(heading(), 'The agent asks for your approval of 2 changes');
  assert.deepEqual(decided, ['Created the task “Buy milk”.']);
  items(root)[0].querySelector('.chat-decline').click();
  await settle(10);
  assert.equal(heading(), 'The agent asks for your approval', 'the refused one no longer counts');
});

test('a new message says in the conversation which waiting changes it dropped; an answer folds its progress away', async () => {
  const root = await chat({
    startup_init: () => ({ projects: [], projectId: 'p', topics: [], topicId: 't', messages: [], agent: {}, pending: [ask('n1', 'Buy milk')] }),
    send_agent_message_stream: () => {
      core.emit('agent-stream-step', { topicId: 't', step: { type: 'model_request', content: 'Ollama · fake-model' } });
      assert.match(root.querySelector('.msg.streaming').textContent, /Asking Ollama/, 'shown while it runs');
      return { response: 'Fine.', steps: [], finished: true };
    },
    tool_call_proxy: () => [],
  });
  root.querySelector('#chat-input').value = 'Never mind';
  root.querySelector('#chat-send').click();
  await settle(10);
  assert.deepEqual(shown(root), [
    'Not run: Create the task “Buy milk”. A newer message was sent in its conversation before it was approved.',
    'YouNever mind',
    'AgentFine.',
  ]);

  core.invoke = (name) => {
    if (name !== 'send_agent_message_stream') return Promise.resolve([]);
    core.emit('agent-stream-step', { topicId: 't', step: { type: 'model_request', content: 'Ollama · fake-model' } });
    core.emit('agent-stream-step', { topicId: 't', step: { type: 'tool_call', content: 'file_write' } });
    core.emit('agent-stream-step', { topicId: 't', step: { type: 'tool_result', content: '{"error":"No working folder"}' } });
    return Promise.resolve({ response: 'I could not write it.', steps: [], finished: true });
  };
  root.querySelector('#chat-input').value = 'Write it';
  root.querySelector('#chat-send').click();
  await settle(10);
  const answer = [...root.querySelectorAll('.msg.assistant')].pop();
  assert.equal(answer.querySelectorAll('.step').length, 0);
  assert.equal(answer.querySelector('details.steps').textContent, '3 stepsAsking Ollama · fake-modelUsing a toolIt failed: No working folder');
  assert.equal(answer.querySelector('.text').textContent, 'I could not write it.');
});

// A new project or topic, and the chat's lists and messages after it, in one
// answer after the create: the page waits for two calls, not three or four.
test('a new topic or project is shown chosen after its create and one more call', async () => {
  const topics = [{ id: 't', name: 'T' }];
  const projects = [{ id: 'p', name: 'P' }];
  const batch = ({ projectId, topicId }) => {
    const wantedProject = projects.some((p) => p.id === projectId) ? projectId : projects[0].id;
    const mine = wantedProject === 'p' ? topics : [];
    const wantedTopic = mine.some((t) => t.id === topicId) ? topicId : (mine[0] ? mine[0].id : '');
    return { projects: [...projects], projectId: wantedProject, topics: [...mine], topicId: wantedTopic, messages: [], pending: [], agent: {} };
  };
  const root = await chat({
    startup_init: batch,
    create_topic: ({ name }) => { const t = { id: 'n', name }; topics.push(t); return t; },
    create_project: ({ name }) => { const p = { id: 'q', name }; projects.push(p); return p; },
  });
  const names = () => core.calls.map((c) => c.name);

  core.calls.length = 0;
  root.querySelector('#chat-new-name').value = 'Plans';
  root.querySelector('#chat-new-topic').click();
  await settle(10);
  assert.deepEqual(names(), ['create_topic', 'startup_init']);
  assert.deepEqual(core.calls[1].args, { projectId: 'p', topicId: 'n' });
  assert.equal(root.querySelector('#chat-topic').value, 'n');
  assert.deepEqual([...root.querySelectorAll('#chat-topic option')].map((o) => o.textContent), ['T', 'Plans']);

  core.calls.length = 0;
  root.querySelector('#chat-new-name').value = 'Second';
  root.querySelector('#chat-new-project').click();
  await settle(10);
  assert.deepEqual(names(), ['create_project', 'startup_init']);
  assert.equal(root.querySelector('#chat-project').value, 'q');
});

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

// The chat panel's working folder on a fake core: chosen in the file dialog,
// shown, cleared, kept per topic, and sent with each message of its topic.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, settle, text } from './support.mjs';

// The page's own storage, as the window has it.
const stored = new Map();
globalThis.localStorage = {
  getItem: (k) => (stored.has(k) ? stored.get(k) : null),
  setItem: (k, v) => stored.set(k, String(v)),
  removeItem: (k) => stored.delete(k),
};

const answers = [];
const core = fakeCore({
  startup_init: () => ({
    projects: [{ id: 'p1', name: 'Demo' }], projectId: 'p1',
    topics: [{ id: 't1', name: 'General' }, { id: 't2', name: 'Other' }], topicId: 't1',
    messages: [], agent: { provider: 'ollama', model: 'fake-model' },
  }),
  list_topics: () => [{ id: 't1', name: 'General' }, { id: 't2', name: 'Other' }],
  get_history: () => [],
  pick_folder_dialog: () => answers.shift(),
  send_agent_message_stream: () => ({ response: 'ok', finished: true, steps: [] }),
});
window.__QV__ = { ipc: {}, invoke: core.invoke, listen: core.listen };
const { mountChat } = await import('../../resources/page/chat.js');

async function mounted() {
  const root = document.createElement('section');
  document.body.append(root);
  mountChat(root);
  await settle(10);
  return root;
}

const lastSent = () => core.calls.filter((c) => c.name === 'send_agent_message_stream').at(-1).args;
async function send(root, words) {
  root.querySelector('#chat-input').value = words;
  root.querySelector('#chat-send').click();
  await settle(10);
  return lastSent();
}
const dialogs = () => core.calls.filter((c) => c.name === 'pick_folder_dialog').map((c) => c.args);
async function chooseTopic(root, id) {
  root.querySelector('#chat-topic').value = id;
  root.querySelector('#chat-topic').dispatchEvent(new Event('change'));
  await settle(10);
}

test('a conversation works in the folder chosen for it, and in none once cleared', async () => {
  const root = await mounted();
  const none = 'none chosen (the assistant cannot reach your files)';
  assert.equal(text(root, '#chat-folder'), none);
  assert.equal(root.querySelector('#chat-folder-clear').disabled, true);
  assert.equal('workingDirectory' in await send(root, 'hello'), false);

  answers.push('/home/me/notes');
  root.querySelector('#chat-folder-pick').click();
  await settle(10);
  assert.equal(text(root, '#chat-folder'), '/home/me/notes');
  assert.equal(root.querySelector('#chat-folder-clear').disabled, false);
  assert.deepEqual(await send(root, 'read todo.txt'),
    { projectId: 'p1', topicId: 't1', message: 'read todo.txt', workingDirectory: '/home/me/notes' });

  // The dialog opens at the folder; cancelling it keeps the folder.
  answers.push(null);
  root.querySelector('#chat-folder-pick').click();
  await settle(10);
  assert.deepEqual(dialogs(), [{}, { defaultPath: '/home/me/notes' }]);
  assert.equal(text(root, '#chat-folder'), '/home/me/notes');

  // Another topic has a folder of its own (none yet); coming back finds this one.
  await chooseTopic(root, 't2');
  assert.equal(text(root, '#chat-folder'), none);
  assert.equal('workingDirectory' in await send(root, 'and here?'), false);
  await chooseTopic(root, 't1');
  assert.equal(text(root, '#chat-folder'), '/home/me/notes');

  // The next start of the page finds it too.
  root.remove();
  const again = await mounted();
  assert.equal(text(again, '#chat-folder'), '/home/me/notes');
  assert.equal((await send(again, 'still there?')).workingDirectory, '/home/me/notes');

  again.querySelector('#chat-folder-clear').click();
  await settle();
  assert.equal(text(again, '#chat-folder'), none);
  assert.equal(again.querySelector('#chat-folder-clear').disabled, true);
  assert.equal('workingDirectory' in await send(again, 'no files now'), false);
  assert.deepEqual([...stored.keys()].filter((k) => k.startsWith('qv.chat.folder')), []);
  again.remove();
});

test('a folder dialog that fails says why and keeps the folder', async () => {
  stored.clear();
  const root = await mounted();
  answers.push('/srv/shared');
  root.querySelector('#chat-folder-pick').click();
  await settle(10);
  const failing = core.invoke;
  window.__QV__.invoke = (name, args) => (name === 'pick_folder_dialog' ? Promise.reject('No window to show the dialog in') : failing(name, args));
  root.querySelector('#chat-folder-pick').click();
  await settle(10);
  window.__QV__.invoke = failing;
  assert.equal(text(root, '#chat-error'), 'No window to show the dialog in');
  assert.equal(text(root, '#chat-folder'), '/srv/shared');
  root.remove();
});

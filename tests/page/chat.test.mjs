// The chat panel's waiting actions on a fake core: it offers exactly what the
// core says still waits (at start, after an answer, on another topic, when
// one runs out of time), each in its words with its own Approve and Decline.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, page, settle, all } from './support.mjs';

const core = fakeCore();
window.__QV__ = { ipc: true, invoke: (n, a) => core.invoke(n, a), listen: (e, cb) => core.listen(e, cb) };
const { mountChat, stillFollowing, cancelWarning, callWords, inFolder } = await import(page('chat.js'));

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
  assert.equal(lines[1], '4 stepsReading the file a.txtGot an answerAsking to write the file b.txtIt failed: The folder is read-only');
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
    'Cancelled because you sent a new message: Create the task “Buy milk”.',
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
  assert.equal(answer.querySelector('details.steps').textContent, '3 stepsAsking Ollama · fake-modelAsking to write a fileIt failed: No working folder');
  assert.equal(answer.querySelector('.text').textContent, 'I could not write it.');
});

test('the log follows its newest message until the person scrolls up, and again at its end', () => {
  const at = (scrollTop, scrollHeight = 1000, clientHeight = 200) => ({ scrollTop, scrollHeight, clientHeight });
  const cases = [
    // [where it is now, where it was, following before, following after, why]
    [at(800), 800, false, true, 'at the end'],
    [at(790), 800, false, true, 'within a line of the end'],
    [at(400), 800, true, false, 'moved up: the person reads back'],
    [at(800, 1200), 800, true, true, 'a card came or a message grew: the place is the same'],
    [at(800, 1200), 800, false, false, 'still reading back'],
    [at(600), 400, false, false, 'moving down, short of the end'],
    [at(0, 150), 800, true, true, 'the log was emptied: at its end'],
  ];
  for (const [now, lastTop, before, after, why] of cases) assert.equal(stillFollowing(now, lastTop, before), after, why);
});

test('while changes wait the message box says sending cancels them; the cancelled ones say why', async () => {
  assert.equal(cancelWarning(0), '');
  assert.equal(cancelWarning(1), 'Sending a message now cancels the change that waits for your approval.');
  assert.equal(cancelWarning(3), 'Sending a message now cancels the 3 changes that wait for your approval.');
  const root = await chat({
    startup_init: () => ({ projects: [], projectId: 'p', topics: [], topicId: 't', messages: [], agent: {}, pending: [ask('n1', 'Buy milk'), ask('n2', 'Pay rent')] }),
    tool_call_proxy: ({ name }) => (name === 'pending_confirmations' ? [ask('n2', 'Pay rent')] : {}),
    send_agent_message_stream: () => {
      assert.equal(root.querySelector('#chat-cancels').hidden, true, 'nothing waits once sent');
      return { response: 'Fine.', steps: [], finished: true };
    },
  });
  const cancels = root.querySelector('#chat-cancels');
  assert.equal(cancels.hidden, false);
  assert.equal(cancels.textContent, 'Sending a message now cancels the 2 changes that wait for your approval.');
  assert.equal(root.querySelector('#chat-input').getAttribute('aria-describedby'), 'chat-cancels');
  items(root)[0].querySelector('.chat-approve').click();
  await settle(10);
  assert.equal(cancels.textContent, 'Sending a message now cancels the change that waits for your approval.');
  root.querySelector('#chat-input').value = 'Something else';
  root.querySelector('#chat-send').click();
  await settle(10);
  assert.deepEqual(all(root, '#chat-log .msg.note'), ['Cancelled because you sent a new message: Create the task “Pay rent”.']);
  assert.equal(cancels.hidden, true);
});

test('the chat names the provider as Settings does', async () => {
  const root = await chat({
    startup_init: () => ({ projects: [], projectId: '', topics: [], topicId: '', messages: [], pending: [], agent: { provider: 'ollama', model: 'fake-model' } }),
  });
  assert.equal(root.querySelector('#chat-agent').textContent, 'Answers come from Local model server (127.0.0.1:11434) · fake-model');
  window.dispatchEvent(new CustomEvent('qv-settings-saved', { detail: { provider: 'google', model: '' } }));
  assert.equal(root.querySelector('#chat-agent').textContent, 'Answers come from Google Gemini');
  window.dispatchEvent(new CustomEvent('qv-settings-saved', { detail: { provider: 'my-own', model: 'x' } }));
  assert.equal(root.querySelector('#chat-agent').textContent, 'Answers come from my-own · x', 'one set by hand, by its name');
});

test('a file step names its file, relative to the working folder', async () => {
  const c = (name, args) => ({ name, arguments: typeof args === 'string' ? args : JSON.stringify(args) });
  const cases = [
    [c('file_read', { path: 'notes/a.txt' }), '', 'Reading the file notes/a.txt'],
    [c('file_read', { path: '/home/ann/work/notes/a.txt' }), '/home/ann/work', 'Reading the file notes/a.txt'],
    [c('file_read', { path: './a.txt' }), '/home/ann/work/', 'Reading the file a.txt'],
    [c('file_read', { path: '/home/ann/workshop/a.txt' }), '/home/ann/work', 'Reading the file /home/ann/workshop/a.txt'],
    [c('file_list', { path: '' }), '', 'Looking in the working folder'],
    [c('file_list', { path: 'src' }), '', 'Looking in the folder src'],
    [c('file_search', { query: 'milk' }), '', 'Searching the files for “milk”'],
    [c('file_search', { query: 'milk', path: 'notes' }), '', 'Searching the files for “milk” in notes'],
    [c('file_write', { path: 'b.txt', content: 'x' }), '', 'Asking to write the file b.txt'],
    [c('file_move', { from: 'a.txt', to: 'old/a.txt' }), '', 'Asking to move a.txt to old/a.txt'],
    [c('file_delete', { path: 'a.txt' }), '', 'Asking to delete a.txt'],
    [c('file_read', '{"path":"a.txt", "cut… (5000 characters in all)'), '', 'Reading a file'],
    [c('task_create', { title: 'x' }), '', 'Asking to make a change'],
    [c('schedule_run', { id: 'j' }), '', 'Asking to make a change'],
    [c('business_profile', {}), '', 'Using a tool'],
  ];
  for (const [call, folder, words] of cases) assert.equal(callWords(call, folder), words, call.arguments);
  assert.equal(inFolder('C:\\work\\a.txt', 'C:\\work'), 'a.txt');

  // While the answer runs, the step says which file, from the call's arguments.
  const root = await chat({
    startup_init: () => ({ projects: [], projectId: 'p', topics: [], topicId: 't', messages: [], agent: {}, pending: [] }),
    send_agent_message_stream: () => {
      core.emit('agent-stream-step', { topicId: 't', step: { type: 'model_request', content: 'Ollama · m', metadata: { provider: 'ollama', model: 'm' } } });
      assert.equal(root.querySelector('.msg.streaming .step').textContent, 'Asking Local model server (127.0.0.1:11434) · m');
      root.querySelector('.msg.streaming .step').remove();
      core.emit('agent-stream-step', { topicId: 't', step: { type: 'tool_call', content: 'file_read', metadata: { id: 'c1', arguments: '{"path":"plan.md"}' } } });
      assert.equal(root.querySelector('.msg.streaming .step').textContent, 'Reading the file plan.md');
      return { response: 'Read it.', steps: [], finished: true };
    },
  });
  root.querySelector('#chat-input').value = 'Read my plan';
  root.querySelector('#chat-send').click();
  await settle(10);
  assert.equal([...root.querySelectorAll('.msg.assistant')].pop().querySelector('details.steps').textContent, '1 stepReading the file plan.md');
});

test('no style of the top bar reaches an agent\'s message: its name, steps and text stack', async () => {
  const { readFileSync, readdirSync } = await import('node:fs');
  const dir = new URL('../../resources/page/', import.meta.url);
  const sheets = ['style.css', ...readdirSync(new URL('css/', dir)).filter((f) => f.endsWith('.css')).map((f) => `css/${f}`)];
  const loose = [];
  for (const sheet of sheets) {
    const css = readFileSync(new URL(sheet, dir), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    for (const [, selectors] of css.matchAll(/([^{}]+)\{[^{}]*\}/g)) {
      for (const sel of selectors.split(',').map((x) => x.trim())) {
        // A message is .msg.assistant: a rule for the top bar's .assistant must say it is the top bar's.
        if (/\.assistant(?![\w-])/.test(sel) && !/\.topbar\b|\.msg\.assistant|#assistant\b/.test(sel)) loose.push(`${sheet}: ${sel}`);
      }
    }
  }
  assert.deepEqual(loose, []);
});

test('an empty conversation names the next step: a project, then a topic', async () => {
  for (const [projects, projectId, topics, topicId, words] of [
    [[], '', [], '', 'Create a project and a topic to start.'],
    [[{ id: 'p', name: 'P' }], 'p', [], '', 'Type a name above and press New topic to start a conversation in this project.'],
    [[{ id: 'p', name: 'P' }], 'p', [{ id: 't', name: 'T' }], 't', 'No messages yet.'],
  ]) {
    const root = await chat({ startup_init: () => ({ projects, projectId, topics, topicId, messages: [], pending: [], agent: {} }) });
    assert.deepEqual(all(root, '#chat-log .empty'), [words]);
    root.remove();
  }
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

test('a new topic is chosen and usable before the answer with the rest of its project, which a later choice outlasts', async () => {
  const topics = [{ id: 't', name: 'T' }, { id: 'u', name: 'U' }];
  let later = null;
  const root = await chat({
    startup_init: ({ topicId }) => {
      const batch = { projects: [{ id: 'p', name: 'P' }], projectId: 'p', topics: topics.slice(), topicId: topicId || 't', messages: [], pending: [], agent: {} };
      if (!later) return batch;
      return later.then(() => batch);
    },
    create_topic: ({ name }) => { const t = { id: 'n', name }; topics.push(t); return t; },
  });
  let answer;
  later = new Promise((resolve) => { answer = resolve; });
  root.querySelector('#chat-new-name').value = 'Plans';
  root.querySelector('#chat-new-topic').click();
  await settle(10);
  const select = root.querySelector('#chat-topic');
  assert.equal(select.value, 'n');
  assert.deepEqual([...select.querySelectorAll('option')].map((o) => o.textContent), ['T', 'U', 'Plans']);
  assert.equal(root.querySelector('#chat-new-topic').disabled, false);
  assert.equal(select.disabled, false);

  // The person moves on to another topic before that answer is in.
  select.value = 'u';
  select.dispatchEvent(new Event('change'));
  await settle(10);
  answer();
  await settle(10);
  assert.equal(select.value, 'u');
});

test('a message the core refused is given back for another try and shown as often as the core keeps it', async () => {
  for (const [what, kept] of [['kept by none', []], ['kept by the core', [{ role: 'user', content: 'Hello there' }]]]) {
    const root = await chat({
      send_agent_message_stream: () => Promise.reject('No API key is stored for the provider: add one in Settings'),
      get_history: () => kept,
    });
    for (let i = 0; i < 2; i++) {
      root.querySelector('#chat-input').value = root.querySelector('#chat-input').value || 'Hello there';
      root.querySelector('#chat-send').click();
      await settle(10);
    }
    assert.deepEqual(all(root, '#chat-log .msg.user .text'), kept.map((m) => m.content), what);
    assert.equal(root.querySelector('#chat-input').value, 'Hello there', what);
    assert.match(root.querySelector('#chat-error').textContent, /No API key/, what);
  }
});

'use strict';
// Changes an agent asks for, as a person meets them: every change of one
// answer waits with its own approval, in words that name the item, marked
// when it came right after outside content; a waiting action ends with a
// newer message, a run that fails, its time or a restart, and the list of
// what waits is exactly what an approval is still taken for. The small
// context's share of tools is here too.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startFakeServer, streamRun, history, FAMILIES, familySandbox } = require('./agent-support');
const { runOnce } = require('./helpers');
const store = require('../lib/store');
const chat = require('../lib/chat-store');

function failure(box, args) {
  const run = runOnce(box, args);
  assert.equal(run.envelope && run.envelope.success, false, run.stdout);
  return run.envelope.error;
}

const approval = (ask) => ['tool-call-proxy', ask.toolName, JSON.stringify({ ...ask.params, _nonce: ask.nonce })];
const waiting = (box) =>
  box.data(['tool-call-proxy', 'pending_confirmations', JSON.stringify({ projectId: box.projectId, topicId: box.topicId })]);
const say = (box, message) => streamRun(box, [box.projectId, box.topicId, message, '', '', '']);

async function setUp(t, f = FAMILIES[0], config = {}, serverArgs = []) {
  const server = await startFakeServer(serverArgs);
  t.after(() => server.stop());
  const box = familySandbox(server, f, config);
  t.after(() => box.cleanup());
  return { server, box };
}

for (const f of FAMILIES) {
  test(`${f.family}: both changes of one answer wait, each in words, and each is approved on its own`, async (t) => {
    const { server, box } = await setUp(t, f);
    const rent = box.data(['task-create', JSON.stringify({ title: 'Pay rent', dueDate: '2025-07-01' }), 'default']);
    await server.next({
      toolCalls: [
        { name: 'task_create', arguments: JSON.stringify({ title: 'Buy milk', dueDate: '2025-06-01' }) },
        { name: 'task_delete', arguments: JSON.stringify({ id: rent.id }) },
      ],
    });
    const run = await say(box, 'Add Buy milk and drop the rent task');
    assert.equal(run.final.success, true, run.stderr);
    const reply = run.final.data;
    const asks = waiting(box);
    assert.deepEqual(
      asks.map((a) => [a.toolName, a.summary]),
      [
        ['task_create', 'Create the task “Buy milk”, due 2025-06-01'],
        ['task_delete', 'Delete the task “Pay rent” (due 2025-07-01)'],
      ],
    );
    assert.notEqual(asks[0].nonce, asks[1].nonce);
    assert.equal(reply.needsConfirmation.nonce, asks[0].nonce, 'the first is the one the core and the bridge hear of');
    assert.match(reply.response, /^2 changes wait for your approval: 1\. Create the task “Buy milk”.*; 2\. Delete the task “Pay rent”/);
    assert.equal(run.lines.filter((l) => l && l.type === 'step' && l.step.type === 'confirmation_required').length, 2);
    assert.ok(asks.every((a) => !a.warning), 'nothing outside was read');
    assert.deepEqual(asks[0].details, ['title: “Buy milk”', 'due date: “2025-06-01”']);

    box.data(approval(asks[1]));
    assert.deepEqual(waiting(box).map((a) => a.nonce), [asks[0].nonce], 'the other still waits');
    assert.equal(box.data(approval(asks[0])).title, 'Buy milk');
    assert.deepEqual(box.data(['tasks-list', 'default']).map((x) => x.title), ['Buy milk']);
    assert.deepEqual(waiting(box), []);

    await server.next({ reply: 'Both done.' });
    await say(box, 'Done?');
    const sent = JSON.stringify((await server.requests()).at(-1).body);
    assert.ok(sent.includes('Buy milk') && sent.includes(rent.id), 'the model reads both approved calls');
    assert.equal(history(box).filter((m) => m.role === 'tool_result').length, 2, 'both outcomes are in the conversation');
  });
}

// What the conversation shows of each decided change: one line in words.
const said = (box) => history(box).filter((m) => m.role === 'tool_result').map((m) => JSON.parse(m.content).said);

test('each decision joins the conversation as a line in words: approved, declined, failed, written', async (t) => {
  const { server, box } = await setUp(t);
  await server.next({
    toolCalls: [
      { name: 'task_create', arguments: JSON.stringify({ title: 'Buy milk', dueDate: '2026-06-01' }) },
      { name: 'todo_create', arguments: JSON.stringify({ title: 'Call Ann' }) },
      { name: 'task_delete', arguments: JSON.stringify({ id: 'gone' }) },
    ],
  });
  await say(box, 'Three things');
  const before = said(box).length;
  const [milk, ann, gone] = waiting(box);
  box.data(approval(milk));
  box.data(['tool-call-proxy', 'decline_confirmation', JSON.stringify({ _nonce: ann.nonce })]);
  failure(box, approval(gone));
  const lines = said(box).slice(before);
  assert.equal(lines[0], 'Created the task “Buy milk”, due 2026-06-01.');
  assert.equal(lines[1], 'Declined: Add the to-do “Call Ann”. Nothing was changed.');
  assert.match(lines[2], /^Failed to delete a task that is not found \(id gone\): /);
  for (const l of lines) assert.doesNotMatch(l, /[{}]|task_create|todo_create|task_delete/);
  const { outcomeWords } = require('../lib/change-words');
  assert.equal(outcomeWords('file_write', 'Write 23 bytes of text to todo.txt', { result: { path: 'todo.txt', bytes: 23 } }), 'Wrote todo.txt (23 bytes).');
  assert.equal(outcomeWords('mcp__x__y', 'whatever', { declined: true }), 'Declined: nothing was changed.');
  assert.equal(outcomeWords('task_create', 'Create the task “Ship it”, priority high', { result: {} }), 'Created the task “Ship it”, priority high.');
  assert.equal(outcomeWords('task_create', 'Create the task “Ship it”', { notRun: 'a newer message was sent', because: 'moved-on' }), 'Cancelled because you sent a new message: Create the task “Ship it”.');
});

test('past eight changes in one answer the model is told plainly which were not run', async (t) => {
  const { server, box } = await setUp(t);
  const calls = Array.from({ length: 10 }, (_, i) => ({ name: 'todo_create', arguments: JSON.stringify({ title: `Thing ${i + 1}` }) }));
  await server.next({ toolCalls: calls });
  await say(box, 'Add ten things');
  assert.deepEqual(waiting(box).map((a) => a.params.title), calls.slice(0, 8).map((c) => JSON.parse(c.arguments).title));
  await server.next({ reply: 'Noted.' });
  await say(box, 'And the rest?');
  const sent = JSON.stringify((await server.requests()).at(-1).body);
  assert.equal(sent.split('Not run: one answer may ask for at most 8 changes').length - 1, 2, sent);
});

test('a newer message ends what waited: the old nonce is refused, nothing is offered, and the model hears it was not run', async (t) => {
  const { server, box } = await setUp(t);
  await server.next({ toolCalls: [{ name: 'todo_create', arguments: '{"title":"Call Ann"}' }] });
  await say(box, 'Remind me to call Ann');
  const [ask] = waiting(box);
  assert.ok(ask && Date.parse(ask.expiresAt) - Date.now() > 14 * 60 * 1000, JSON.stringify(ask));
  await server.next({ reply: 'All right.' });
  await say(box, 'Forget it');
  assert.deepEqual(waiting(box), []);
  assert.match(failure(box, approval(ask)), /^This action no longer waits for approval: a newer message was sent in its conversation before it was approved\. It was not run/);
  assert.match(failure(box, ['tool-call-proxy', 'decline_confirmation', JSON.stringify({ _nonce: ask.nonce })]), /no longer waits/);
  assert.deepEqual(box.data(['personal-tasks-list']), []);
  const sent = JSON.stringify((await server.requests()).at(-1).body);
  assert.ok(sent.includes('Not run: a newer message was sent'), sent);
  assert.ok(!sent.includes(ask.nonce));
  assert.ok(said(box).includes('Cancelled because you sent a new message: Add the to-do “Call Ann”.'), JSON.stringify(said(box)));
});

test('a restart of the program ends what waited; the new start offers nothing and refuses the old nonce', async (t) => {
  const { server, box } = await setUp(t);
  box.env.QV_CORE_RUN = 'start-one';
  await server.next({ toolCalls: [{ name: 'todo_create', arguments: '{"title":"Water plants"}' }] });
  await say(box, 'Remind me to water the plants');
  const [ask] = waiting(box);
  assert.equal(ask.params.title, 'Water plants');
  const start = () => box.data(['startup-batch', box.projectId, box.topicId]).pending;
  assert.deepEqual(start().map((a) => a.nonce), [ask.nonce], 'the chat opens with what waits');
  box.env.QV_CORE_RUN = 'start-two';
  const batch = box.data(['startup-batch', box.projectId, box.topicId]);
  assert.deepEqual(batch.pending, []);
  const note = batch.messages.filter((m) => m.role === 'tool_result').map((m) => JSON.parse(m.content).said);
  assert.deepEqual(note, ['Not run: Add the to-do “Water plants”. The program was restarted since it was asked.'], 'the new start says it was dropped');
  assert.deepEqual(waiting(box), []);
  assert.deepEqual(start(), []);
  assert.match(failure(box, approval(ask)), /no longer waits for approval: the program was restarted since it was asked/);
  box.env.QV_CORE_RUN = 'start-one';
  assert.match(failure(box, approval(ask)), /the program was restarted/, 'once ended, it stays ended');
  assert.deepEqual(box.data(['personal-tasks-list']), []);
});

test('a waiting action ends after fifteen minutes', async (t) => {
  const { server, box } = await setUp(t);
  await server.next({ toolCalls: [{ name: 'grocery_add', arguments: '{"name":"Eggs","quantity":12}' }] });
  await say(box, 'Put eggs on the list');
  const [ask] = waiting(box);
  assert.equal(ask.summary, 'Add “Eggs” (12) to the grocery list');
  const db = store.open(box.dbFile);
  try {
    db.prepare('UPDATE agent_confirmations SET expires_at_ms = ? WHERE nonce = ?').run(Date.now() - 1, ask.nonce);
  } finally {
    db.close();
  }
  assert.deepEqual(waiting(box), []);
  assert.match(failure(box, approval(ask)), /no longer waits for approval: it waited 15 minutes without an answer/);
  assert.deepEqual(box.data(['home-grocery-list']), []);
});

test('a change asked after reading a file says so; the file tools name the file and its size', async (t) => {
  const { server, box } = await setUp(t);
  const folder = path.join(box.root, 'work');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'x'.repeat(1234));
  await server.next({ toolCalls: [{ name: 'file_read', arguments: '{"path":"notes.txt"}' }] });
  await server.next({
    toolCalls: [
      { name: 'file_delete', arguments: '{"path":"notes.txt"}' },
      { name: 'file_write', arguments: '{"path":"new.txt","content":"hello"}' },
    ],
  });
  await streamRun(box, [box.projectId, box.topicId, 'Tidy up my notes', folder, '', '']);
  const asks = waiting(box);
  assert.deepEqual(asks.map((a) => a.summary), ['Delete the file notes.txt (1.2 KB)', 'Write 5 bytes of text to new.txt as a new file']);
  for (const a of asks) {
    assert.match(a.warning, /right after it read outside content in this run \(the file notes\.txt\)/);
  }
});

test('the words of each change name the item as a person knows it', async (t) => {
  const { box } = await setUp(t);
  const rent = box.data(['task-create', JSON.stringify({ title: 'Pay rent', dueDate: '2025-07-01' }), 'default']);
  const ship = box.data(['task-create', JSON.stringify({ title: 'Ship it', dueDate: '2025-09-01', priority: 'high' }), 'default']);
  const business = box.data(['crm-businesses-list'])[0].id;
  const ada = box.data(['crm-contact-create', JSON.stringify({ name: 'Ada Lovelace', email: 'ada@example.com' }), business]);
  const chart = box.data(['acc-coa-list', 'default', '1']);
  const cash = chart.find((a) => a.type === 'asset');
  const cost = chart.find((a) => a.type === 'expense');
  const milk = box.data(['home-grocery-create', JSON.stringify({ name: 'Milk', quantity: 2, unit: 'l' })]);
  const cases = [
    ['task_update', { id: rent.id, dueDate: '2025-08-01' }, 'Change the task “Pay rent” (due 2025-07-01)', ['due date: “2025-08-01”']],
    ['task_set_status', { id: rent.id, status: 'in_progress' }, 'Move the task “Pay rent” (due 2025-07-01) to in progress'],
    // A task's priority is part of how a person knows it.
    ['task_create', { title: 'Ship it', priority: 'high' }, 'Create the task “Ship it”, priority high', ['title: “Ship it”', 'priority: “high”']],
    ['task_create', { title: 'Ship it', dueDate: '2025-09-01', priority: 'low' }, 'Create the task “Ship it”, due 2025-09-01, priority low'],
    ['task_update', { id: ship.id, priority: 'low' }, 'Change the task “Ship it” (due 2025-09-01, priority high)', ['priority: “low”']],
    ['task_delete', { id: ship.id }, 'Delete the task “Ship it” (due 2025-09-01, priority high)'],
    ['task_delete', { id: 'no-such-task' }, 'Delete a task that is not found (id no-such-task)'],
    ['crm_contact_update', { id: ada.id, phone: '555' }, 'Change the contact “Ada Lovelace” (ada@example.com)', ['phone: “555”']],
    [
      'transaction_post',
      { date: '2025-06-01', description: 'Coffee beans', amount: '-12.50', categoryAccountId: cost.id, accountId: cash.id },
      `Post a transaction of -12.50 on 2025-06-01, “Coffee beans”, booked to “${cost.name}” (${cost.code}), paid from “${cash.name}” (${cash.code})`,
    ],
    ['grocery_update', { id: milk.id, checked: true }, 'Tick off the grocery item “Milk” (2 l)'],
  ];
  const db = store.open(box.dbFile);
  const saved = { ...process.env };
  Object.assign(process.env, box.env);
  try {
    const { holdForConfirmation } = require('../lib/agent-tools');
    for (const [toolName, params, summary, details] of cases) {
      const ask = holdForConfirmation(db, { toolName, params, reason: 'r', businessId: 'default' });
      assert.equal(ask.summary, summary, toolName);
      if (details) assert.deepEqual(ask.details, details, toolName);
    }
  } finally {
    db.close();
    for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
    Object.assign(process.env, saved);
  }
});

test('a run that fails after holding a change leaves nothing to approve', async (t) => {
  const { server, box } = await setUp(t);
  const saved = { ...process.env };
  Object.assign(process.env, box.env);
  t.after(() => {
    for (const k of Object.keys(process.env)) if (!(k in saved)) delete process.env[k];
    Object.assign(process.env, saved);
  });
  const { runAgentTurn, conversationTools } = require('../lib/agent-runtime');
  const { take } = require('../lib/confirmations');
  const db = store.open(box.dbFile);
  t.after(() => db.close());
  // The topic goes while the answer is made, so the run cannot keep its turn.
  const wipe = { name: 'wipe_topic', description: 'd', parameters: { type: 'object', properties: {} }, run: () => db.prepare('DELETE FROM chat_topics').run() && null };
  await server.next({ toolCalls: [{ name: 'todo_create', arguments: '{"title":"Feed cat"}' }, { name: 'wipe_topic', arguments: '{}' }] });
  let early = null;
  const asked = [];
  await assert.rejects(
    runAgentTurn({
      projectId: box.projectId,
      topicId: box.topicId,
      message: 'Feed the cat',
      db,
      tools: [wipe],
      toolbox: conversationTools(''),
      onStep: (s) => {
        if (s.type !== 'confirmation_required') return;
        asked.push(s.metadata);
        try {
          take(db, s.metadata.nonce, 'todo_create', s.metadata.params, 'approved');
        } catch (err) {
          early = err.message;
        }
      },
    }),
    /Unknown topic/,
  );
  assert.equal(early, 'This action does not wait for approval: the run that asked for it has not given its answer');
  assert.throws(() => take(db, asked[0].nonce, 'todo_create', asked[0].params, 'approved'), /no longer waits for approval: the run that asked for it ended before it gave its answer/);
  assert.deepEqual(chat.listProjects(db).length, 1);
});

test('a small context is offered the tools the message and the conversation make likely, and the request fits', async (t) => {
  const { server, box } = await setUp(t, FAMILIES[0], { modelContextTokens: { 'ollama/fake-model': 2500 } }, ['--context-tokens', '2500']);
  const db = store.open(box.dbFile);
  try {
    chat.appendMessage(db, box.projectId, box.topicId, 'user', 'What is on the shopping list?');
    chat.appendMessage(db, box.projectId, box.topicId, 'tool_call', JSON.stringify({ text: '', calls: [{ id: 'c1', name: 'grocery_list', arguments: '{}' }] }));
    chat.appendMessage(db, box.projectId, box.topicId, 'tool_result', JSON.stringify({ id: 'c1', name: 'grocery_list', content: '[]' }));
    chat.appendMessage(db, box.projectId, box.topicId, 'assistant', 'It is empty.');
  } finally {
    db.close();
  }
  await server.next({ toolCalls: [{ name: 'task_create', arguments: '{"title":"Buy milk"}' }] });
  const run = await say(box, 'Add a task: Buy milk');
  assert.equal(run.final.success, true, JSON.stringify(run.final));
  const offered = FAMILIES[0].toolNames((await server.requests())[0]);
  for (const name of ['tasks_list', 'task_create', 'grocery_list']) assert.ok(offered.includes(name), `${name} in ${offered}`);
  assert.ok(offered.length < 30 && !offered.includes('invoice_create'), offered.join());
  const notice = run.lines.find((l) => l && l.type === 'step' && l.step.type === 'notice');
  assert.match(notice.step.content, /^fake-model has room for 2500 tokens: it is offered \d+ of \d+ tools \(/);
  assert.equal(waiting(box)[0].summary, 'Create the task “Buy milk”');
});

test('the whole table goes to a model with room for it', () => {
  const { toolsForRoom } = require('../lib/agent-runtime/tool-room');
  const tools = [
    { name: 'a_list', group: 'a', change: false, description: 'x', parameters: {} },
    { name: 'b_make', group: 'b', change: true, description: 'x', parameters: {} },
  ];
  assert.deepEqual(toolsForRoom(tools, 1000, { message: 'hi' }), { tools, cut: false });
  const cut = toolsForRoom(tools, 1, { message: 'hi' });
  assert.deepEqual(cut, { tools: [], cut: true }, 'nothing is about anything: what does not fit stays out');
});

'use strict';
// Tools in conversations, over the real bundle against the fake model server
// in each provider family's format: the tool table, confirmation before a
// change and its approval through tool-call-proxy, allowedTools, MCP tools of
// the reference server, the working folder's confinement and the history cut
// to the model's context.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startFakeServer, streamRun, history, FAMILIES, familySandbox: sandbox } = require('./agent-support');
const { runOnce } = require('./helpers');
const store = require('../lib/store');
const chat = require('../lib/chat-store');

const EVERYTHING = path.join(__dirname, '..', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

function failure(box, args) {
  const run = runOnce(box, args);
  assert.equal(run.envelope && run.envelope.success, false, run.stdout);
  return run.envelope.error;
}

for (const f of FAMILIES) {
  test(`${f.family}: the agent lists tasks, a new task waits for approval, is made once, and the next message sees it`, async (t) => {
    const server = await startFakeServer();
    t.after(() => server.stop());
    const box = sandbox(server, f);
    t.after(() => box.cleanup());
    const args = (message) => [box.projectId, box.topicId, message, '', '', ''];

    await server.next({ toolCalls: [{ name: 'tasks_list', arguments: '{}' }] });
    await server.next({ reply: 'You have no tasks.' });
    const first = await streamRun(box, args('What are my tasks?'));
    assert.equal(first.final.success, true, first.stderr);
    assert.equal(first.final.data.response, 'You have no tasks.');
    const streamed = first.lines.filter((l) => l && l.type === 'step').map((l) => [l.step.type, l.step.content]);
    assert.deepEqual(streamed.filter(([type]) => type.startsWith('tool_')), [['tool_call', 'tasks_list'], ['tool_result', '[]']]);
    const offered = f.toolNames((await server.requests())[0]);
    assert.ok(offered.includes('tasks_list') && offered.includes('task_create') && offered.includes('schedule_create'), offered.join());
    assert.ok(!offered.some((n) => n.startsWith('file_')), 'no file tools without a working folder');

    await server.next({ reply: 'I will add it.', toolCalls: [{ name: 'task_create', arguments: '{"title":"Buy milk"}' }] });
    const second = await streamRun(box, args('Add a task: Buy milk'));
    const ask = second.final.data.needsConfirmation;
    assert.equal(ask.toolName, 'task_create');
    assert.deepEqual(ask.params, { title: 'Buy milk' });
    assert.match(ask.reason, /waits for your approval/);
    assert.match(ask.nonce, /^[A-Za-z0-9_-]{20,}$/);
    assert.ok(second.lines.some((l) => l && l.type === 'step' && l.step.type === 'confirmation_required'));
    assert.deepEqual(box.data(['tasks-list', 'default']), [], 'nothing is made before the approval');
    assert.equal((await server.requests()).length, 3, 'the run ends at the change');

    const approval = JSON.stringify({ ...ask.params, _nonce: ask.nonce });
    const made = box.data(['tool-call-proxy', ask.toolName, approval]);
    assert.equal(made.title, 'Buy milk');
    assert.equal(failure(box, ['tool-call-proxy', ask.toolName, approval]), 'This action was already approved; it is not run again');
    assert.equal(box.data(['tasks-list', 'default']).length, 1, 'made in the active business of a fresh profile');

    await server.next({ reply: 'It is on your list.' });
    const third = await streamRun(box, args('Is it there?'));
    assert.equal(third.final.data.response, 'It is on your list.');
    const sent = JSON.stringify((await server.requests()).at(-1).body);
    assert.ok(sent.includes(made.id), 'the approved result is in the conversation the model reads');
    assert.ok(sent.includes('Is it there?'));
    assert.ok(!JSON.stringify(await server.requests()).includes(ask.nonce), 'no request to the model holds the nonce');
    assert.ok(!JSON.stringify(history(box)).includes(ask.nonce), 'nor does the history');
    assert.deepEqual(
      history(box).map((m) => m.role),
      ['user', 'tool_call', 'tool_result', 'assistant', 'user', 'assistant', 'tool_call', 'tool_result', 'user', 'assistant'],
    );
  });
}

test('approvals that do not match, a decline, and an unknown nonce are refused', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0]);
  t.after(() => box.cleanup());
  const ask = async (title) => {
    await server.next({ toolCalls: [{ name: 'todo_create', arguments: JSON.stringify({ title }) }] });
    return box.data(['send-agent-message', box.projectId, box.topicId, `Remind me: ${title}`, '', '', '']).needsConfirmation;
  };
  const one = await ask('Call Ann');
  for (const [name, params, words] of [
    ['todo_create', { title: 'Call Bob', _nonce: one.nonce }, /does not match/],
    ['task_create', { title: 'Call Ann', _nonce: one.nonce }, /does not match/],
    ['todo_create', { title: 'Call Ann', _nonce: 'nope' }, /nonce is unknown/],
  ]) {
    assert.match(failure(box, ['tool-call-proxy', name, JSON.stringify(params)]), words, JSON.stringify(params));
  }
  assert.deepEqual(box.data(['tool-call-proxy', 'decline_confirmation', JSON.stringify({ _nonce: one.nonce })]), {
    declined: true,
    toolName: 'todo_create',
  });
  assert.equal(
    failure(box, ['tool-call-proxy', 'todo_create', JSON.stringify({ title: 'Call Ann', _nonce: one.nonce })]),
    'This action was already declined; it is not run again',
  );
  assert.deepEqual(box.data(['personal-tasks-list']), []);
});

test("an agent is offered what its allowedTools allow, and only the read-only tools without a list", async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0]);
  t.after(() => box.cleanup());
  const agent = (allowedTools) =>
    box.data(['agent-create', 'Ada', 'fake-model', 'You help.', allowedTools, '', 'ollama', '', '', '', '', '']).id;
  for (const [allowed, check] of [
    ['["crm","file_read"]', (names) => names.length > 0 && names.every((n) => n.startsWith('crm_'))],
    ['', (names) => names.includes('tasks_list') && !names.includes('task_create') && !names.includes('crm_contact_create')],
    ['[]', (names) => names.includes('tasks_list') && names.includes('crm_contacts_list') && !names.includes('task_create')],
    ['["task_create"]', (names) => names.join() === 'task_create'],
  ]) {
    await server.reset();
    box.data(['agent-dispatch', agent(allowed), 'Help me']);
    const names = FAMILIES[0].toolNames((await server.requests())[0]);
    assert.ok(check(names), `${allowed}: ${names.join()}`);
  }
});

test('a dispatch names the tools the model asked for that the agent may not use', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0]);
  t.after(() => box.cleanup());
  const ava = box.data(['agent-create', 'Ava', 'fake-model', 'You help.', '', '', 'ollama', '', '', '', '', '']).id;
  await server.next({ toolCalls: [{ name: 'task_create', arguments: JSON.stringify({ title: 'Renew the domain' }) }, { name: 'no_such_tool', arguments: '{}' }] });
  await server.next({ reply: 'I cannot add tasks.' });
  const reply = box.data(['agent-dispatch', ava, 'Add a task to renew the domain']);
  assert.equal(reply.message, 'I cannot add tasks.');
  assert.deepEqual(reply.refusedTools, ['task_create']);
  assert.equal(reply.needsConfirmation, undefined);
  assert.deepEqual(box.data(['tasks-list', '']), []);
});

// Processes whose command line names `text`, from /proc.
function processesWith(text) {
  return fs.readdirSync('/proc').filter((pid) => {
    try {
      return /^\d+$/.test(pid) && fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text);
    } catch {
      return false;
    }
  });
}

async function startHttpMcp(t) {
  const { spawn } = require('node:child_process');
  const child = spawn(process.execPath, [path.join(__dirname, 'mcp-servers.js'), 'http'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGTERM'));
  const port = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(Number(String(d).trim()))));
  return `http://127.0.0.1:${port}/mcp`;
}

test('tools of the MCP reference server: a read-only one runs, another waits for approval', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0], {
    mcpServers: [
      { name: 'everything', command: process.execPath, args: [EVERYTHING, 'stdio'] },
      { name: 'web', url: await startHttpMcp(t) },
      { name: 'off', enabled: false, command: 'no-such-command' },
    ],
  });
  t.after(() => box.cleanup());
  await server.next({ toolCalls: [{ name: 'mcp__everything__echo', arguments: '{"message":"ping 42"}' }] });
  await server.next({ reply: 'It said ping.' });
  const run = await streamRun(box, [box.projectId, box.topicId, 'Echo ping 42', '', '', '']);
  assert.equal(run.final.success, true, run.stderr);
  const result = run.final.data.steps.find((s) => s.type === 'tool_result');
  assert.match(result.content, /ping 42/);
  const offered = FAMILIES[0].toolNames((await server.requests())[0]);
  assert.ok(offered.includes('mcp__everything__get-sum') && offered.includes('mcp__web__http_echo'), offered.join());
  // The run signals the server's tree before it exits; the tree may take a moment to go.
  for (let waited = 0; processesWith(EVERYTHING).length > 0 && waited < 5000; waited += 50) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(processesWith(EVERYTHING), [], 'the stdio server ends with the run');

  await server.next({ toolCalls: [{ name: 'mcp__everything__toggle-simulated-logging', arguments: '{}' }] });
  const held = await streamRun(box, [box.projectId, box.topicId, 'Toggle the logging', '', '', '']);
  const ask = held.final.data.needsConfirmation;
  assert.equal(ask.toolName, 'mcp__everything__toggle-simulated-logging');
  const done = box.data(['tool-call-proxy', ask.toolName, JSON.stringify({ _nonce: ask.nonce })]);
  assert.match(JSON.stringify(done), /logging/i);
});

test('file tools stay inside the working folder, links out of it included', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0]);
  t.after(() => box.cleanup());
  const work = path.join(box.root, 'work');
  fs.mkdirSync(path.join(work, 'notes'), { recursive: true });
  fs.writeFileSync(path.join(work, 'notes', 'plan.txt'), 'the plan');
  fs.writeFileSync(path.join(box.root, 'secret.txt'), 'outside');
  fs.symlinkSync(path.join(box.root, 'secret.txt'), path.join(work, 'link.txt'));
  fs.symlinkSync(box.root, path.join(work, 'up'));
  const cases = [
    ['notes/plan.txt', /"content":"the plan"/],
    ['../secret.txt', /outside the working folder/],
    [path.join(box.root, 'secret.txt'), /outside the working folder/],
    ['link.txt', /outside the working folder/],
    ['up/secret.txt', /outside the working folder/],
  ];
  for (const [p] of cases) await server.next({ toolCalls: [{ name: 'file_read', arguments: JSON.stringify({ path: p }) }] });
  await server.next({ toolCalls: [{ name: 'file_search', arguments: '{"query":"outside"}' }] });
  await server.next({ reply: 'Read.' });
  const run = await streamRun(box, [box.projectId, box.topicId, 'Read them', work, '', '']);
  const results = run.final.data.steps.filter((s) => s.type === 'tool_result').map((s) => s.content);
  cases.forEach(([p, words], i) => assert.match(results[i], words, p));
  assert.match(results[cases.length], /"matches":\[\]/, 'search does not follow links out');
  assert.doesNotMatch(results.join(), /"content":"outside"/);

  // A write out through a link is refused even once approved.
  await server.next({ toolCalls: [{ name: 'file_write', arguments: '{"path":"up/new.txt","content":"x"}' }] });
  const held = await streamRun(box, [box.projectId, box.topicId, 'Write it', work, '', '']);
  const ask = held.final.data.needsConfirmation;
  assert.match(failure(box, ['tool-call-proxy', 'file_write', JSON.stringify({ ...ask.params, _nonce: ask.nonce })]), /outside the working folder/);
  assert.equal(fs.existsSync(path.join(box.root, 'new.txt')), false);
});

test('a 300-message conversation is cut to the context the model states', async (t) => {
  const server = await startFakeServer(['--context-tokens', '6000']);
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0], { aiName: 'Tovin', modelContextTokens: { 'ollama/fake-model': 6000 } });
  t.after(() => box.cleanup());
  const db = store.open(box.dbFile);
  try {
    for (let i = 0; i < 300; i += 1) {
      chat.appendMessage(db, box.projectId, box.topicId, i % 2 ? 'assistant' : 'user', `message ${i} ${'words '.repeat(30)}`);
    }
  } finally {
    db.close();
  }
  const run = await streamRun(box, [box.projectId, box.topicId, 'And now?', '', '', '']);
  assert.equal(run.final.success, true, JSON.stringify(run.final));
  const [sent] = await server.requests();
  assert.equal(sent.messages[0].role, 'system');
  assert.match(sent.messages[0].content, /Your name is Tovin/);
  assert.equal(sent.messages.at(-1).content, 'And now?');
  assert.match(sent.messages.at(-2).content, /^message 299 /);
  assert.match(sent.messages[1].content, /^message \d+ /);
  assert.equal(sent.messages[1].role, 'user', 'the cut falls between whole turns');
  assert.ok(sent.messages.length < 100, `${sent.messages.length} messages were sent`);
  assert.equal(history(box).length, 302, 'the stored history stays whole');
});

test('the skills retrieval picks for the message go into the system prompt', async (t) => {
  const { startModelServer, writeSkill, userSkills } = require('./skills-support');
  const server = await startFakeServer();
  const embedder = await startModelServer();
  t.after(() => {
    server.stop();
    embedder.stop();
  });
  const box = sandbox(server, FAMILIES[1]);
  t.after(() => box.cleanup());
  box.env.QV_TEST_OLLAMA_PORT = String(embedder.port);
  writeSkill(userSkills(box), 'travel', '---\ndescription: Plan trips with flights and hotels\n---\nBook flights, compare hotels.\n');
  writeSkill(userSkills(box), 'poems', '---\ndescription: Write short poems\n---\nRhymes and verses.\n');
  const args = (message) => ['send-agent-message', box.projectId, box.topicId, message, '', '', ''];
  // Retrieval is off until an embedding model is set: the turn goes on without it.
  box.data(args('Book flights and a hotel'));
  box.data(['settings-kv-set', 'skillEmbeddingModel', 'words']);
  box.data(args('Book flights and a hotel for my trip'));
  const [off, on] = (await server.requests()).map((r) => r.body.system || '');
  assert.doesNotMatch(off, /<skills>/);
  assert.match(on, /<skills>\n<skill name="travel" source="user" score="0\.\d{4}">\nBook flights, compare hotels\.\n<\/skill>/);
  assert.doesNotMatch(on, /poems/);
});

test('every tool of the table runs its command: the reads, and a change of each area', async (t) => {
  const { TOOLS } = require('../lib/agent-tools');
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0]);
  t.after(() => box.cleanup());
  const call = (name, params) => runOnce(box, ['tool-call-proxy', name, JSON.stringify(params)]).envelope;
  for (const tool of TOOLS.values()) {
    if (tool.change || tool.files) continue;
    const params = Object.fromEntries(tool.required.map((k) => [k, 'x']));
    const reply = call(tool.name, params);
    assert.equal(reply.success, true, `${tool.name}: ${reply.error}`);
  }
  for (const [name, params, check] of [
    ['grocery_add', { name: 'Milk', quantity: 2 }, (d) => d.name === 'Milk'],
    ['household_save', { name: 'Soap' }, (d) => d.name === 'Soap'],
    ['crm_contact_create', { name: 'Ann', tags: ['lead'] }, (d) => d.name === 'Ann'],
    ['crm_deal_create', { title: 'Pilot', value: 100 }, (d) => d.title === 'Pilot'],
    ['transaction_post', { date: '2026-01-02', description: 'Coffee', amount: -4.1 }, (d) => d.amount === '-4.10'],
    ['invoice_create', { customerName: 'Ann', lines: [{ description: 'Work', unitPrice: '10.00' }] }, (d) => d.total === '10.00'],
    ['news_list', { category: 'tech', limit: 5 }, (d) => Array.isArray(d)],
  ]) {
    const reply = call(name, params);
    assert.equal(reply.success, true, `${name}: ${reply.error}`);
    assert.ok(check(reply.data), `${name}: ${JSON.stringify(reply.data)}`);
  }
  assert.match(call('file_list', {}).error, /need the working folder/);
});

test('the cut drops whole turns, a tool call with its result, and a call is sent only with its result', () => {
  const history = require('../lib/agent-runtime/history');
  const call = (id, name) => history.toolCallMessage({ id, name, arguments: '{}' });
  const result = (id, name) => history.toolResultMessage({ id, name, content: `"${'r'.repeat(300)}"` });
  const stored = [
    { role: 'assistant', content: 'Hello' },
    { role: 'user', content: 'one' },
    call('a', 'tasks_list'),
    result('a', 'tasks_list'),
    { role: 'assistant', content: 'done one' },
    { role: 'user', content: 'two' },
    call('b', 'todos_list'),
    { role: 'user', content: 'three' },
    call('c', 'grocery_list'),
    result('c', 'grocery_list'),
    result('x', 'grocery_list'),
  ];
  const model = history.forModel(stored);
  // The call without a result and the result without a call are left out.
  assert.deepEqual(
    model.map((m) => [m.role, m.toolCalls ? m.toolCalls.map((c) => c.id).join() : m.toolCallId || m.content]),
    [['assistant', 'Hello'], ['user', 'one'], ['assistant', 'a'], ['tool', 'a'], ['assistant', 'done one'], ['user', 'two\n\nthree'], ['assistant', 'c'], ['tool', 'c']],
  );
  const size = (list) => list.reduce((n, m) => n + history.estimateTokens(m), 0);
  const last = model.slice(5);
  for (const [budget, kept] of [
    [size(model), model],
    [size(model) - 1, model.slice(1)],
    [size(model.slice(1)) - 1, last],
    [1, last],
  ]) {
    assert.deepEqual(history.fitToContext(model, budget), kept, String(budget));
  }
});

test('a long conversation is read back only as far as the model is sent it, and the model is sent the same', (t) => {
  const history = require('../lib/agent-runtime/history');
  const os = require('node:os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-recent-history-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const db = store.open(path.join(dir, 'store.sqlite3'));
  t.after(() => db.close());
  const projectId = chat.createProject(db, 'Long').id;
  const topicId = chat.createTopic(db, projectId, 'General').id;
  // Turns of every shape the store holds, texts of many lengths, in an order
  // drawn by a fixed sequence, so the pages end at every kind of place.
  let n = 0;
  let seed = 7;
  const draw = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed >> 8;
  };
  const text = (word) => `${word} ${n}`.padEnd(5 + (draw() % 400), '.');
  const shapes = [
    () => [['user', text('ask')], ['assistant', text('answer')]],
    // A turn whose answer failed: the next user message follows this one.
    () => [['user', text('lost')]],
    () => {
      const id = `c${n}`;
      return [
        ['user', text('use a tool')],
        ...[history.toolCallMessage({ id, name: 'tasks_list', arguments: '{}' }, 'looking'), history.toolResultMessage({ id, name: 'tasks_list', content: text('tasks') })].map((m) => [m.role, m.content]),
        ['assistant', text('found')],
      ];
    },
    // A call whose result never came, and an answer cut by an interrupt.
    () => [['user', text('again')], [history.toolCallMessage({ id: `x${n}`, name: 'todos_list', arguments: '{}' }).role, history.toolCallMessage({ id: `x${n}`, name: 'todos_list', arguments: '{}' }).content]],
    () => [['assistant', text('so far')], ['user', text('instead')], ['assistant', text('then')]],
  ];
  for (; n < 420; n += 1) {
    for (const [role, content] of shapes[draw() % shapes.length]()) chat.appendMessage(db, projectId, topicId, role, content);
  }
  const whole = history.readHistory(db, projectId, topicId);
  assert.ok(whole.length > 700);
  const next = { role: 'user', content: 'and now?' };
  const sent = (stored, room) => history.fitToContext(history.forModel([...stored, next]), room);
  const total = history.forModel(whole).reduce((sum, m) => sum + history.estimateTokens(m), 0);
  const rooms = [-5, 0, 1, total - 10, total + 100, 1e9];
  for (let room = 40; room < total; room = Math.ceil(room * 1.25)) rooms.push(room);
  for (const room of rooms) {
    const recent = history.readHistory(db, projectId, topicId, { room });
    if (room < total / 4) assert.ok(recent.length < whole.length, `${room}: ${recent.length} of ${whole.length} read`);
    if (room >= total) assert.deepEqual(recent, whole, String(room));
    // Read for one room, sent with that room or a smaller one.
    for (const smaller of [room, room - 7, Math.floor(room / 2)]) {
      assert.deepEqual(sent(recent, smaller), sent(whole, smaller), `${room}/${smaller}`);
    }
  }
});

test('a model that takes no tools answers without them', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0]);
  t.after(() => box.cleanup());
  await server.next({ status: 400, error: 'registry.ollama.ai/library/tiny:1b does not support tools' });
  const reply = box.data(['send-agent-message', box.projectId, box.topicId, 'Hello', '', '', '']);
  assert.equal(reply.response, 'Echo: Hello');
  assert.ok(reply.steps.some((s) => s.type === 'notice' && /does not take tools/.test(s.content)));
  assert.deepEqual((await server.requests()).map((r) => r.tools !== null), [true, false]);
});

// Approvals kept before under "confirmed_" and their nonce are sent under ids of their own.
for (const f of FAMILIES.slice(0, 2)) {
  test(`${f.family}: an approval kept under its nonce by an older version reaches the model without it`, async (t) => {
    const server = await startFakeServer();
    t.after(() => server.stop());
    const box = sandbox(server, f);
    t.after(() => box.cleanup());
    const nonce = 'Xb7oldNonceOfAnApproval';
    const history = require('../lib/agent-runtime/history');
    const db = store.open(box.dbFile);
    try {
      history.appendTurn(db, box.projectId, box.topicId, [
        { role: 'user', content: 'Add a task: Buy milk' },
        { role: 'assistant', content: 'I will add it.' },
        history.toolCallMessage({ id: `confirmed_${nonce}`, name: 'task_create', arguments: '{"title":"Buy milk"}' }),
        history.toolResultMessage({ id: `confirmed_${nonce}`, name: 'task_create', content: '{"id":"t1"}' }),
      ]);
    } finally {
      db.close();
    }
    await server.next({ reply: 'It is there.' });
    box.data(['send-agent-message', box.projectId, box.topicId, 'Is it there?', '', '', '']);
    const [request] = await server.requests();
    const sent = JSON.stringify(request.body);
    assert.ok(sent.includes('"t1'), 'the approved result is sent');
    assert.ok(!sent.includes(nonce) && !sent.includes('confirmed_'), sent);
    const ids = f.family === 'Anthropic'
      ? request.body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).map((b) => b.id || b.tool_use_id).filter(Boolean)
      : request.body.messages.flatMap((m) => [...(m.tool_calls || []).map((c) => c.id), m.tool_call_id]).filter(Boolean);
    assert.equal(ids.length, 2, sent);
    assert.equal(ids[0], ids[1], 'the call and its result keep one id');
    assert.ok(!JSON.stringify(box.data(['get-history', box.projectId, box.topicId])).includes(nonce));
  });
}

test('over-long parameters are refused to the model with their limit, and nothing waits for approval', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0]);
  t.after(() => box.cleanup());
  const work = path.join(box.root, 'work');
  fs.mkdirSync(work);
  const cases = [
    ['task_create', { title: 'T'.repeat(2 * 1024 * 1024) }, /"title" of task_create is 2097152 characters long; it may be at most 500 characters/],
    ['file_write', { path: 'big.txt', content: 'x'.repeat(10 * 1024 * 1024) }, /"content" of file_write is 10485760 bytes long; it may be at most 1 MiB/],
    ['todo_create', { title: 'Call', description: 'd'.repeat(20001) }, /"description" of todo_create .* at most 20000 characters/],
    ['crm_contact_create', { name: 'Ann', tags: Array.from({ length: 201 }, (_, i) => `t${i}`) }, /"tags" of crm_contact_create holds 201 items; it may hold at most 200/],
    ['tasks_list', { businessId: 'b'.repeat(501) }, /"businessId" of tasks_list .* at most 500 characters/],
  ];
  for (const [name, params] of cases) await server.next({ toolCalls: [{ name, arguments: JSON.stringify(params) }] });
  await server.next({ reply: 'Too long.' });
  const run = await streamRun(box, [box.projectId, box.topicId, 'Do these', work, '', '']);
  const reply = run.final.data;
  assert.equal(reply.needsConfirmation, undefined);
  assert.equal(reply.response, 'Too long.');
  const results = reply.steps.filter((s) => s.type === 'tool_result').map((s) => JSON.parse(s.content).error);
  cases.forEach(([name, , words], i) => assert.match(results[i], words, name));
  assert.ok(run.raw.at(-1).length < 200 * 1024, `the reply to the page stays small: ${run.raw.at(-1).length} bytes`);
  const last = JSON.stringify((await server.requests()).at(-1).body);
  assert.ok(last.includes('it may be at most 500 characters'), 'the model reads why');
  assert.equal(fs.existsSync(path.join(work, 'big.txt')), false);
  assert.deepEqual(box.data(['tasks-list', 'default']), []);
});

test('business tools without a business act on the active one, a named one is kept', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = sandbox(server, FAMILIES[0], { activeBusinessId: 'biz_7' });
  t.after(() => box.cleanup());
  const send = (message) => box.data(['send-agent-message', box.projectId, box.topicId, message, '', '', '']);
  const approve = (ask) => box.data(['tool-call-proxy', ask.toolName, JSON.stringify({ ...ask.params, _nonce: ask.nonce })]);
  await server.next({ toolCalls: [{ name: 'task_create', arguments: '{"title":"Send the invoice"}' }] });
  const made = approve(send('Add a task').needsConfirmation);
  assert.equal(made.businessId, 'biz_7');
  await server.next({ toolCalls: [{ name: 'task_create', arguments: '{"title":"Elsewhere","businessId":"biz_9"}' }] });
  assert.equal(approve(send('Add another').needsConfirmation).businessId, 'biz_9');
  assert.deepEqual(box.data(['tasks-list', 'biz_7']).map((x) => x.title), ['Send the invoice']);
  assert.deepEqual(box.data(['tasks-list', '']), [], 'nothing lands in no business');

  await server.next({ toolCalls: [{ name: 'tasks_list', arguments: '{}' }, { name: 'business_active', arguments: '{}' }] });
  await server.next({ reply: 'Listed.' });
  const results = send('What are my tasks?').steps.filter((s) => s.type === 'tool_result').map((s) => JSON.parse(s.content));
  assert.deepEqual(results[0].map((x) => x.title), ['Send the invoice']);
  assert.equal(results[1].activeBusinessId, 'biz_7');
});

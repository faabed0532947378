'use strict';
// runAgentTurn called in this process, as other operations call it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startFakeServer, agentSandbox } = require('./agent-support');
const { runAgentTurn, chooseModel, normaliseImages } = require('../lib/agent-runtime');

let server;
let box;
const savedEnv = { ...process.env };
test.before(async () => {
  server = await startFakeServer();
  box = agentSandbox(server, { config: { llmProvider: 'ollama', llmModel: 'fake-model', aiName: 'Vera', aiPersonality: 'Kind.' } });
  for (const k of Object.keys(process.env)) if (!(k in box.env)) delete process.env[k];
  Object.assign(process.env, box.env);
});
test.after(() => {
  server.stop();
  box.cleanup();
  for (const k of Object.keys(process.env)) if (!(k in savedEnv)) delete process.env[k];
  Object.assign(process.env, savedEnv);
});

test('a one-off turn sends persona and pictures and keeps nothing', async () => {
  await server.reset();
  const tokens = [];
  const steps = [];
  const result = await runAgentTurn({
    message: 'Look',
    persona: 'You judge pictures.',
    images: ['data:image/png;base64,iVBORw0KGgo=', { mimeType: 'image/jpeg', data: '/9j/' }],
    onToken: (t) => tokens.push(t),
    onStep: (s) => steps.push(s),
  });
  assert.equal(result.response, 'Echo: Look');
  assert.equal(tokens.join(''), 'Echo: Look');
  assert.deepEqual(result.steps, steps);
  assert.equal(result.provider, 'ollama');
  assert.equal(result.model, 'fake-model');
  const [sent] = await server.requests();
  assert.deepEqual(sent.messages, [
    { role: 'system', content: 'You judge pictures.' },
    {
      role: 'user',
      content: [
        { type: 'text', text: 'Look' },
        { type: 'image_url', image_url: { url: 'data:image/png;base64,iVBORw0KGgo=' } },
        { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,/9j/' } },
      ],
    },
  ]);

  // Without a persona the assistant's name and personality are the system prompt.
  await server.reset();
  await runAgentTurn({ message: 'Hi' });
  const [plain] = await server.requests();
  assert.deepEqual(plain.messages[0], { role: 'system', content: 'Your name is Vera.\n\nKind.' });
});

test('an aborted turn rejects and stores nothing', async () => {
  const controller = new AbortController();
  const pending = runAgentTurn({
    projectId: box.projectId,
    topicId: box.topicId,
    message: 'slowly',
    model: 'slow',
    signal: controller.signal,
    onToken: () => controller.abort(),
  });
  await assert.rejects(pending, { message: 'The agent run was cancelled' });
  assert.deepEqual(box.data(['get-history', box.projectId, box.topicId]).messages, []);
});

test('a failed turn leaves no gap: the next one sends both user messages as one', async () => {
  await server.reset();
  await assert.rejects(runAgentTurn({ projectId: box.projectId, topicId: box.topicId, message: 'one', model: 'error-500' }), {
    message: 'Ollama answered HTTP 500: Scripted failure 500',
  });
  // A stored turn whose answer is missing (an older run, another writer).
  box.data(['chat-append', box.projectId, box.topicId, 'user', 'lonely']);
  box.data(['chat-append', box.projectId, box.topicId, 'system', 'not for the model']);
  await runAgentTurn({ projectId: box.projectId, topicId: box.topicId, message: 'two', persona: '' });
  const sent = await server.requests();
  assert.deepEqual(sent[1].messages, [{ role: 'user', content: 'lonely\n\ntwo' }]);
});

test('provider and model choice', () => {
  const cases = [
    [{ llmProvider: 'openai', llmModel: 'g' }, '', '', { provider: 'openai', model: 'g' }],
    [{ llmProvider: 'openai', llmModel: 'g' }, 'google', '', { provider: 'google', model: '' }],
    [{ llmProvider: 'openai', llmModel: 'g' }, ' openai ', ' x ', { provider: 'openai', model: 'x' }],
    [{}, '', '', { provider: 'anthropic', model: '' }],
    [{ llmProvider: '', llmModel: 'c' }, 'anthropic', '', { provider: 'anthropic', model: 'c' }],
    [{ llmProvider: 7, llmModel: null }, '', '', { provider: 'anthropic', model: '' }],
  ];
  for (const [settings, provider, model, expected] of cases) {
    assert.deepEqual(chooseModel(settings, provider, model), expected, JSON.stringify([settings, provider, model]));
  }
  for (const [images, error] of [
    ['x', 'Images must be a list'],
    [['data:text/plain;base64,AAAA'], 'Image 1 has no image type'],
    [['https://example.com/a.png'], 'Image 1 is not a base64 data URL'],
    [[{ mimeType: 'image/png', data: 'not base64!' }], 'Image 1 is not base64'],
  ]) {
    assert.throws(() => normaliseImages(images), { message: error });
  }
});

test('offered tools are run and their results sent back until the model answers', async () => {
  await server.reset();
  const seen = [];
  const tools = [
    {
      name: 'add',
      description: 'Adds two numbers.',
      parameters: { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } } },
      run: (args) => {
        seen.push(args);
        return { sum: args.a + args.b };
      },
    },
    { name: 'fail', description: 'Fails.', parameters: { type: 'object' }, run: () => { throw new Error('No such thing'); } },
  ];
  await server.next({ reply: 'Let me add.', toolCalls: [{ name: 'add', arguments: '{"a":2,"b":3}' }] });
  await server.next({
    toolCalls: [
      { name: 'fail', arguments: '{}' },
      { name: 'nope', arguments: '{}' },
      { name: 'add', arguments: '{"a":' },
    ],
  });
  await server.next({ reply: 'It is 5.' });
  const tokens = [];
  const result = await runAgentTurn({ message: 'What is 2 plus 3?', persona: '', tools, onToken: (t) => tokens.push(t) });
  assert.equal(result.response, 'Let me add.\n\nIt is 5.');
  assert.equal(tokens.join(''), result.response);
  assert.deepEqual(seen, [{ a: 2, b: 3 }]);
  assert.deepEqual(
    result.steps.filter((s) => s.type.startsWith('tool_')).map((s) => [s.type, s.content]),
    [
      ['tool_call', 'add'],
      ['tool_result', '{"sum":5}'],
      ['tool_call', 'fail'],
      ['tool_result', '{"error":"No such thing"}'],
      ['tool_call', 'nope'],
      ['tool_result', '{"error":"Unknown tool \\"nope\\""}'],
      ['tool_call', 'add'],
      ['tool_result', '{"error":"The arguments of add are not JSON: Unexpected end of JSON input"}'],
    ],
  );
  const sent = await server.requests();
  assert.equal(sent.length, 3);
  assert.deepEqual(sent[0].tools.map((t) => [t.type, t.function.name]), [['function', 'add'], ['function', 'fail']]);
  assert.deepEqual(sent[1].messages, [
    { role: 'user', content: 'What is 2 plus 3?' },
    {
      role: 'assistant',
      content: 'Let me add.',
      tool_calls: [{ id: 'call_0', type: 'function', function: { name: 'add', arguments: '{"a":2,"b":3}' } }],
    },
    { role: 'tool', tool_call_id: 'call_0', content: '{"sum":5}' },
  ]);
  assert.equal(sent[2].messages.filter((m) => m.role === 'tool').length, 4);

  // Without tools nothing is offered, and a model that keeps asking is stopped.
  await server.reset();
  await runAgentTurn({ message: 'Hi' });
  assert.equal((await server.requests())[0].tools, null);
  await server.reset();
  for (let i = 0; i < 9; i += 1) await server.next({ toolCalls: [{ name: 'add', arguments: '{"a":1,"b":1}' }] });
  await assert.rejects(runAgentTurn({ message: 'Loop', tools }), /asked for tools more than 8 times/);
  assert.equal((await server.requests()).length, 9);
});

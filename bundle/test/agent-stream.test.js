'use strict';
// The streamed agent run of the real bundle against the fake model server.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runOnce } = require('./helpers');
const { startFakeServer, agentSandbox, streamRun, history } = require('./agent-support');

let server;
test.before(async () => {
  server = await startFakeServer();
});
test.after(() => server.stop());

function args(box, message, model = '', provider = '') {
  return [box.projectId, box.topicId, message, '', model, provider];
}

test('tokens stream in order, the envelope comes last and both turns are kept', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  await server.reset();

  const first = await streamRun(box, args(box, 'hello there friend'));
  assert.equal(first.code, 0, first.stderr);
  assert.deepEqual(first.tokens, ['Echo:', ' hello', ' there', ' friend']);
  // Every line but the last is a protocol line; the last is the envelope.
  for (const l of first.lines.slice(0, -1)) assert.ok(['token', 'step'].includes(l.type), JSON.stringify(l));
  assert.equal(first.final.success, true);
  const reply = first.final.data;
  assert.equal(reply.response, 'Echo: hello there friend');
  assert.equal(reply.finished, true);
  assert.deepEqual(Object.keys(reply).sort(), ['finished', 'response', 'steps', 'usage']);
  assert.ok(reply.steps.length >= 1);
  for (const s of reply.steps) {
    assert.equal(typeof s.id, 'string');
    assert.equal(typeof s.type, 'string');
    assert.equal(typeof s.content, 'string');
    assert.ok(Number.isInteger(s.timestamp));
  }
  const stepLines = first.lines.filter((l) => l.type === 'step').map((l) => l.step);
  assert.deepEqual(stepLines, reply.steps);

  // The second request carries the first turn; a new process reads both from the store.
  const second = await streamRun(box, args(box, 'and again'));
  assert.equal(second.final.data.response, 'Echo: and again');
  const sent = await server.requests();
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[1].messages, [
    { role: 'user', content: 'hello there friend' },
    { role: 'assistant', content: 'Echo: hello there friend' },
    { role: 'user', content: 'and again' },
  ]);
  assert.equal(sent[1].model, 'fake-model');
  assert.equal(sent[1].stream, true);
  assert.equal(sent[1].authorization, null, 'the local server gets no key');
  assert.deepEqual(history(box), sent[1].messages.concat([{ role: 'assistant', content: 'Echo: and again' }]));
});

test('overrides choose provider and model; keys come from the environment', async (t) => {
  const box = agentSandbox(server, {
    env: { QV_OPENAI_BASE_URL: server.baseUrl, OPENAI_API_KEY: 'sk-test-123' },
  });
  t.after(() => box.cleanup());
  await server.reset();
  const run = await streamRun(box, args(box, 'hi', 'gpt-test', 'openai'));
  assert.equal(run.final.success, true, run.raw.join('\n'));
  const [sent] = await server.requests();
  assert.equal(sent.model, 'gpt-test');
  assert.equal(sent.authorization, 'Bearer sk-test-123');
  // The key shows in no line the core reads.
  assert.ok(!run.raw.join('\n').includes('sk-test-123'));
});

test('keys handed on the input reach the provider, over what the environment held', async (t) => {
  const box = agentSandbox(server, {
    env: { QV_OPENAI_BASE_URL: server.baseUrl, OPENAI_API_KEY: 'sk-stale', ANTHROPIC_API_KEY: 'sk-gone' },
  });
  t.after(() => box.cleanup());
  await server.reset();
  const run = await streamRun(box, args(box, 'hi', 'gpt-test', 'openai'), {
    handed: { set: { OPENAI_API_KEY: 'sk-handed-456' }, unset: ['ANTHROPIC_API_KEY'] },
  });
  assert.equal(run.final.success, true, run.raw.join('\n') + run.stderr);
  const [sent] = await server.requests();
  assert.equal(sent.authorization, 'Bearer sk-handed-456');
  assert.ok(!run.raw.join('\n').includes('sk-handed-456'));

  // Without its header the run says so and asks nothing of the provider.
  await server.reset();
  const broken = await streamRun(box, args(box, 'hi', 'gpt-test', 'openai'), { handed: 'not json at all' });
  assert.notEqual(broken.code, 0);
  assert.match(broken.stderr, /The run did not get its environment from the core: the header is not JSON/);
  assert.deepEqual(await server.requests(), []);
});

test('a run that learnt the pack leaves one that later runs load whole', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  await server.reset();
  const pack = path.join(box.home, '.dravik', 'code-cache', 'agent-stream.pack');
  const answers = [];
  const packs = [];
  for (const message of ['one', 'two', 'three', 'four']) {
    const run = await streamRun(box, args(box, message));
    assert.equal(run.code, 0, run.stderr);
    answers.push(run.final.data.response);
    packs.push(fs.readFileSync(pack));
  }
  assert.deepEqual(answers, ['Echo: one', 'Echo: two', 'Echo: three', 'Echo: four']);
  // The first run from the pack adds the code it compiled; nothing after it
  // asks for a module the pack lacks, which would drop it.
  assert.ok(packs[1].length > packs[0].length);
  assert.deepEqual(packs[3], packs[2]);
  assert.deepEqual(packs[2], packs[1]);
  assert.equal((await server.requests()).length, 4);
});

test('failures end with one envelope holding a sentence, and keep no turn', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const cases = [
    { model: 'error-401', error: 'Ollama answered HTTP 401: Invalid API key provided' },
    { model: 'error-503', error: 'Ollama answered HTTP 503: Scripted failure 503' },
    { provider: 'nonesuch', error: 'The agent cannot use provider "nonesuch": choose another provider in Settings' },
    { provider: 'anthropic', model: 'm', error: 'No API key is stored for Anthropic: add one in Settings (the Settings button at the top of the main window)' },
    { provider: 'openai', env: { OPENAI_API_KEY: 'k', QV_OPENAI_BASE_URL: 'http://example.com/v1' },
      error: 'The address set for provider openai must use https (plain http only on this computer): http://example.com' },
    { provider: 'google', env: { GOOGLE_API_KEY: 'k' }, error: 'No model is chosen for Google Gemini: choose one in Settings' },
    { env: { QV_OLLAMA_BASE_URL: 'http://127.0.0.1:9/v1' }, errorStart: 'Could not reach Ollama at http://127.0.0.1:9: ' },
    { model: 'cut', errorStart: 'The answer from Ollama broke off: ' },
    { topic: 'no-such-topic', error: 'Unknown topic: no-such-topic' },
    { message: '   ', error: 'The message is empty' },
  ];
  for (const c of cases) {
    const saved = { ...box.env };
    Object.assign(box.env, c.env || {});
    const a = args(box, c.message ?? 'hello', c.model, c.provider);
    if (c.topic) a[1] = c.topic;
    const run = await streamRun(box, a);
    box.env = saved;
    const label = JSON.stringify(c);
    assert.equal(run.code, 1, label);
    assert.equal(run.final.success, false, label);
    if (c.errorStart) assert.ok(run.final.error.startsWith(c.errorStart), `${label}: ${run.final.error}`);
    else assert.equal(run.final.error, c.error, label);
    assert.ok(run.lines.every((l) => l !== undefined), `${label}: every line is JSON`);
  }
  assert.deepEqual(history(box), []);
});

// The model request's step is written once its request has left; it still
// comes before every token, and a request that never gets out reports it too.
test('the model request step comes first, whether the provider answers or not', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const cases = [
    { label: 'answered', env: {}, success: true },
    { label: 'unreachable', env: { QV_OLLAMA_BASE_URL: 'http://127.0.0.1:9/v1' }, success: false },
  ];
  for (const c of cases) {
    const saved = { ...box.env };
    Object.assign(box.env, c.env);
    const run = await streamRun(box, args(box, 'hello', 'fake-model', 'ollama'));
    box.env = saved;
    assert.equal(run.final.success, c.success, c.label);
    const first = run.lines[0];
    assert.equal(first.type, 'step', `${c.label}: ${run.raw.join('\n')}`);
    assert.equal(first.step.type, 'model_request', c.label);
    assert.equal(first.step.content, 'Ollama · fake-model', c.label);
    assert.deepEqual(first.step.metadata, { provider: 'ollama', model: 'fake-model' }, c.label);
    assert.match(first.step.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/, c.label);
    assert.equal(run.lines.filter((l) => l.type === 'step' && l.step.type === 'model_request').length, 1, c.label);
    if (c.success) assert.deepEqual(run.final.data.steps[0], first.step, c.label);
  }
});

// The run must end by itself: the test's own limit catches one that hangs.
test('a stalled stream ends at the time limit with a sentence', { timeout: 60000 }, async (t) => {
  const box = agentSandbox(server, { env: { QV_LLM_IDLE_TIMEOUT_MS: '2000' } });
  t.after(() => box.cleanup());
  const run = await streamRun(box, args(box, 'never mind', 'stall'));
  // The fake sends one word before it falls silent (a busy machine may be slower still).
  assert.ok(['', 'Echo:'].includes(run.tokens.join('')), run.raw.join('\n'));
  assert.equal(run.final.success, false);
  assert.equal(run.final.error, 'Ollama stopped answering: no data for 2 s');
  assert.deepEqual(history(box), []);
});

test('an interrupt redirects the answer; a cancel keeps what was said', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const interrupt = (intent, message) => JSON.stringify({ intent, message, type: 'interrupt' }) + '\n';

  let sent = false;
  const redirected = await streamRun(box, args(box, 'tell me a long story please', 'slow'), {
    onLine(line, run) {
      if (!sent && line && line.type === 'token') {
        sent = true;
        run.stdin.write('not json\n');
        run.stdin.write(interrupt('redirect', 'Actually "say"\nbye'));
      }
    },
  });
  assert.equal(redirected.final.success, true, redirected.raw.join('\n'));
  const kinds = redirected.lines.map((l) => l.type);
  const reset = kinds.indexOf('token_reset');
  assert.ok(reset > 0, kinds.join(','));
  const after = redirected.lines.slice(reset).filter((l) => l.type === 'token').map((l) => l.content).join('');
  assert.equal(after, 'Echo: Actually "say"\nbye');
  assert.equal(redirected.final.data.response, 'Echo: Actually "say"\nbye');
  assert.equal(redirected.final.data.finished, true);
  assert.ok(redirected.final.data.steps.some((s) => s.type === 'interrupt' && s.metadata.intent === 'redirect'));
  const h = history(box);
  assert.deepEqual(h.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
  assert.equal(h[0].content, 'tell me a long story please');
  assert.ok('Echo: tell me a long story please'.startsWith(h[1].content) && h[1].content.length > 0);
  assert.equal(h[2].content, 'Actually "say"\nbye');

  let cancelled = false;
  const stopped = await streamRun(box, args(box, 'one two three four five six', 'slow'), {
    onLine(line, run) {
      if (!cancelled && line && line.type === 'token' && line.content.trim() === 'one') {
        cancelled = true;
        run.stdin.write(interrupt('cancel', ''));
      }
    },
  });
  assert.equal(stopped.final.success, true);
  assert.equal(stopped.final.data.finished, false);
  assert.equal(stopped.final.data.response, stopped.tokens.join(''));
  assert.ok(stopped.final.data.response.length < 'Echo: one two three four five six'.length);
  assert.deepEqual(history(box).slice(4).map((m) => m.content), ['one two three four five six', stopped.final.data.response]);
});

test('a closed standard input does not end the run', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const run = await streamRun(box, args(box, 'still here'), {
    onLine(line, r) {
      r.stdin.end();
    },
  });
  assert.equal(run.final.data.response, 'Echo: still here');
});

test('a staged message is read from the staging folder', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  await server.reset();
  const long = 'word '.repeat(600).trim();
  const file = path.join(box.staging, 'qvmsg_1.txt');
  fs.writeFileSync(file, long, { mode: 0o600 });
  const run = await streamRun(box, args(box, `@qvmsg:${file}`, '', ''));
  assert.equal(run.final.success, true, run.raw.join('\n'));
  const [sent] = await server.requests();
  assert.equal(sent.messages[0].content, long);
  assert.equal(history(box)[0].content, long);

  // A reference outside the staging folder is refused.
  const outside = path.join(box.root, 'secret.txt');
  fs.writeFileSync(outside, 'secret');
  const refused = await streamRun(box, args(box, `@qvmsg:${outside}`));
  assert.equal(refused.final.success, false);
  assert.match(refused.final.error, /^Refused a message file outside the staging folder/);
});

test('plain agent and chat messages, history, start-up data and topic deletion', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const plain = box.data(['send-agent-message', box.projectId, box.topicId, 'first', '', '', '']);
  assert.equal(plain.response, 'Echo: first');
  assert.equal(plain.finished, true);
  assert.deepEqual(box.data(['send-message', box.projectId, box.topicId, 'second']), { response: 'Echo: second' });
  assert.deepEqual(history(box).map((m) => m.content), ['first', 'Echo: first', 'second', 'Echo: second']);

  const other = box.data(['create-topic', box.projectId, 'Other']);
  const start = box.data(['startup-batch', box.projectId, other.id]);
  assert.equal(start.projectId, box.projectId);
  assert.equal(start.topicId, other.id);
  assert.deepEqual(start.messages, []);
  assert.deepEqual(start.topics.map((x) => x.name), ['General', 'Other']);
  assert.deepEqual(start.agent, { provider: 'ollama', model: 'fake-model' });
  // Ids that are gone fall back to the first project and topic.
  const fallback = box.data(['startup-batch', 'gone', 'gone']);
  assert.equal(fallback.topicId, box.topicId);
  assert.equal(fallback.messages.length, 4);

  assert.equal(box.data(['delete-topic', box.projectId, box.topicId]), null);
  const gone = runOnce(box, ['get-history', box.projectId, box.topicId]);
  assert.deepEqual(gone.envelope, { success: false, error: `Unknown topic: ${box.topicId}` });
  assert.equal(runOnce(box, ['delete-topic', box.projectId, box.topicId]).envelope.error, `Unknown topic: ${box.topicId}`);
  assert.equal(runOnce(box, ['delete-topic', 'nope', 'x']).envelope.error, 'Unknown project: nope');
  assert.equal(runOnce(box, ['get-history', box.projectId]).envelope.error, 'Missing argument: topicId');
  const empty = box.data(['startup-batch', '', '']);
  assert.equal(empty.topicId, other.id);
});

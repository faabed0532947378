'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { makeSandbox, runOnce } = require('./helpers');
const { startFakeServer, agentSandbox } = require('./agent-support');

const V = '0.5.3';

test('the support desk answers from the guide, stores the question and counts feedback', async (t) => {
  const server = await startFakeServer(['--reply', 'Open Settings and choose a voice.']);
  t.after(() => server.stop());
  const box = agentSandbox(server);
  t.after(() => box.cleanup());

  const first = box.data(['support-desk-ask', JSON.stringify({ question: 'How do I change the voice?', section: 'Voice' }), V]);
  assert.strictEqual(first.answer, 'Open Settings and choose a voice.');
  assert.match(first.id, /^[0-9a-f-]{36}$/);
  const [req] = await server.requests();
  assert.strictEqual(req.model, 'fake-model');
  assert.strictEqual(req.messages[0].role, 'system');
  assert.match(req.messages[0].content, /Voice: .*Settings under Voice/);
  assert.match(req.messages[0].content, /version 0\.5\.3/);
  assert.match(req.messages[0].content, /in the area: Voice/);
  assert.strictEqual(req.messages.at(-1).content, 'How do I change the voice?');

  const second = box.data(['support-desk-ask', JSON.stringify({ question: 'Where are backups?' }), '0.6.0']);

  // The last feedback on an answer counts.
  box.data(['support-desk-feedback', JSON.stringify({ id: first.id, helpful: false, comment: 'vague' }), V]);
  const fb = box.data(['support-desk-feedback', JSON.stringify({ id: first.id, helpful: true }), V]);
  assert.strictEqual(fb.helpful, true);

  const hist = box.data(['support-desk-history', '', V]);
  assert.deepStrictEqual(hist.map((h) => h.id), [second.id, first.id]);
  assert.strictEqual(hist[1].feedback.helpful, true);
  assert.strictEqual(hist[1].feedback.comment, '');
  assert.strictEqual(hist[1].version, V);
  assert.strictEqual(hist[0].feedback, null);

  const ins = box.data(['support-desk-insights', '', V]);
  assert.strictEqual(ins.questions, 2);
  assert.strictEqual(ins.answered, 2);
  assert.strictEqual(ins.helpful, 1);
  assert.strictEqual(ins.unhelpful, 0);
  assert.deepStrictEqual(ins.perVersion.map((p) => [p.version, p.questions, p.helpful]), [[V, 1, 1], ['0.6.0', 1, 0]]);
  assert.strictEqual(ins.lastQuestionAt, hist[0].askedAt);
});

test('without a model the question is kept unanswered and the reply names the setting', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const box = agentSandbox(server, { config: { llmProvider: 'ollama' } });
  t.after(() => box.cleanup());
  const run = runOnce(box, ['support-desk-ask', JSON.stringify({ question: 'Hi?' }), V]);
  assert.strictEqual(run.envelope.success, false);
  assert.strictEqual(run.envelope.error, 'No model is chosen for Ollama: choose one in Settings');
  const ins = box.data(['support-desk-insights', '', V]);
  assert.strictEqual(ins.questions, 1);
  assert.strictEqual(ins.answered, 0);
  // Feedback needs an answer.
  const id = box.data(['support-desk-history', '', V])[0].id;
  const fb = runOnce(box, ['support-desk-feedback', JSON.stringify({ id, helpful: true }), V]);
  assert.strictEqual(fb.envelope.error, `No support answer has the id ${id}`);
});

test('bad support desk input gets a sentence', (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const cases = [
    [['support-desk-ask', 'not json', V], /^The support question is not valid JSON/],
    [['support-desk-ask', '[]', V], /^The support question must be a JSON object$/],
    [['support-desk-ask', '{"question":"  "}', V], /non-empty "question"/],
    [['support-desk-ask', '{"question":"x","section":3}', V], /"section" must be a text/],
    [['support-desk-feedback', '{"id":"nope","helpful":true}', V], /^No support answer has the id nope$/],
    [['support-desk-feedback', '{"id":"x","helpful":"yes"}', V], /"helpful" must be true or false/],
    [['support-desk-feedback', '{"helpful":true}', V], /needs the answer's "id"/],
    [['support-desk-history', ''], /^Missing argument: version$/],
  ];
  for (const [args, error] of cases) {
    const run = runOnce(box, args);
    assert.strictEqual(run.envelope.success, false, args.join(' '));
    assert.match(run.envelope.error, error);
  }
  const empty = runOnce(box, ['support-desk-insights', '', V]).envelope.data;
  assert.deepStrictEqual(empty, { questions: 0, answered: 0, helpful: 0, unhelpful: 0, perVersion: [], lastQuestionAt: null });
  assert.deepStrictEqual(runOnce(box, ['support-desk-history', '', V]).envelope.data, []);
});

'use strict';
// The assistant's own conversation ("default" / "general"), which the core's
// heartbeat talks in without having made it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startFakeServer, agentSandbox } = require('./agent-support');
const { runOnce } = require('./helpers');

let server;
test.before(async () => {
  server = await startFakeServer();
});
test.after(() => server.stop());

test('send-agent-message makes the own conversation on first use and keeps its history', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  const first = box.data(['send-agent-message', 'default', 'general', 'STATUS check one', '']);
  assert.equal(first.response, 'Echo: STATUS check one');
  const second = box.data(['send-agent-message', 'default', 'general', 'two', '']);
  assert.equal(second.response, 'Echo: two');
  const history = box.data(['get-history', 'default', 'general']).messages.map((m) => m.content);
  assert.deepEqual(history, ['STATUS check one', 'Echo: STATUS check one', 'two', 'Echo: two']);
  const projects = box.data(['list-projects']).filter((p) => p.id === 'default');
  assert.equal(projects.length, 1);
});

test('other unknown conversations are still refused', async (t) => {
  const box = agentSandbox(server);
  t.after(() => box.cleanup());
  for (const [project, topic, sentence] of [
    ['default', 'other', 'Unknown project: default'],
    ['nonesuch', 'general', 'Unknown project: nonesuch'],
  ]) {
    const run = runOnce(box, ['send-agent-message', project, topic, 'hi', '']);
    assert.equal(run.envelope.success, false, project);
    assert.equal(run.envelope.error, sentence);
  }
});

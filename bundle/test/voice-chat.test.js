'use strict';
// The bridge's voice chat: the admin token, the streamed sentences and the
// whole text from the real agent runtime and the fake model server.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { startBridge: startBridgeWith } = require('./bridge-support');
const { startFakeServer, agentSandbox } = require('./agent-support');
const { takeSentences } = require('../lib/voice-chat');

const ADMIN = '99887766554433221100';

function post(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method: 'POST', path: '/api/voice-chat', headers: { Host: `127.0.0.1:${port}`, ...headers } },
      (res) => {
        let text = '';
        res.setEncoding('utf8').on('data', (d) => (text += d));
        res.on('end', () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const startBridge = (box) => startBridgeWith(box, ADMIN);

test('sentences split at end marks followed by white space', () => {
  const cases = [
    ['Hello there. How are', [['Hello there.'], 'How are']],
    ['Done! Really?! Yes. ', [['Done!', 'Really?!', 'Yes.'], '']],
    ['3.5 apples', [[], '3.5 apples']],
    ['He said "hi." Then', [['He said "hi."'], 'Then']],
  ];
  for (const [text, want] of cases) assert.deepEqual(takeSentences(text), want, text);
});

// The fake model server and a bridge of the real bundle that asks it, for
// the length of test `t`.
async function voiceBridge(t) {
  const server = await startFakeServer();
  const box = agentSandbox(server);
  const bridge = await startBridge(box);
  t.after(async () => {
    await bridge.stop();
    server.stop();
    box.cleanup();
  });
  return { server, box, bridge };
}

test('voice chat streams the agent answer as sentence lines, then the text', async (t) => {
  const { server, bridge } = await voiceBridge(t);
  const body = JSON.stringify({ message: 'how are you', aiName: 'Nova', time: 'noon', extra: '', tools: false });

  for (const headers of [{}, { 'X-Dravik-Admin-Token': 'wrong' }]) {
    const res = await post(bridge.port, { 'Content-Type': 'application/json', ...headers }, body);
    assert.equal(res.status, 401);
  }
  const bad = await post(bridge.port, { 'X-Dravik-Admin-Token': ADMIN }, JSON.stringify({ message: 5 }));
  assert.equal(bad.status, 400);
  assert.match(JSON.parse(bad.text).error, /message must be text/);

  await server.next({ reply: 'I am well. Want me to check your calendar?' });
  const res = await post(bridge.port, { 'Content-Type': 'application/json', 'X-Dravik-Admin-Token': ADMIN }, body);
  assert.equal(res.status, 200);
  const lines = res.text.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines, [
    { sentence: 'I am well.' },
    { sentence: 'Want me to check your calendar?' },
    { text: 'I am well. Want me to check your calendar?' },
  ]);
  const seen = await server.requests();
  const sent = JSON.stringify(seen[seen.length - 1]);
  assert.match(sent, /Your name is Nova\. Current local time: noon\./);
  assert.match(sent, /how are you/);
});

test('voice chat answers an error line when the model cannot be reached', async (t) => {
  const server = await startFakeServer();
  const box = agentSandbox(server);
  server.stop();
  const bridge = await startBridge(box);
  t.after(async () => {
    await bridge.stop();
    box.cleanup();
  });
  const res = await post(bridge.port, { 'X-Dravik-Admin-Token': ADMIN }, JSON.stringify({ message: 'hello' }));
  assert.equal(res.status, 200);
  const lines = res.text.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines.length, 1);
  assert.equal(typeof lines[0].error, 'string');
});

test('a request for action gets the agent with the bundle tools', async (t) => {
  const { server, box, bridge } = await voiceBridge(t);
  const headers = { 'Content-Type': 'application/json', 'X-Dravik-Admin-Token': ADMIN };
  const ask = (extra) => post(bridge.port, headers, JSON.stringify({ message: 'schedule my standup', aiName: 'Nova', time: 'noon', extra: '', ...extra }));

  const bad = await ask({ tools: 'yes' });
  assert.equal(bad.status, 400);
  assert.match(JSON.parse(bad.text).error, /tools must be true or false/);

  const job = { name: 'Standup', schedule: 'every day at 09:00', prompt: 'Plan my day' };
  await server.next({ reply: 'On it.', toolCalls: [{ name: 'schedule_create', arguments: JSON.stringify(job) }] });
  await server.next({ reply: 'Your standup runs every day at 9am.' });
  const res = await ask({ tools: true });
  assert.equal(res.status, 200);
  assert.deepEqual(res.text.trim().split('\n').map((l) => JSON.parse(l)), [
    { sentence: 'On it.' },
    { sentence: 'Your standup runs every day at 9am.' },
    { text: 'On it.\n\nYour standup runs every day at 9am.' },
  ]);
  const [first, second] = await server.requests();
  assert.deepEqual(first.tools.map((x) => x.function.name), ['schedule_list', 'schedule_create', 'schedule_toggle', 'schedule_delete']);
  assert.deepEqual(first.tools[1].function.parameters.required, ['name', 'schedule', 'prompt']);
  const result = JSON.parse(second.messages[second.messages.length - 1].content);
  const jobs = box.data(['schedule-list']);
  assert.equal(jobs.length, 1);
  assert.equal(jobs[0].name, 'Standup');
  assert.deepEqual(result, { id: jobs[0].id });

  // Without the flag no tools are offered.
  await server.reset();
  await ask({ tools: false });
  assert.equal((await server.requests())[0].tools, null);
});

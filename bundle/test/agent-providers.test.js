'use strict';
// The Anthropic and Gemini clients and the event-stream reader, against small
// servers in this process that answer as those APIs do.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const anthropic = require('../lib/agent-runtime/anthropic');
const gemini = require('../lib/agent-runtime/gemini');
const openai = require('../lib/agent-runtime/openai');
const { parseEvents } = require('../lib/agent-runtime/http');

// Serves one scripted answer per request and records what came in.
async function serve(answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body: JSON.parse(Buffer.concat(chunks).toString()) });
      answer(req, res);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { seen, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream' });
  for (const [name, data] of events) res.write(`${name ? `event: ${name}\n` : ''}data: ${JSON.stringify(data)}\n\n`);
  res.end();
}

async function collect(gen) {
  const out = [];
  for await (const x of gen) out.push(x);
  return out;
}

const conversation = [
  { role: 'user', content: 'Hi', images: [{ mimeType: 'image/png', data: 'iVBORw0KGgo=' }] },
  { role: 'assistant', content: 'Hello' },
  { role: 'user', content: 'Again' },
];

test('Anthropic: request shape, streamed text and usage', async (t) => {
  const s = await serve((req, res) =>
    sse(res, [
      ['message_start', { type: 'message_start', message: { usage: { input_tokens: 11 } } }],
      ['ping', { type: 'ping' }],
      ['content_block_delta', { type: 'content_block_delta', delta: { type: 'text_delta', text: 'Hel' } }],
      ['content_block_delta', { type: 'content_block_delta', delta: { type: 'text_delta', text: 'lo ✓' } }],
      ['message_delta', { type: 'message_delta', usage: { output_tokens: 3 } }],
      ['message_stop', { type: 'message_stop' }],
    ]),
  );
  t.after(() => s.close());
  const out = await collect(
    anthropic.streamChat({ label: 'Anthropic', baseUrl: s.url + '/v1/', apiKey: 'ak', model: 'm1', system: 'Be brief', messages: conversation }),
  );
  assert.deepEqual(out, [
    { type: 'text', text: 'Hel' },
    { type: 'text', text: 'lo ✓' },
    { type: 'usage', usage: { inputTokens: 11, outputTokens: 3 } },
  ]);
  const [req] = s.seen;
  assert.equal(req.url, '/v1/messages');
  assert.equal(req.headers['x-api-key'], 'ak');
  assert.equal(req.headers['anthropic-version'], '2023-06-01');
  assert.equal(req.body.model, 'm1');
  assert.equal(req.body.system, 'Be brief');
  assert.equal(req.body.stream, true);
  assert.ok(req.body.max_tokens > 0);
  assert.deepEqual(req.body.messages[0].content, [
    { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } },
    { type: 'text', text: 'Hi' },
  ]);
  assert.deepEqual(req.body.messages.slice(1), [
    { role: 'assistant', content: 'Hello' },
    { role: 'user', content: 'Again' },
  ]);
});

test('Gemini: request shape, streamed text and usage', async (t) => {
  const s = await serve((req, res) =>
    sse(res, [
      [null, { candidates: [{ content: { parts: [{ text: 'thinking', thought: true }, { text: 'Bon' }] } }] }],
      [null, { candidates: [{ content: { parts: [{ text: 'jour' }] } }], usageMetadata: { promptTokenCount: 5, candidatesTokenCount: 2 } }],
    ]),
  );
  t.after(() => s.close());
  const out = await collect(
    gemini.streamChat({ label: 'Google Gemini', baseUrl: s.url + '/v1beta', apiKey: 'gk', model: 'gem/1', system: 'Sys', messages: conversation }),
  );
  assert.deepEqual(out, [
    { type: 'text', text: 'Bon' },
    { type: 'text', text: 'jour' },
    { type: 'usage', usage: { inputTokens: 5, outputTokens: 2 } },
  ]);
  const [req] = s.seen;
  assert.equal(req.url, '/v1beta/models/gem%2F1:streamGenerateContent?alt=sse');
  assert.equal(req.headers['x-goog-api-key'], 'gk');
  assert.deepEqual(req.body.systemInstruction, { parts: [{ text: 'Sys' }] });
  assert.deepEqual(req.body.contents, [
    { role: 'user', parts: [{ inline_data: { mime_type: 'image/png', data: 'iVBORw0KGgo=' } }, { text: 'Hi' }] },
    { role: 'model', parts: [{ text: 'Hello' }] },
    { role: 'user', parts: [{ text: 'Again' }] },
  ]);
});

test('provider errors name the provider and the status', async (t) => {
  const cases = [
    {
      client: anthropic, label: 'Anthropic', status: 401,
      body: { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } },
      error: 'Anthropic answered HTTP 401: invalid x-api-key',
    },
    {
      client: gemini, label: 'Google Gemini', status: 400,
      body: [{ error: { code: 400, message: 'API key not valid.', status: 'INVALID_ARGUMENT' } }],
      error: 'Google Gemini answered HTTP 400: API key not valid.',
    },
    { client: openai, label: 'OpenAI', status: 429, text: 'Too many\n requests', error: 'OpenAI answered HTTP 429: Too many requests' },
    { client: openai, label: 'OpenAI', status: 502, text: '', error: 'OpenAI answered HTTP 502' },
  ];
  for (const c of cases) {
    const s = await serve((req, res) => {
      res.writeHead(c.status, { 'content-type': 'application/json' });
      res.end(c.text !== undefined ? c.text : JSON.stringify(c.body));
    });
    await assert.rejects(
      collect(c.client.streamChat({ label: c.label, baseUrl: s.url, apiKey: 'k', model: 'm', messages: [{ role: 'user', content: 'x' }] })),
      (err) => {
        assert.equal(err.message, c.error);
        assert.equal(err.status, c.status);
        return true;
      },
    );
    s.close();
  }
  // An error event inside a stream that began well.
  const s = await serve((req, res) =>
    sse(res, [
      ['content_block_delta', { type: 'content_block_delta', delta: { type: 'text_delta', text: 'a' } }],
      ['error', { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } }],
    ]),
  );
  t.after(() => s.close());
  await assert.rejects(
    collect(anthropic.streamChat({ label: 'Anthropic', baseUrl: s.url, apiKey: 'k', model: 'm', messages: [{ role: 'user', content: 'x' }] })),
    { message: 'Anthropic reported an error: Overloaded' },
  );
});

test('the event reader copes with any split of the bytes', async () => {
  const text = ': comment\r\nevent: a\r\ndata: {"x":1}\r\n\r\ndata: line one\ndata: line two\n\nevent: b\rdata: ü\r\rdata: last';
  const expected = [
    { event: 'a', data: '{"x":1}' },
    { event: 'message', data: 'line one\nline two' },
    { event: 'b', data: 'ü' },
    { event: 'message', data: 'last' },
  ];
  const bytes = Buffer.from(text);
  for (const size of [1, 2, 3, 7, bytes.length]) {
    async function* pieces() {
      for (let i = 0; i < bytes.length; i += size) yield bytes.subarray(i, i + size);
    }
    assert.deepEqual(await collect(parseEvents(pieces())), expected, `pieces of ${size}`);
  }
});

test('Anthropic: tools offered, tool calls streamed and results sent back', async (t) => {
  const s = await serve((req, res) =>
    sse(res, [
      ['message_start', { type: 'message_start', message: { usage: { input_tokens: 4 } } }],
      ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
      ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Checking.' } }],
      ['content_block_start', { type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'tu_1', name: 'schedule_list', input: {} } }],
      ['content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"a":' } }],
      ['content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '1}' } }],
      ['message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 9 } }],
      ['message_stop', { type: 'message_stop' }],
    ]),
  );
  t.after(() => s.close());
  const tools = [{ name: 'schedule_list', description: 'Lists jobs.', parameters: { type: 'object', properties: {} } }];
  const messages = [
    { role: 'user', content: 'What runs?' },
    { role: 'assistant', content: 'Looking.', toolCalls: [{ id: 'a', name: 'x', arguments: '{"n":1}' }, { id: 'b', name: 'y', arguments: 'not json' }] },
    { role: 'tool', toolCallId: 'a', name: 'x', content: '[]' },
    { role: 'tool', toolCallId: 'b', name: 'y', content: '{"error":"bad"}' },
  ];
  const out = await collect(anthropic.streamChat({ label: 'Anthropic', baseUrl: s.url, apiKey: 'k', model: 'm', messages, tools }));
  assert.deepEqual(out, [
    { type: 'text', text: 'Checking.' },
    { type: 'usage', usage: { inputTokens: 4, outputTokens: 9 } },
    { type: 'tool_calls', calls: [{ id: 'tu_1', name: 'schedule_list', arguments: '{"a":1}' }] },
  ]);
  const [req] = s.seen;
  assert.deepEqual(req.body.tools, [{ name: 'schedule_list', description: 'Lists jobs.', input_schema: { type: 'object', properties: {} } }]);
  assert.deepEqual(req.body.messages.slice(1), [
    {
      role: 'assistant',
      content: [
        { type: 'text', text: 'Looking.' },
        { type: 'tool_use', id: 'a', name: 'x', input: { n: 1 } },
        { type: 'tool_use', id: 'b', name: 'y', input: {} },
      ],
    },
    {
      role: 'user',
      content: [
        { type: 'tool_result', tool_use_id: 'a', content: '[]' },
        { type: 'tool_result', tool_use_id: 'b', content: '{"error":"bad"}' },
      ],
    },
  ]);
  // Without tools the request has none.
  await collect(anthropic.streamChat({ label: 'Anthropic', baseUrl: s.url, apiKey: 'k', model: 'm', messages: [messages[0]] }));
  assert.equal(s.seen[1].body.tools, undefined);
});

test('Gemini: tools as function declarations in its schema subset, calls read and answered', async (t) => {
  const s = await serve((req, res) =>
    sse(res, [
      ['', { candidates: [{ content: { parts: [{ text: 'Looking.' }] } }] }],
      ['', { candidates: [{ content: { parts: [{ functionCall: { name: 'find', args: { q: 'milk' } }, thoughtSignature: 'sig1' }] } }] }],
    ]),
  );
  t.after(() => s.close());
  const tools = [
    { name: 'find', description: 'Finds.', parameters: { type: 'object', properties: { q: { type: ['string', 'null'], pattern: 'x' } }, required: ['q', 'gone'], additionalProperties: false } },
    { name: 'all', description: 'Lists.', parameters: { type: 'object', properties: {} } },
  ];
  const messages = [
    { role: 'user', content: 'Find milk' },
    { role: 'assistant', content: '', toolCalls: [{ id: 'call_0', name: 'find', arguments: '{"q":"tea"}', signature: 'sig0' }] },
    { role: 'tool', toolCallId: 'call_0', name: 'find', content: '[]' },
    { role: 'user', content: 'And milk?' },
  ];
  const out = await collect(gemini.streamChat({ label: 'Google Gemini', baseUrl: s.url, apiKey: 'gk', model: 'm', messages, tools }));
  assert.deepEqual(out, [
    { type: 'text', text: 'Looking.' },
    { type: 'tool_calls', calls: [{ id: 'call_0', name: 'find', arguments: '{"q":"milk"}', signature: 'sig1' }] },
  ]);
  const { body } = s.seen[0];
  assert.deepEqual(body.tools, [
    {
      functionDeclarations: [
        { name: 'find', description: 'Finds.', parameters: { type: 'object', properties: { q: { type: 'string' } }, required: ['q'] } },
        { name: 'all', description: 'Lists.' },
      ],
    },
  ]);
  assert.deepEqual(body.contents, [
    { role: 'user', parts: [{ text: 'Find milk' }] },
    { role: 'model', parts: [{ functionCall: { name: 'find', args: { q: 'tea' } }, thoughtSignature: 'sig0' }] },
    { role: 'user', parts: [{ functionResponse: { name: 'find', response: { result: [] } } }, { text: 'And milk?' }] },
  ]);
});

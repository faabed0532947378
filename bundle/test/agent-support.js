'use strict';
// The fake model server and streamed runs of the real bundle, for the agent tests.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { INDEX, makeSandbox, runOnce } = require('./helpers');
const store = require('../lib/store');
const chat = require('../lib/chat-store');

const FAKE_SERVER = path.join(__dirname, '..', '..', 'tests', 'tools', 'fake_llm_server.js');

async function startFakeServer(args = []) {
  const child = spawn(process.execPath, [FAKE_SERVER, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`fake server exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const admin = async (method, route, body) => {
    const res = await fetch(base + route, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    return res.json();
  };
  return {
    port,
    baseUrl: `${base}/v1`,
    requests: () => admin('GET', '/admin/requests'),
    next: (answer) => admin('POST', '/admin/next', answer),
    reset: () => admin('POST', '/admin/reset'),
    stop() {
      child.kill('SIGTERM');
    },
  };
}

function writeConfig(box, config) {
  const dir = path.join(box.home, '.dravik');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config));
}

// A sandbox whose settings send the agent to the fake server, with one
// project and topic.
function agentSandbox(server, { config = { llmProvider: 'ollama', llmModel: 'fake-model' }, env = {} } = {}) {
  const box = makeSandbox();
  for (const k of Object.keys(box.env)) if (/_API_KEY$|^QV_/.test(k)) delete box.env[k];
  Object.assign(box.env, { QV_OLLAMA_BASE_URL: server.baseUrl, QV_LLM_IDLE_TIMEOUT_MS: '5000' }, env);
  writeConfig(box, config);
  const data = (args) => {
    const run = runOnce(box, args);
    if (!run.envelope || run.envelope.success !== true) throw new Error(`${args[0]}: ${run.stdout}${run.stderr}`);
    return run.envelope.data;
  };
  box.data = data;
  // Made in this process: quicker than two more runs of the bundle.
  const db = store.open(box.dbFile);
  try {
    box.projectId = chat.createProject(db, 'Demo').id;
    box.topicId = chat.createTopic(db, box.projectId, 'General').id;
  } finally {
    db.close();
  }
  return box;
}

// The header the core hands a streamed run on its input: ten digits of the
// length, a newline, the JSON. `value` may be a text, sent as it is.
function handedHeader(value) {
  const body = Buffer.from(typeof value === 'string' ? value : JSON.stringify(value), 'utf8');
  return Buffer.concat([Buffer.from(`${String(body.length).padStart(10, '0')}\n`), body]);
}

// A streamed run as the core starts it: the parsed output lines, the raw
// lines and the exit code. onLine(parsed, run) may write to run.stdin;
// `handed` ({set, unset}) is handed on the input, as the core does.
function streamRun(box, args, { onLine, handed } = {}) {
  const child = spawn(process.execPath, [INDEX, 'send-agent-message-stream', ...args], {
    env: handed ? { ...box.env, QV_STDIN_ENV: '1' } : box.env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const run = { lines: [], raw: [], stderr: '', stdin: child.stdin };
  child.stdin.on('error', () => {});
  if (handed) child.stdin.write(handedHeader(handed));
  child.stderr.setEncoding('utf8').on('data', (d) => (run.stderr += d));
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    run.raw.push(l);
    let v;
    try {
      v = JSON.parse(l);
    } catch {
      v = undefined;
    }
    run.lines.push(v);
    if (onLine) onLine(v, run);
  });
  return new Promise((resolve) => {
    child.on('close', (code) => {
      run.code = code;
      run.final = run.lines[run.lines.length - 1];
      run.tokens = run.lines.filter((l) => l && l.type === 'token').map((l) => l.content);
      resolve(run);
    });
  });
}

// Each family: the settings and environment that send the agent to the fake,
// and how to read the offered tool names and the whole request text.
const FAMILIES = [
  {
    family: 'OpenAI-compatible',
    config: { llmProvider: 'ollama', llmModel: 'fake-model' },
    env: () => ({}),
    toolNames: (r) => (r.tools || []).map((t) => t.function.name),
  },
  {
    family: 'Anthropic',
    config: { llmProvider: 'anthropic', llmModel: 'fake-model' },
    env: (s) => ({ QV_ANTHROPIC_BASE_URL: s.baseUrl, ANTHROPIC_API_KEY: 'ak-test' }),
    toolNames: (r) => (r.tools || []).map((t) => t.name),
  },
  {
    family: 'Gemini',
    config: { llmProvider: 'google', llmModel: 'fake-model' },
    env: (s) => ({ QV_GOOGLE_BASE_URL: `${s.baseUrl.replace(/\/v1$/, '')}/v1beta`, GOOGLE_API_KEY: 'gk-test' }),
    toolNames: (r) => (r.tools ? r.tools[0].functionDeclarations.map((t) => t.name) : []),
  },
];

// A sandbox whose settings send the agent to the fake in family `f`'s format.
function familySandbox(server, f, config = {}) {
  return agentSandbox(server, { config: { ...f.config, ...config }, env: f.env(server) });
}

function history(box) {
  return box.data(['get-history', box.projectId, box.topicId]).messages;
}

module.exports = { startFakeServer, writeConfig, agentSandbox, streamRun, history, handedHeader, FAMILIES, familySandbox };

'use strict';
// Runs the real bundle as the core does: one-shot processes and rpc-server
// workers, each test with its own HOME and runtime folder.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const INDEX = path.join(__dirname, '..', 'index.js');

// A fresh HOME and XDG_RUNTIME_DIR; the staging folder is made the way the core makes it.
function makeSandbox() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bundle-test-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  const staging = path.join(runtime, 'quorvel', 'staging');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.mkdirSync(staging, { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime };
  delete env.DRAVIK_BACKEND_TRACE;
  return {
    root,
    home,
    staging,
    env,
    dbFile: path.join(home, '.dravik', 'backend.sqlite3'),
    cleanup() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

function runOnce(sandbox, args) {
  const child = spawnSync(process.execPath, [INDEX, ...args], { env: sandbox.env, encoding: 'utf8' });
  return { status: child.status, stdout: child.stdout, stderr: child.stderr, envelope: parseWhole(child.stdout) };
}

function runOnceAsync(sandbox, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [INDEX, ...args], { env: sandbox.env });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr, envelope: parseWhole(stdout) }));
  });
}

// Standard output must be exactly one JSON document; anything else fails here.
function parseWhole(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A worker as a lane keeps it: requests in, reply lines out.
class Worker {
  constructor(sandbox) {
    this.child = spawn(process.execPath, [INDEX, 'rpc-server'], { env: sandbox.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.child.stderr.setEncoding('utf8').on('data', (d) => (this.stderr += d));
    const replies = readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity });
    replies.on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
    this.outputClosed = new Promise((resolve) => replies.on('close', resolve));
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }

  sendRaw(text) {
    this.child.stdin.write(text);
  }

  send(id, args) {
    this.sendRaw(JSON.stringify({ args, id }) + '\n');
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  async call(id, args) {
    this.send(id, args);
    return JSON.parse(await this.nextLine());
  }

  // Closes standard input and collects whatever else was written.
  async finish() {
    this.child.stdin.end();
    const [code] = await Promise.all([this.exited, this.outputClosed]);
    return { code, rest: this.lines.splice(0) };
  }
}

// Operations run in this process against a fresh store, closed and removed
// when the test ends, with `env` set meanwhile (undefined unsets). `reopen`
// closes the store and opens it again, as a new process would. With
// `bareFailures` a failure must carry nothing but `success` and `error`;
// `onReply(args, reply)` sees every reply (to record or inspect it).
function withStore(t, env = {}, { bareFailures = true, onReply } = {}) {
  const assert = require('node:assert/strict');
  const { runOperation } = require('../lib/dispatch');
  const { createContext } = require('../lib/context');
  const box = makeSandbox();
  const vars = { HOME: box.home, XDG_RUNTIME_DIR: box.env.XDG_RUNTIME_DIR, ...env };
  const saved = {};
  for (const [k, v] of Object.entries(vars)) {
    saved[k] = process.env[k];
    if (v === undefined) delete process.env[k];
    else process.env[k] = v;
  }
  let ctx = createContext();
  t.after(() => {
    ctx.close();
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
    box.cleanup();
  });
  const call = async (...args) => {
    const reply = await runOperation(args, ctx);
    if (onReply) onReply(args, reply);
    return reply;
  };
  const data = async (...args) => {
    const reply = await call(...args);
    assert.equal(reply.success, true, `${args[0]}: ${JSON.stringify(reply)}`);
    return reply.data;
  };
  const failure = async (...args) => {
    const reply = await call(...args);
    assert.equal(reply.success, false, `${args[0]} should fail: ${JSON.stringify(reply)}`);
    if (bareFailures) assert.deepEqual(Object.keys(reply).sort(), ['error', 'success'], 'a failure carries no data');
    return reply.error;
  };
  const reopen = () => {
    ctx.close();
    ctx = createContext();
  };
  return {
    get ctx() {
      return ctx;
    },
    box, call, data, failure, reopen, json: JSON.stringify,
  };
}

// A credential server as the core runs it, answering skill credentials from
// `values`: "KEY" for every business, "business:KEY" for one business. Like
// the core's, it refuses a name it would never hand out, and one that was
// never saved unless it is a speech or social key. Its port and token go
// into the environment given to withStore.
const SOCIAL_PREFIXES = ['TWITTER_', 'DISCORD_', 'LINKEDIN_', 'TELEGRAM_', 'FACEBOOK_', 'INSTAGRAM_', 'YOUTUBE_', 'TIKTOK_', 'SPACES_', 'GA4_'];
const SPEECH_KEYS = ['ELEVENLABS_API_KEY', 'AZURE_SPEECH_KEY', 'AZURE_SPEECH_REGION'];

function servesCredential(key, values) {
  if (!/^[A-Z0-9_]{1,128}$/.test(key || '')) return false;
  if (SPEECH_KEYS.includes(key) || SOCIAL_PREFIXES.some((p) => key.startsWith(p))) return true;
  return Object.keys(values).some((k) => k === key || k.endsWith(`:${key}`));
}

async function startCredentialServer(t, values) {
  const http = require('node:http');
  const asked = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    res.setHeader('content-type', 'application/json');
    if (req.headers['x-dravik-credential-token'] !== 'cred-token') return res.writeHead(403).end('{"error":"forbidden"}');
    if (url.pathname !== '/skill-cred') return res.writeHead(404).end('{"error":"not found"}');
    const key = url.searchParams.get('key');
    const business = url.searchParams.get('businessId');
    asked.push({ key, business });
    if (!servesCredential(key, values)) return res.writeHead(403).end('{"error":"unsupported key"}');
    const value = values[`${business}:${key}`] ?? values[key] ?? '';
    return res.end(JSON.stringify({ key, value }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { asked, env: { QV_CREDENTIAL_IPC_PORT: String(server.address().port), QV_CREDENTIAL_IPC_TOKEN: 'cred-token' } };
}

// A fake of tests/tools started as a child; its first output line is its port.
async function startToolFake(t, file, args = []) {
  const child = spawn(process.execPath, [path.join(__dirname, '..', '..', 'tests', 'tools', file), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => child.kill('SIGTERM'));
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`${file} exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    requests: async () => (await fetch(`${base}/admin/requests`)).json(),
    reset: async () => (await fetch(`${base}/admin/reset`, { method: 'POST' })).json(),
  };
}

module.exports = { INDEX, makeSandbox, runOnce, runOnceAsync, Worker, withStore, startCredentialServer, startToolFake };

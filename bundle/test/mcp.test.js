'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { makeSandbox, runOnceAsync } = require('./helpers');

const SERVERS = path.join(__dirname, 'mcp-servers.js');
const MODULES = path.join(__dirname, '..', 'node_modules', '@modelcontextprotocol');
const EVERYTHING = path.join(MODULES, 'server-everything', 'dist', 'index.js');
const FILESYSTEM = path.join(MODULES, 'server-filesystem', 'dist', 'index.js');

function writeServers(box, servers) {
  const dir = path.join(box.home, '.dravik');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ mcpServers: servers }));
}

async function run(box, args) {
  const r = await runOnceAsync(box, args);
  assert.ok(r.envelope, `one JSON document expected, got ${r.stdout} ${r.stderr}`);
  assert.equal(r.envelope.success, true, r.envelope.error);
  return r.envelope.data;
}

async function startHttpServer() {
  const child = spawn(process.execPath, [SERVERS, 'http'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`http server exited with ${code}`)));
  });
  return { url: `http://127.0.0.1:${port}/mcp`, stop: () => child.kill('SIGTERM') };
}

// A killed process nobody has reaped yet (its parent gone, no reaper in a
// container) stays a zombie: ended, though signal 0 still finds it.
function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = require('node:fs').readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

test('a reload lists the tools of stdio and HTTP servers and keeps them for the status', async (t) => {
  const box = makeSandbox();
  const web = await startHttpServer();
  t.after(() => {
    web.stop();
    box.cleanup();
  });
  const shared = path.join(box.root, 'shared');
  fs.mkdirSync(shared);
  writeServers(box, [
    { id: 'everything', name: 'Everything', command: process.execPath, args: [EVERYTHING, 'stdio'] },
    { id: 'files', name: 'Files', command: process.execPath, args: [FILESYSTEM, shared] },
    { id: 'web', name: 'Web', url: web.url },
    { id: 'off', name: 'Off', command: 'never-run', enabled: false },
    { name: 'Nothing' },
  ]);

  const before = await run(box, ['mcp-status']);
  assert.equal(before.reloadedAt, null);
  assert.deepEqual(before.servers.map((s) => s.state), ['not-loaded', 'not-loaded', 'not-loaded', 'disabled', 'not-loaded']);

  const reloaded = await run(box, ['mcp-reload']);
  const byId = Object.fromEntries(reloaded.servers.map((s) => [s.id, s]));
  assert.equal(byId.everything.state, 'connected', byId.everything.error);
  assert.ok(byId.everything.tools.some((tool) => tool.name === 'echo'));
  assert.equal(byId.files.state, 'connected', byId.files.error);
  assert.ok(byId.files.tools.some((tool) => tool.name === 'read_text_file' || tool.name === 'read_file'));
  assert.deepEqual(byId.web.tools, [{ name: 'http_echo', description: 'The http_echo tool' }]);
  assert.equal(byId.web.transport, 'http');
  assert.equal(byId.off.state, 'disabled');
  assert.equal(byId.Nothing.state, 'failed');
  assert.equal(byId.Nothing.error, 'MCP server "Nothing" has neither a command nor a url');

  // The status answers from the store for the servers listed now.
  writeServers(box, [{ id: 'web', name: 'Web', url: web.url }, { id: 'new', command: 'x' }]);
  const after = await run(box, ['mcp-status']);
  assert.equal(after.reloadedAt, reloaded.reloadedAt);
  assert.deepEqual(after.servers.map((s) => [s.id, s.state]), [['web', 'connected'], ['new', 'not-loaded']]);
  assert.deepEqual(after.servers[0].tools, byId.web.tools);
});

test('each failing server gives its sentence in time, and its process tree is ended', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  box.env.QV_MCP_START_LIMIT_MS = '5000';
  const pidFile = path.join(box.root, 'grandchild.pid');
  writeServers(box, [
    { id: 'missing', command: 'qv-no-such-mcp-command' },
    { id: 'quits', command: process.execPath, args: ['-e', 'console.error("bad settings file"); process.exit(3)'] },
    { id: 'throws', command: process.execPath, args: ['-e', 'throw new TypeError("the settings file is not JSON")'] },
    { id: 'nofile', command: process.execPath, args: [path.join(box.root, 'no-such-server.js')] },
    { id: 'silent', command: process.execPath, args: [SERVERS, 'hang', pidFile] },
    { id: 'gone', url: 'http://127.0.0.1:9/mcp' },
  ]);
  const started = Date.now();
  const reloaded = await run(box, ['mcp-reload']);
  const errors = Object.fromEntries(reloaded.servers.map((s) => [s.id, [s.state, s.error]]));
  assert.deepEqual(errors.missing, ['failed', 'MCP server "missing" could not be started: the command "qv-no-such-mcp-command" was not found']);
  assert.deepEqual(errors.quits, ['failed', 'MCP server "quits" exited before it answered: bad settings file']);
  // A Node server that crashes is named by its error, not by the version line Node ends with.
  assert.deepEqual(errors.throws, ['failed', 'MCP server "throws" exited before it answered: TypeError: the settings file is not JSON']);
  assert.deepEqual(errors.nofile, ['failed', `MCP server "nofile" exited before it answered: Error: Cannot find module '${path.join(box.root, 'no-such-server.js')}'`]);
  assert.deepEqual(errors.silent, ['failed', 'MCP server "silent" did not answer within 5 s']);
  assert.equal(errors.gone[0], 'failed');
  assert.match(errors.gone[1], /^MCP server "gone" at http:\/\/127\.0\.0\.1:9\/mcp could not be reached: /);
  assert.ok(Date.now() - started < 15000, 'the limits hold');
  const grandchild = Number(fs.readFileSync(pidFile, 'utf8'));
  for (let i = 0; i < 50 && alive(grandchild); i += 1) await new Promise((r) => setTimeout(r, 20));
  assert.equal(alive(grandchild), false, 'the server\'s own child is ended too');
});

test('a server without tools is connected with none, and a refusal reads as the server\'s words', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  writeServers(box, [
    { id: 'prompts', command: process.execPath, args: [SERVERS, 'prompts'] },
    { id: 'refuses', command: process.execPath, args: [SERVERS, 'refuses'] },
  ]);
  const reloaded = await run(box, ['mcp-reload']);
  const seen = Object.fromEntries(reloaded.servers.map((s) => [s.id, [s.state, s.tools, s.error]]));
  assert.deepEqual(seen.prompts, ['connected', [], null]);
  assert.deepEqual(seen.refuses, ['failed', [], 'MCP server "refuses" refused the list of its tools: Method not found']);
});

test('a server gets the default variables and its entry\'s env, never ours', async (t) => {
  const box = makeSandbox();
  t.after(() => box.cleanup());
  Object.assign(box.env, { QV_CREDENTIAL_IPC_TOKEN: 'secret-token', QV_BRIDGE_ADMIN_TOKEN: '123', OPENAI_API_KEY: 'sk-x', WEATHER_API_KEY: 'w' });
  const envFile = path.join(box.root, 'env.json');
  writeServers(box, [{ id: 'env', command: process.execPath, args: [SERVERS, 'env', envFile], env: { SERVER_MODE: 'test', QV_SNEAK: 'x' } }]);
  const reloaded = await run(box, ['mcp-reload']);
  assert.equal(reloaded.servers[0].state, 'connected', reloaded.servers[0].error);
  assert.deepEqual(reloaded.servers[0].tools, [{ name: 'env_tool', description: 'The env_tool tool' }]);
  const env = JSON.parse(fs.readFileSync(envFile, 'utf8'));
  assert.equal(env.SERVER_MODE, 'test');
  assert.equal(env.HOME, box.home);
  assert.ok(env.PATH);
  assert.deepEqual(Object.keys(env).filter((k) => k.startsWith('QV_')), []);
  assert.equal(env.OPENAI_API_KEY, undefined);
  assert.equal(env.WEATHER_API_KEY, undefined);
});

test('the telling line of a server\'s standard error', () => {
  const { tellingLine } = require('../lib/mcp-probe');
  const crash = ['[eval]:1', 'throw new Error("x")', '^', '', 'Error: the port is taken', '    at [eval]:1:7', '    at node:vm:1:1 {', "  code: 'EADDRINUSE',", '}', '', 'Node.js v20.20.2', ''].join('\n');
  const cases = [
    [crash, 'Error: the port is taken'],
    ['Listening on stdio\nbad settings file\n', 'bad settings file'],
    ['warming up\nNode.js v20.20.2\n', 'warming up'],
    ['Node.js v20.20.2\n', ''],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(tellingLine(text), want, JSON.stringify(text));
});

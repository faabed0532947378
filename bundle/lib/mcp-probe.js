'use strict';
// One look at an MCP server: connect, list its tools, disconnect. A stdio
// server is started with the SDK's default variables (PATH, HOME, ...) and
// its entry's `env` only, never our own environment, which holds the core's
// tokens and the skill credentials; after the look its whole process tree is
// ended. Every look ends within its start limit.
const { killTree } = require('./process-tree');

const START_LIMIT_MS = 20000;
const STDERR_KEEP = 2000;

class ProbeTimeout extends Error {}

function startLimitMs(env = process.env) {
  const ms = Number.parseInt(env.QV_MCP_START_LIMIT_MS || '', 10);
  return Number.isInteger(ms) && ms > 0 ? ms : START_LIMIT_MS;
}

// Variables an entry may give its server: names of ours stay out.
function entryEnv(env) {
  const out = {};
  for (const [k, v] of Object.entries(env || {})) if (!k.startsWith('QV_')) out[k] = v;
  return out;
}

async function listAllTools(client) {
  // A server that offers no tools (only prompts or resources, say) is not
  // asked for them: it would answer that it knows no such request.
  const offered = client.getServerCapabilities();
  if (offered && !offered.tools) return [];
  const tools = [];
  let cursor;
  for (let page = 0; page < 50; page += 1) {
    const res = await client.listTools(cursor ? { cursor } : undefined);
    for (const t of res.tools || []) tools.push(t);
    cursor = res.nextCursor;
    if (!cursor) break;
  }
  return tools;
}

// The line of a server's standard error that says what went wrong. A Node
// server that dies prints its error, a stack, the error's fields and a last
// line with the Node version: the error line is the one to show.
const NOISE = [/^at\s/, /^Node\.js v\d/, /^\^+$/, /^[{}[\]]$/, /^\w+: .*,$/, /^(node:internal|file:\/\/|\/).*:\d+$/];
function tellingLine(text) {
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  for (let i = lines.length - 1; i >= 0; i -= 1) {
    if (/^([A-Za-z_$][\w$]*)?(Error|Exception)\b.*:/.test(lines[i])) return lines[i].replace(/\s*\{$/, '');
  }
  const said = lines.filter((l) => !NOISE.some((re) => re.test(l)));
  return said.length ? said[said.length - 1] : '';
}

// The SDK's own codes for a closed connection and a request that timed
// out: those are not answers of the server.
const LOCAL_CODES = new Set([-32000, -32001]);

// What a server said when it refused a request: the SDK writes it as
// "MCP error -32601: Method not found", and a person reads only the words.
function refusal(err) {
  if (!err || err.name !== 'McpError' || LOCAL_CODES.has(err.code)) return null;
  const m = /^MCP error -?\d+: ([\s\S]*)$/.exec(err.message || '');
  return m ? m[1].trim() || 'no reason given' : null;
}

// `asked` names the request that failed, for a server that refused it.
function failureSentence(server, err, stderrTail, limitMs, asked = 'the start of a session') {
  const who = `MCP server "${server.name}"`;
  if (err instanceof ProbeTimeout) return `${who} did not answer within ${Math.round(limitMs / 1000)} s`;
  const words = refusal(err);
  if (words !== null) return `${who} refused ${asked}: ${words}`;
  if (server.transport === 'stdio') {
    if (err && err.code === 'ENOENT') return `${who} could not be started: the command "${server.command}" was not found`;
    if (err && (err.code === 'EACCES' || err.code === 'EPERM')) return `${who} could not be started: the command "${server.command}" may not be run`;
    const said = tellingLine(stderrTail);
    if (err && /Connection closed/i.test(err.message || '')) {
      return `${who} exited before it answered${said ? `: ${said}` : ''}`;
    }
    return `${who} failed: ${(err && err.message) || err}${said ? ` (${said})` : ''}`;
  }
  return `${who} at ${server.url} could not be reached: ${(err && err.message) || err}`;
}

// Why the list of a connected server's tools could not be had.
function toolsFailure(server, err, limitMs = startLimitMs()) {
  return failureSentence(server, err, '', limitMs, 'the list of its tools');
}

// A client connected to a server of the settings' list, within `limitMs`:
// {client, transport, close()}; close() also ends a stdio server's process
// tree. A failure is thrown as the sentence naming the server.
async function connect(server, limitMs = startLimitMs()) {
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const client = new Client({ name: 'quorvel', version: '0.1.0' });
  let transport;
  let stderrTail = '';
  if (server.transport === 'http') {
    const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
    transport = new StreamableHTTPClientTransport(new URL(server.url));
  } else {
    const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
    transport = new StdioClientTransport({
      command: server.command,
      args: server.args,
      env: entryEnv(server.env),
      stderr: 'pipe',
    });
    transport.stderr.on('data', (d) => {
      stderrTail = (stderrTail + d.toString('utf8')).slice(-STDERR_KEEP);
    });
  }
  const close = async () => {
    if (transport.pid) killTree(transport.pid);
    await transport.close().catch(() => {});
  };
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new ProbeTimeout()), limitMs);
  });
  const work = client.connect(transport);
  work.catch(() => {});
  try {
    await Promise.race([work, limit]);
    return { client, transport, close };
  } catch (err) {
    await close();
    throw new Error(failureSentence(server, err, stderrTail, limitMs));
  } finally {
    clearTimeout(timer);
  }
}

// {state: "connected", tools} or {state: "failed", error}.
async function probe(server, limitMs = startLimitMs()) {
  let conn;
  try {
    conn = await connect(server, limitMs);
  } catch (err) {
    return { state: 'failed', tools: [], error: err.message };
  }
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new ProbeTimeout()), limitMs);
  });
  const work = listAllTools(conn.client);
  work.catch(() => {});
  try {
    const tools = (await Promise.race([work, limit])).map((t) => ({ name: t.name, description: t.description || '' }));
    return { state: 'connected', tools, error: null };
  } catch (err) {
    return { state: 'failed', tools: [], error: toolsFailure(server, err, limitMs) };
  } finally {
    clearTimeout(timer);
    await conn.close();
  }
}

module.exports = { probe, connect, listAllTools, toolsFailure, entryEnv, startLimitMs, tellingLine, START_LIMIT_MS };

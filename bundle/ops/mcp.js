'use strict';
// MCP servers of the settings' `mcpServers`: a reload looks at each enabled
// entry once (a stdio `command` with `args` and `env`, or a `url`) and keeps
// its state, tools and failure sentence in the store; the status reports the
// last reload for the servers listed now. One-shot runs keep no connection.
const { register } = require('../lib/registry');
const { readSettings } = require('../lib/settings-file');
const { isObject } = require('../lib/args');
const { probe } = require('../lib/mcp-probe');

function describe(entry, index) {
  if (!isObject(entry)) {
    return { key: `#${index}`, name: `#${index}`, transport: 'unknown', enabled: true, invalid: `entry ${index} is not an object` };
  }
  const text = (v) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
  const key = text(entry.id) || text(entry.name) || text(entry.url) || text(entry.command) || `#${index}`;
  const server = { key, name: text(entry.name) || key, enabled: entry.enabled !== false };
  const bad = (why) => ({ ...server, transport: 'unknown', invalid: `MCP server "${server.name}" ${why}` });
  if (text(entry.url)) {
    let url;
    try {
      url = new URL(entry.url);
    } catch {
      return bad('has a url that is not a web address');
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return bad('has a url that is not http or https');
    return { ...server, transport: 'http', url: url.href };
  }
  if (!text(entry.command)) return bad('has neither a command nor a url');
  const args = entry.args === undefined || entry.args === null ? [] : entry.args;
  if (!Array.isArray(args) || !args.every((a) => typeof a === 'string')) return bad('has args that are not a list of texts');
  const env = entry.env === undefined || entry.env === null ? {} : entry.env;
  if (!isObject(env) || !Object.values(env).every((v) => typeof v === 'string')) return bad('has env that is not an object of texts');
  return { ...server, transport: 'stdio', command: entry.command, args, env };
}

function listedServers() {
  const list = readSettings().mcpServers;
  return Array.isArray(list) ? list.map(describe) : [];
}

function report(server, row) {
  return {
    id: server.key,
    name: server.name,
    transport: server.transport,
    enabled: server.enabled,
    state: row.state,
    tools: row.tools,
    error: row.error,
    checkedAt: row.checkedAt,
  };
}

async function reload(_args, ctx) {
  const db = ctx.db();
  const servers = listedServers();
  const now = Date.now();
  const results = await Promise.all(
    servers.map(async (s) => {
      if (s.invalid) return { state: 'failed', tools: [], error: s.invalid };
      if (!s.enabled) return { state: 'disabled', tools: [], error: null };
      return probe(s);
    }),
  );
  const rows = results.map((r) => ({ ...r, checkedAt: Date.now() }));
  const put = db.prepare(
    `INSERT OR REPLACE INTO mcp_server_state (server_key, name, transport, state, tools, error, checked_at)
     VALUES (?, ?, ?, ?, ?, ?, ?)`,
  );
  db.transaction(() => {
    db.prepare('DELETE FROM mcp_server_state').run();
    servers.forEach((s, i) =>
      put.run(s.key, s.name, s.transport, rows[i].state, JSON.stringify(rows[i].tools), rows[i].error, rows[i].checkedAt));
    db.prepare('INSERT OR REPLACE INTO mcp_reloads (id, reloaded_at) VALUES (1, ?)').run(now);
  })();
  return { reloadedAt: now, servers: servers.map((s, i) => report(s, rows[i])) };
}

function status(_args, ctx) {
  const db = ctx.db();
  const last = db.prepare('SELECT reloaded_at FROM mcp_reloads WHERE id = 1').get();
  const find = db.prepare('SELECT state, tools, error, checked_at FROM mcp_server_state WHERE server_key = ?');
  const servers = listedServers().map((s) => {
    const row = find.get(s.key);
    if (!row) return report(s, { state: s.enabled ? 'not-loaded' : 'disabled', tools: [], error: null, checkedAt: null });
    return report(s, { state: row.state, tools: JSON.parse(row.tools), error: row.error, checkedAt: row.checked_at });
  });
  return { reloadedAt: last ? last.reloaded_at : null, servers };
}

register('mcp-reload', reload);
register('mcp-status', status);

module.exports = { describe, listedServers };

'use strict';
// The tools of the MCP servers in the settings' `mcpServers`, for one agent
// run: each enabled server is connected when the run starts (a stdio server
// as our child, ended with the run; an HTTP server at its address) and its
// tools offered as mcp__SERVER__TOOL. A tool the server does not mark
// read-only waits for the person's approval like every change.
const { connect, listAllTools, toolsFailure } = require('./mcp-probe');

function safe(text) {
  return String(text).replace(/[^A-Za-z0-9_-]/g, '_');
}

function servers() {
  // ops/mcp reads and checks the list as the status and reload see it.
  const { listedServers } = require('../ops/mcp');
  return listedServers().filter((s) => s.enabled && !s.invalid);
}

// The result as the model reads it: structured content when there is
// some, else the texts; a tool's own failure is thrown.
function resultOf(res) {
  const texts = (res.content || []).map((c) => (c.type === 'text' ? c.text : `[${c.type}]`));
  if (res.isError) throw new Error(texts.join('\n') || 'The MCP tool failed');
  if (res.structuredContent !== undefined) return res.structuredContent;
  return texts.join('\n');
}

function readOnly(tool) {
  return Boolean(tool.annotations && tool.annotations.readOnlyHint === true);
}

// Connects every server at once; one that fails is left out with a note.
// allowed(tool) filters by the agent's allowedTools; hold(tool, args)
// answers the confirmation request of a change.
async function connectAll({ allowed, hold, notes }) {
  const list = servers();
  const conns = [];
  const tools = [];
  await Promise.all(
    list.map(async (server) => {
      let conn;
      try {
        conn = await connect(server);
        conns.push(conn);
        const listed = await listAllTools(conn.client).catch((err) => {
          throw new Error(toolsFailure(server, err));
        });
        for (const t of listed) {
          const name = `mcp__${safe(server.key)}__${safe(t.name)}`;
          const entry = { name, group: `mcp__${safe(server.key)}`, change: !readOnly(t) };
          if (!allowed(entry)) continue;
          const description = `${t.description || t.name} (MCP server ${server.name})`;
          const call = async (args) => resultOf(await conn.client.callTool({ name: t.name, arguments: args }));
          tools.push({
            name,
            description,
            parameters: t.inputSchema || { type: 'object', properties: {} },
            group: entry.group,
            change: entry.change,
            // What an MCP server answers comes from outside this program.
            read: () => `the result of ${t.name} from the MCP server ${server.name}`,
            run: call,
            confirm: entry.change
              ? (args, seen) =>
                  hold(
                    {
                      name,
                      reason: `${description}: this tool may change things outside this program, so it waits for your approval.`,
                      summary: `Run ${t.name} of the MCP server ${server.name}`,
                    },
                    args,
                    seen,
                  )
              : undefined,
          });
        }
      } catch (err) {
        notes.push(err.message && err.message.startsWith('MCP server') ? err.message : `MCP server "${server.name}" failed: ${err.message}`);
      }
    }),
  );
  tools.sort((a, b) => a.name.localeCompare(b.name));
  return { tools, close: () => Promise.all(conns.map((c) => c.close())) };
}

// One call of mcp__SERVER__TOOL, connecting to that server for it alone.
async function callOnce(name, args) {
  const server = servers().find((s) => name.startsWith(`mcp__${safe(s.key)}__`));
  if (!server) throw new Error(`No enabled MCP server offers the tool ${name}`);
  const conn = await connect(server);
  try {
    const listed = await listAllTools(conn.client);
    const tool = listed.find((t) => `mcp__${safe(server.key)}__${safe(t.name)}` === name);
    if (!tool) throw new Error(`MCP server "${server.name}" has no tool for ${name}`);
    return resultOf(await conn.client.callTool({ name: tool.name, arguments: args }));
  } finally {
    await conn.close();
  }
}

module.exports = { connectAll, callOnce };

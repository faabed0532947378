'use strict';
// MCP servers of our own for the reload tests, made with the SDK.
//
//   node mcp-servers.js http          streamable HTTP on 127.0.0.1, prints its port
//   node mcp-servers.js env FILE      stdio; writes its environment to FILE first
//   node mcp-servers.js hang PIDFILE  starts a grandchild, writes its pid, never answers
//   node mcp-servers.js prompts       stdio; offers prompts only, no tools
//   node mcp-servers.js refuses       stdio; says it has tools, then refuses to list them
const fs = require('node:fs');
const http = require('node:http');
const { spawn } = require('node:child_process');

function makeServer(toolName) {
  const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
  const { ListToolsRequestSchema } = require('@modelcontextprotocol/sdk/types.js');
  const server = new Server({ name: 'qv-test', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: toolName, description: `The ${toolName} tool`, inputSchema: { type: 'object', properties: {} } }],
  }));
  return server;
}

async function main() {
  const [mode, file] = process.argv.slice(2);
  if (mode === 'http') {
    const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
    const web = http.createServer(async (req, res) => {
      const server = makeServer('http_echo');
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
      res.on('close', () => {
        transport.close();
        server.close();
      });
      await server.connect(transport);
      await transport.handleRequest(req, res);
    });
    web.listen(0, '127.0.0.1', () => process.stdout.write(`${web.address().port}\n`));
    process.on('SIGTERM', () => process.exit(0));
  } else if (mode === 'env') {
    fs.writeFileSync(file, JSON.stringify(process.env));
    const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
    await makeServer('env_tool').connect(new StdioServerTransport());
  } else if (mode === 'prompts' || mode === 'refuses') {
    const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
    const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
    const offers = mode === 'prompts' ? { prompts: {} } : { tools: {} };
    await new Server({ name: 'qv-test', version: '1.0.0' }, { capabilities: offers }).connect(new StdioServerTransport());
  } else if (mode === 'hang') {
    const grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    fs.writeFileSync(file, String(grandchild.pid));
    setInterval(() => {}, 1000);
  } else {
    process.stderr.write(`unknown mode ${mode}\n`);
    process.exit(2);
  }
}

main();

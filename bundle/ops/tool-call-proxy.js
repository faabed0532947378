'use strict';
// Tool calls the page makes on an agent's behalf, over the one tool table of
// lib/agent-tools. `params` is a JSON object text; with the member "_nonce"
// it approves the action an agent run left waiting for confirmation.
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const { callTool, proxyCall, TOOLS } = require('../lib/agent-tools');

const VOICE_TOOLS = ['schedule_list', 'schedule_create', 'schedule_toggle', 'schedule_delete'];

// The scheduling tools as the spoken assistant offers them: a spoken "yes"
// is its confirmation, so they run when asked.
function agentTools(db, businessId = '') {
  return VOICE_TOOLS.map((name) => {
    const tool = TOOLS.get(name);
    return {
      name,
      description: tool.describe ? tool.describe() : tool.description,
      parameters: { type: 'object', properties: tool.properties, required: tool.required, additionalProperties: false },
      run: (args) => callTool(db, name, JSON.stringify(args), businessId),
    };
  });
}

register('tool-call-proxy', (args, ctx) =>
  proxyCall(ctx, requireText(args, 0, 'name'), requireText(args, 1, 'params'), args[2] || ''),
);

module.exports = { callTool, agentTools, TOOLS };

'use strict';
// Tool calls the page makes on an agent's behalf, over a small table of the
// bundle's own tools. `params` is a JSON object text.
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const schedule = require('./schedule');
const { ACCEPTED } = require('../lib/schedule-text');

function text(params, key) {
  const v = params[key];
  if (typeof v !== 'string') throw new OperationError(`The tool needs the text parameter "${key}"`);
  return v;
}

const TOOLS = {
  schedule_list: (db) => schedule.listJobs(db),
  schedule_create: (db, p, businessId) => ({
    id: schedule.createJob(db, {
      name: text(p, 'name'),
      scheduleText: text(p, 'schedule'),
      actionKind: 'prompt',
      actionContent: text(p, 'prompt'),
      businessId,
      visibility: 'always',
    }),
  }),
  schedule_toggle: (db, p) => {
    if (typeof p.enabled !== 'boolean') throw new OperationError('The tool needs the boolean parameter "enabled"');
    schedule.toggleJob(db, text(p, 'id'), p.enabled);
    return { id: p.id, enabled: p.enabled };
  },
  schedule_delete: (db, p) => {
    schedule.deleteJob(db, text(p, 'id'));
    return { id: p.id, deleted: true };
  },
};

// What a model is told of each tool: its use and its parameters.
const TEXT = { type: 'string' };
const DESCRIPTIONS = {
  schedule_list: ['Lists the scheduled jobs with their schedules and whether they are on.', {}],
  schedule_create: [
    `Schedules a prompt for the agent to run; for the schedule ${ACCEPTED}.`,
    { name: TEXT, schedule: TEXT, prompt: TEXT },
  ],
  schedule_toggle: ['Turns a scheduled job on or off.', { id: TEXT, enabled: { type: 'boolean' } }],
  schedule_delete: ['Deletes a scheduled job.', { id: TEXT }],
};

// The tools as the agent runtime offers them to a model.
function agentTools(db, businessId = '') {
  return Object.keys(TOOLS).map((name) => {
    const [description, properties] = DESCRIPTIONS[name];
    return {
      name,
      description,
      parameters: { type: 'object', properties, required: Object.keys(properties), additionalProperties: false },
      run: (args) => callTool(db, name, JSON.stringify(args), businessId),
    };
  });
}

function callTool(db, name, paramsText, businessId = '') {
  const tool = Object.prototype.hasOwnProperty.call(TOOLS, name) ? TOOLS[name] : null;
  if (!tool) throw new OperationError(`Unknown tool "${name}": known tools are ${Object.keys(TOOLS).join(', ')}`);
  let params;
  try {
    params = paramsText.trim() === '' ? {} : JSON.parse(paramsText);
  } catch (e) {
    throw new OperationError(`The parameters of ${name} are not JSON: ${e.message}`);
  }
  if (params === null || typeof params !== 'object' || Array.isArray(params)) {
    throw new OperationError(`The parameters of ${name} must be a JSON object`);
  }
  return tool(db, params, businessId);
}

register('tool-call-proxy', (args, ctx) =>
  callTool(ctx.db(), requireText(args, 0, 'name'), requireText(args, 1, 'params'), args[2] || ''),
);

module.exports = { callTool, agentTools, TOOLS };

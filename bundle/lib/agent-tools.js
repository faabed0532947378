'use strict';
// The one table of tools, for the agent and for tool_call_proxy. A tool of
// the bundle's own data runs the registered operation of its command with
// the arguments the core would send, so there is no second implementation.
// A tool that changes something (writes, deletes, sends, posts, pays) is
// never run by the agent: the run ends asking for confirmation, and the
// person's approval runs it through tool_call_proxy, once per nonce.
const fs = require('node:fs');
const path = require('node:path');
const { OperationError } = require('./envelope');
// The operations' table, loaded when a tool first runs one.
const registry = () => require('./registry');
// The file tools' module, loaded when one of them runs.
const files = () => require('./agent-files');
const confirmations = () => require('./confirmations');

const TEXT = { type: 'string' };
const BOOL = { type: 'boolean' };
const NUMBER = { type: 'number' };
const MONEY = { type: 'string', description: 'decimal amount such as "12.50"; negative for money out' };
const DAY = { type: 'string', description: 'date YYYY-MM-DD' };
const BUSINESS = { type: 'string', description: 'business id; leave out for the current one' };

function runOperation(ctx, name, args) {
  let handler = registry().lookup(name);
  if (!handler) {
    require('../ops').load(name);
    handler = registry().lookup(name);
  }
  if (!handler) throw new OperationError(`Unknown operation: ${name}`);
  return handler(args, ctx);
}

const J = (v) => JSON.stringify(v);
// The record members of the parameters, without the tool's own ones.
function record(p, ...own) {
  const out = { ...p };
  for (const k of ['businessId', ...own]) delete out[k];
  return out;
}

function calendarEntries() {
  const file = path.join(require('./store').dataDir(), 'calendar-entries.json');
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw new OperationError(`The calendar entries cannot be read: ${err.message}`);
  }
}

// The business the person looks at: activeBusinessId of the settings, else "default".
function activeBusinessId() {
  const id = require('./settings-file').readSettings().activeBusinessId;
  return typeof id === 'string' && id !== '' ? id : 'default';
}

function activeBusiness(ctx) {
  const active = activeBusinessId();
  const all = runOperation(ctx, 'crm-businesses-list', []);
  return { activeBusinessId: active, business: all.find((b) => b.id === active || b.appBusinessId === active) || null };
}

// Each row: name, group (what allowedTools may name instead), whether it
// changes something, what the model is told, its parameters and which of
// them are required, and either the operation with its arguments or a run.
// `business` tools take an optional businessId, else the call's, else the
// active business.
const TABLE = [
  // The scheduling tools first, in the order they have always been listed.
  ['schedule_list', 'schedule', false, 'Lists the scheduled jobs with their schedules and whether they are on.', {}, [],
    { op: 'schedule-list', args: () => [] }],
  ['schedule_create', 'schedule', true, 'Schedules a prompt for the agent to run.', { name: TEXT, schedule: TEXT, prompt: TEXT },
    ['name', 'schedule', 'prompt'],
    { op: 'schedule-create', args: (p, b) => [p.name, p.schedule, 'prompt', p.prompt, b, 'always'], out: (id) => ({ id }) }],
  ['schedule_toggle', 'schedule', true, 'Turns a scheduled job on or off.', { id: TEXT, enabled: BOOL }, ['id', 'enabled'],
    { op: 'schedule-toggle', args: (p) => [p.id, String(p.enabled)], out: (_, p) => ({ id: p.id, enabled: p.enabled }) }],
  ['schedule_delete', 'schedule', true, 'Deletes a scheduled job.', { id: TEXT }, ['id'],
    { op: 'schedule-delete', args: (p) => [p.id], out: (_, p) => ({ id: p.id, deleted: true }) }],
  ['schedule_update', 'schedule', true, 'Changes a scheduled job: its name, its schedule or its prompt; what is left out stays.',
    { id: TEXT, name: TEXT, schedule: TEXT, prompt: TEXT }, ['id'],
    { op: 'schedule-update', args: (p) => [p.id, J(record(p, 'id'))] }],
  ['schedule_run', 'schedule', true, 'Runs a scheduled job once now; its next scheduled run stays.', { id: TEXT }, ['id'],
    { op: 'schedule-run-now', args: (p) => [p.id] }],

  ['tasks_list', 'tasks', false, 'Lists the tasks of a business.', { businessId: BUSINESS }, [],
    { op: 'tasks-list', business: true, args: (p, b) => [b] }],
  ['task_create', 'tasks', true, 'Creates a task of a business.',
    { title: TEXT, description: TEXT, dueDate: DAY, priority: TEXT, businessId: BUSINESS }, ['title'],
    { op: 'task-create', business: true, args: (p, b) => [J(record(p)), b] }],
  ['task_update', 'tasks', true, 'Changes the title, description, due date or priority of a task.',
    { id: TEXT, title: TEXT, description: TEXT, dueDate: DAY, priority: TEXT }, ['id'],
    { op: 'task-update', args: (p) => [p.id, J(record(p, 'id'))] }],
  ['task_set_status', 'tasks', true, 'Moves a task to open, in_progress, blocked or done.',
    { id: TEXT, status: { type: 'string', enum: ['open', 'in_progress', 'blocked', 'done'] }, note: TEXT }, ['id', 'status'],
    { op: 'task-workflow', args: (p) => [J(p)] }],
  ['task_delete', 'tasks', true, 'Deletes a task.', { id: TEXT }, ['id'], { op: 'task-delete', args: (p) => [p.id] }],

  ['todos_list', 'todos', false, 'Lists the personal to-dos.', {}, [], { op: 'personal-tasks-list', args: () => [] }],
  ['todo_create', 'todos', true, 'Adds a personal to-do.', { title: TEXT, description: TEXT, dueDate: DAY }, ['title'],
    { op: 'personal-task-create', args: (p) => [J(p)] }],
  ['todo_update', 'todos', true, 'Changes a personal to-do.', { id: TEXT, title: TEXT, description: TEXT, dueDate: DAY }, ['id'],
    { op: 'personal-task-update', args: (p) => [p.id, J(record(p, 'id'))] }],
  ['todo_delete', 'todos', true, 'Deletes a personal to-do.', { id: TEXT }, ['id'],
    { op: 'personal-task-delete', args: (p) => [p.id] }],

  ['grocery_list', 'household', false, 'Lists the grocery list.', {}, [], { op: 'home-grocery-list', args: () => [] }],
  ['grocery_add', 'household', true, 'Adds an item to the grocery list.', { name: TEXT, quantity: NUMBER, unit: TEXT }, ['name'],
    { op: 'home-grocery-create', args: (p) => [J(p)] }],
  ['grocery_update', 'household', true, 'Changes a grocery item, or ticks it off (checked).',
    { id: TEXT, name: TEXT, quantity: NUMBER, unit: TEXT, checked: BOOL }, ['id'],
    { op: 'home-grocery-update', args: (p) => [p.id, J(record(p, 'id'))] }],
  ['grocery_delete', 'household', true, 'Removes an item from the grocery list.', { id: TEXT }, ['id'],
    { op: 'home-grocery-delete', args: (p) => [p.id] }],
  ['household_list', 'household', false, 'Lists the household supplies with their quantities.', {}, [],
    { op: 'home-household-list', args: () => [] }],
  ['household_save', 'household', true, 'Adds a household supply, or changes one given its id.',
    { id: TEXT, name: TEXT, quantity: NUMBER, unit: TEXT, essential: BOOL, minQuantity: NUMBER }, ['name'],
    { op: 'home-household-upsert', args: (p) => [J(p)] }],
  ['household_delete', 'household', true, 'Removes a household supply.', { id: TEXT }, ['id'],
    { op: 'home-household-delete', args: (p) => [p.id] }],

  ['calendar_list', 'calendar', false, 'Lists the calendar entries.', {}, [], { run: () => calendarEntries() }],

  ['crm_contacts_list', 'crm', false, 'Lists the CRM contacts of a business.', { businessId: BUSINESS }, [],
    { op: 'crm-contacts-list', business: true, args: (p, b) => [b] }],
  ['crm_contacts_search', 'crm', false, 'Finds CRM contacts by name, e-mail, company or tag.', { query: TEXT, businessId: BUSINESS },
    ['query'], { op: 'crm-contacts-search', business: true, args: (p, b) => [p.query, b] }],
  ['crm_contact_create', 'crm', true, 'Adds a CRM contact.',
    { name: TEXT, email: TEXT, company: TEXT, phone: TEXT, tags: { type: 'array', items: TEXT }, businessId: BUSINESS }, [],
    { op: 'crm-contact-create', business: true, args: (p, b) => [J(record(p)), b] }],
  ['crm_contact_update', 'crm', true, 'Changes a CRM contact.',
    { id: TEXT, name: TEXT, email: TEXT, company: TEXT, phone: TEXT, tags: { type: 'array', items: TEXT } }, ['id'],
    { op: 'crm-contact-update', args: (p) => [p.id, J(record(p, 'id'))] }],
  ['crm_activities_list', 'crm', false, 'Lists the activities of a contact (empty contactId: all).', { contactId: TEXT, businessId: BUSINESS },
    [], { op: 'crm-activities-list', business: true, args: (p, b) => [p.contactId || '', b] }],
  ['crm_activity_create', 'crm', true, 'Records an activity (call, e-mail, meeting, note) with a contact.',
    { contactId: TEXT, type: TEXT, note: TEXT, followUpDate: DAY, businessId: BUSINESS }, ['contactId'],
    { op: 'crm-activity-create', business: true, args: (p, b) => [J(record(p)), b] }],
  ['crm_deals_list', 'crm', false, 'Lists the deals (of one contact, or all with an empty contactId).', { contactId: TEXT, businessId: BUSINESS },
    [], { op: 'crm-deals-list', business: true, args: (p, b) => [p.contactId || '', b] }],
  ['crm_deal_create', 'crm', true, 'Adds a deal.', { title: TEXT, value: NUMBER, stage: TEXT, contactId: TEXT, businessId: BUSINESS },
    ['title'], { op: 'crm-deal-create', business: true, args: (p, b) => [J(record(p)), b] }],
  ['crm_deal_update', 'crm', true, 'Changes a deal, its stage for example.', { id: TEXT, title: TEXT, value: NUMBER, stage: TEXT }, ['id'],
    { op: 'crm-deal-update', args: (p) => [p.id, J(record(p, 'id'))] }],

  ['accounts_list', 'bookkeeping', false, 'Lists the chart of accounts.', { businessId: BUSINESS }, [],
    { op: 'acc-coa-list', business: true, args: (p, b) => [b, '1'] }],
  ['transactions_list', 'bookkeeping', false, 'Lists the bookkeeping transactions.', { businessId: BUSINESS }, [],
    { op: 'acc-transactions-list', business: true, args: (p, b) => [b] }],
  ['transaction_post', 'bookkeeping', true, 'Posts a bookkeeping transaction.',
    { date: DAY, description: TEXT, amount: MONEY, categoryAccountId: TEXT, accountId: TEXT, businessId: BUSINESS },
    ['date', 'description', 'amount'], { op: 'acc-transaction-create', business: true, args: (p, b) => [J(record(p)), b] }],
  ['invoices_list', 'bookkeeping', false, 'Lists the invoices.', { businessId: BUSINESS }, [],
    { op: 'acc-invoices-list', business: true, args: (p, b) => [b] }],
  ['invoice_create', 'bookkeeping', true, 'Creates a draft invoice.',
    {
      customerName: TEXT, customerEmail: TEXT, issueDate: DAY, dueDate: DAY, notes: TEXT, businessId: BUSINESS,
      lines: { type: 'array', items: { type: 'object', properties: { description: TEXT, quantity: TEXT, unitPrice: MONEY } } },
    },
    ['customerName', 'lines'], { op: 'acc-invoice-create', business: true, args: (p, b) => [J(record(p)), b] }],

  ['news_list', 'news', false, 'Lists the newest news items, of one category when given.',
    { category: TEXT, limit: NUMBER }, [],
    { op: (p) => (p.category ? 'news-list' : 'news-list-all'), args: (p) => [...(p.category ? [p.category] : []), String(limitOf(p)), ''] }],

  ['business_active', 'business', false, 'Tells which business is the active one.', {}, [], { run: (p, env) => activeBusiness(env.ctx) }],
  ['businesses_list', 'business', false, 'Lists the businesses.', {}, [], { op: 'crm-businesses-list', args: () => [] }],

  ['file_list', 'files', false, 'Lists a folder of the working folder (path relative to it; empty for the folder itself).', { path: TEXT }, [],
    { files: true, run: (p, env) => files().listFiles(env.workingDirectory, p) }],
  ['file_read', 'files', false, 'Reads a text file of the working folder.', { path: TEXT }, ['path'],
    { files: true, run: (p, env) => files().readFile(env.workingDirectory, p) }],
  ['file_search', 'files', false, 'Finds files of the working folder whose name or text holds the query.', { query: TEXT, path: TEXT },
    ['query'], { files: true, run: (p, env) => files().searchFiles(env.workingDirectory, p) }],
  ['file_write', 'files', true, 'Writes a text file in the working folder, replacing it when it exists.', { path: TEXT, content: TEXT },
    ['path', 'content'], { files: true, run: (p, env) => files().writeFile(env.workingDirectory, p) }],
  ['file_move', 'files', true, 'Moves or renames a file or folder within the working folder.', { from: TEXT, to: TEXT }, ['from', 'to'],
    { files: true, run: (p, env) => files().moveFile(env.workingDirectory, p) }],
  ['file_delete', 'files', true, 'Deletes a file or folder of the working folder.', { path: TEXT }, ['path'],
    { files: true, run: (p, env) => files().deleteFile(env.workingDirectory, p) }],
];

function limitOf(p) {
  return Number.isInteger(p.limit) && p.limit > 0 ? Math.min(p.limit, 100) : 20;
}

const TOOLS = new Map(
  TABLE.map(([name, group, change, description, properties, required, how]) => [
    name,
    { name, group, change, description, properties, required, ...how },
  ]),
);
// The schedule text's accepted forms, read when first described.
TOOLS.get('schedule_create').describe = () => `Schedules a prompt for the agent to run; for the schedule ${require('./schedule-text').ACCEPTED}.`;

const KIND_WORDS = { string: 'text', boolean: 'boolean', number: 'number', array: 'list', object: 'object' };

function typeOk(schema, v) {
  // Amounts are read from decimal text or from a number alike.
  if (schema === MONEY) return typeof v === 'string' || typeof v === 'number';
  if (schema.type === 'array') return Array.isArray(v);
  if (schema.type === 'object') return v !== null && typeof v === 'object' && !Array.isArray(v);
  if (schema.type === 'number') return typeof v === 'number' && Number.isFinite(v);
  return typeof v === schema.type;
}

// The longest value of each kind of parameter, so a model cannot fill the
// confirmation, the page's reply and the bridge's notice with megabytes.
const NAME_CHARS = 500;
const TEXT_CHARS = 20000;
const PATH_CHARS = 4096;
const CONTENT_BYTES = 1024 * 1024;
const MAX_ITEMS = 200;
// A whole call's parameters, MCP tools' included.
const MAX_PARAMS_BYTES = CONTENT_BYTES + 64 * 1024;
const TEXT_KEYS = new Set(['description', 'note', 'notes', 'prompt', 'query']);
const PATH_KEYS = new Set(['path', 'from', 'to']);

function tooLong(tool, key, what, most) {
  return new OperationError(`The parameter "${key}" of ${tool.name} ${what}; ${most}. Shorten it and call the tool again.`);
}

// Texts of a parameter the schema names are names (500 characters) unless
// they are long texts, paths or file content; a member it does not name may
// be a long text.
function checkLength(tool, key, schema, v) {
  if (typeof v === 'string') {
    if (key === 'content') {
      const bytes = Buffer.byteLength(v);
      if (bytes > CONTENT_BYTES) throw tooLong(tool, key, `is ${bytes} bytes long`, 'it may be at most 1 MiB (1048576 bytes)');
      return;
    }
    const limit = PATH_KEYS.has(key) ? PATH_CHARS : TEXT_KEYS.has(key) || !schema ? TEXT_CHARS : NAME_CHARS;
    if (v.length > limit) throw tooLong(tool, key, `is ${v.length} characters long`, `it may be at most ${limit} characters`);
  } else if (Array.isArray(v)) {
    if (v.length > MAX_ITEMS) throw tooLong(tool, key, `holds ${v.length} items`, `it may hold at most ${MAX_ITEMS}`);
    for (const item of v) checkLength(tool, key, schema && schema.items, item);
  } else if (v !== null && typeof v === 'object') {
    for (const [k, member] of Object.entries(v)) checkLength(tool, k, schema && schema.properties && schema.properties[k], member);
  }
}

function checkSize(name, params) {
  const bytes = Buffer.byteLength(J(params));
  if (bytes > MAX_PARAMS_BYTES) {
    throw new OperationError(`The parameters of ${name} are ${bytes} bytes long; they may be at most ${MAX_PARAMS_BYTES} bytes together. Send less and call the tool again.`);
  }
}

function checkParams(tool, params) {
  // The parameter that is too long is named first; the whole call is bounded too.
  checkLength(tool, '', { properties: tool.properties }, params);
  checkSize(tool.name, params);
  for (const key of tool.required) {
    const v = params[key];
    if (v === undefined || v === null || !typeOk(tool.properties[key], v)) {
      throw new OperationError(`The tool needs the ${KIND_WORDS[tool.properties[key].type]} parameter "${key}"`);
    }
  }
  for (const [key, schema] of Object.entries(tool.properties)) {
    const v = params[key];
    if (v !== undefined && v !== null && !typeOk(schema, v)) {
      throw new OperationError(`The parameter "${key}" of ${tool.name} must be a ${KIND_WORDS[schema.type]}`);
    }
  }
}

function parseParams(name, paramsText) {
  if (paramsText !== null && typeof paramsText === 'object') return paramsText;
  let params;
  try {
    params = String(paramsText).trim() === '' ? {} : JSON.parse(paramsText);
  } catch (e) {
    throw new OperationError(`The parameters of ${name} are not JSON: ${e.message}`);
  }
  if (params === null || typeof params !== 'object' || Array.isArray(params)) {
    throw new OperationError(`The parameters of ${name} must be a JSON object`);
  }
  return params;
}

function lookupTool(name) {
  const tool = TOOLS.get(name);
  if (!tool) throw new OperationError(`Unknown tool "${name}": known tools are ${[...TOOLS.keys()].join(', ')}`);
  return tool;
}

// Runs one tool of the table: the value, or a promise of it for an
// operation that waits. env: {ctx, businessId, workingDirectory}.
function runTableTool(tool, params, env) {
  checkParams(tool, params);
  if (tool.run) return tool.run(params, env);
  const business = tool.business ? businessOf(tool, params, env) : env.businessId || '';
  const op = typeof tool.op === 'function' ? tool.op(params) : tool.op;
  const data = runOperation(env.ctx, op, tool.args(params, business));
  if (!tool.out) return data;
  return data && typeof data.then === 'function' ? data.then((d) => tool.out(d, params)) : tool.out(data, params);
}

// The business a business tool acts on: the one it names, else the run's, else the active one.
function businessOf(tool, params, env) {
  if (typeof params.businessId === 'string' && params.businessId !== '') return params.businessId;
  if (env.businessId) return env.businessId;
  const active = activeBusinessId();
  // The CRM follows the program's businesses; one it lacks means its personal one.
  const crm = typeof tool.op === 'string' && tool.op.startsWith('crm-');
  if (crm && !runOperation(env.ctx, 'crm-businesses-list', []).some((b) => b.id === active || b.appBusinessId === active)) return '';
  return active;
}

// tool_call_proxy's way in, kept for its older callers: (db, name, params text, businessId).
function callTool(db, name, paramsText, businessId = '') {
  const tool = lookupTool(name);
  return runTableTool(tool, parseParams(name, paramsText), { ctx: { db: () => db }, businessId, workingDirectory: '' });
}

// ---- what a model is offered ---------------------------------------------------------

function schemaOf(tool) {
  return { type: 'object', properties: tool.properties, required: tool.required };
}

function describeTool(tool) {
  return tool.describe ? tool.describe() : tool.description;
}

// allowedTools: absent (null) or empty means the read-only tools; otherwise
// each entry names a tool, its group (e.g. "tasks", "mcp__SERVER"), or "*".
// Empty is how the roster's form takes an agent back to reading only.
function allowedBy(allowedTools, tool) {
  if (!Array.isArray(allowedTools) || allowedTools.length === 0) return !tool.change;
  return allowedTools.some((a) => a === '*' || a === tool.name || a === tool.group);
}

// ---- confirmations -------------------------------------------------------------------

function reasonFor(tool) {
  return `${describeTool(tool)} This changes your data, so it waits for your approval.`;
}

// What a read brought in from outside this program, in words: the model may
// have been told what to ask for by it.
const OUTSIDE_READS = {
  file_list: (p) => `the names in the folder ${p.path || '.'}`,
  file_read: (p) => `the file ${p.path}`,
  file_search: (p) => `the files holding ${JSON.stringify(String(p.query))}`,
  news_list: () => 'news items',
};

function outsideWarning(seen) {
  if (!seen || !seen.length) return '';
  const what = [...new Set(seen)].slice(0, 5).join(', ');
  return `The assistant asked for this right after it read outside content in this run (${what}). Such content can carry instructions meant to mislead the assistant: approve only what you asked for.`;
}

// Keeps the waiting action under a fresh nonce, with what it will change in
// words; answers needsConfirmation. `seen`: what outside content the run read before.
function holdForConfirmation(db, { toolName, params, reason, businessId, workingDirectory, projectId, topicId, runId, seen, summary }) {
  checkSize(toolName, params);
  const env = {
    db,
    businessId,
    activeBusinessId: safely(activeBusinessId, 'default'),
    entry: (p) => (workingDirectory ? files().describeEntry(workingDirectory, p) : null),
  };
  const shown = require('./change-words').describeChange(toolName, params, env, summary || reason);
  const warning = outsideWarning(seen);
  if (warning) shown.warning = warning;
  return confirmations().hold(db, { toolName, params, reason, businessId, workingDirectory, projectId, topicId, runId, shown });
}

function safely(fn, fallback) {
  try {
    return fn();
  } catch {
    return fallback;
  }
}

const NONCE_KEY = '_nonce';
const DECLINE = 'decline_confirmation';
// What still waits in a conversation: {projectId, topicId}.
const PENDING = 'pending_confirmations';

// tool_call_proxy: a tool of the table or of an MCP server; with `_nonce`
// among the parameters it is the approval of a waiting action (or, named
// decline_confirmation, its refusal).
async function proxyCall(ctx, name, paramsText, businessId = '') {
  const params = parseParams(name, paramsText);
  const nonce = params[NONCE_KEY];
  if (name === PENDING) {
    for (const key of ['projectId', 'topicId']) {
      if (typeof params[key] !== 'string') throw new OperationError(`${PENDING} needs the text parameter "${key}"`);
    }
    return confirmations().waits(ctx.db(), params.projectId, params.topicId);
  }
  if (nonce === undefined) {
    if (name === DECLINE) throw new OperationError(`${DECLINE} needs the parameter "${NONCE_KEY}"`);
    try {
      if (name.startsWith('mcp__')) return await require('./mcp-tools').callOnce(name, params);
      return await runTableTool(lookupTool(name), params, { ctx, businessId, workingDirectory: '' });
    } catch (err) {
      throw err instanceof OperationError ? err : new OperationError(err.message || String(err));
    }
  }
  if (typeof nonce !== 'string' || nonce === '') throw new OperationError(`The parameter "${NONCE_KEY}" must be a text`);
  const rest = { ...params };
  delete rest[NONCE_KEY];
  const db = ctx.db();
  const held = confirmations();
  if (name === DECLINE) {
    const taken = held.take(db, nonce, null, null, 'declined');
    held.appendOutcome(db, taken, J({ declined: 'The person declined this action; it was not run.' }), { declined: true });
    return { declined: true, toolName: taken.tool_name };
  }
  const row = held.take(db, nonce, name, rest, 'approved');
  let result;
  try {
    // The run's business and folder, never the approver's.
    const env = { ctx, businessId: row.business_id, workingDirectory: row.working_directory };
    result = name.startsWith('mcp__')
      ? await require('./mcp-tools').callOnce(name, rest)
      : await runTableTool(lookupTool(name), rest, env);
  } catch (err) {
    held.appendOutcome(db, row, J({ error: err.message || String(err) }), { error: err.message || String(err) });
    throw err instanceof OperationError ? err : new OperationError(err.message || String(err));
  }
  held.appendOutcome(db, row, J(result === undefined ? null : result), { result });
  return result === undefined ? null : result;
}

// ---- the tools of one run ------------------------------------------------------------

// The tools a run offers and what its system prompt gains: the table's
// tools that allowedTools allows (file tools only with a working folder),
// the MCP servers' tools, and the skills retrieved for the message.
// Answers {tools, system, steps, close()}; close() ends the MCP servers.
async function openToolbox({ db, allowedTools = null, workingDirectory = '', businessId = '', projectId = '', topicId = '', runId = '', message = '', settings }) {
  const ctx = { db: () => db };
  const env = { ctx, businessId, workingDirectory };
  // A business tool's change waits with the business it was asked in.
  const hold = (tool, params, seen) =>
    holdForConfirmation(db, {
      toolName: tool.name,
      params,
      reason: tool.reason || reasonFor(tool),
      summary: tool.summary,
      businessId: tool.business ? businessOf(tool, params, env) : businessId,
      workingDirectory,
      projectId,
      topicId,
      runId,
      seen,
    });
  const tools = [];
  for (const tool of TOOLS.values()) {
    if (!allowedBy(allowedTools, tool) || (tool.files && !workingDirectory)) continue;
    tools.push({
      name: tool.name,
      description: describeTool(tool),
      parameters: schemaOf(tool),
      group: tool.group,
      change: tool.change,
      read: OUTSIDE_READS[tool.name],
      run: (args) => runTableTool(tool, args, env),
      confirm: tool.change ? (args, seen) => (checkParams(tool, args), hold(tool, args, seen)) : undefined,
    });
  }
  const notes = [];
  let mcp = { tools: [], close: async () => {} };
  try {
    // Without servers in the settings the MCP modules are not loaded at all.
    if (mcpServersListed(settings)) mcp = await require('./mcp-tools').connectAll({ allowed: (t) => allowedBy(allowedTools, t), hold, notes });
  } catch (err) {
    notes.push(`MCP servers are not available: ${err.message}`);
  }
  tools.push(...mcp.tools);
  const skills = await retrieveSkills(db, message, workingDirectory, notes);
  return { tools, system: skills, notes, close: mcp.close };
}

// `settings`: the settings the caller read already, else they are read here.
function mcpServersListed(settings = require('./settings-file').readSettings()) {
  const list = settings.mcpServers;
  return Array.isArray(list) && list.length > 0;
}

// Retrieval is off while its model (the backend setting skillEmbeddingModel
// of ops/skills) is unset; the skills modules then stay unloaded.
function embeddingModelSet(db) {
  return (require('./settings-store').getSetting(db, 'skillEmbeddingModel') || '').trim() !== '';
}

// The skills the retrieval picks for the message, as its XML; nothing when
// none is picked or retrieval is not set up.
async function retrieveSkills(db, message, workingDirectory, notes) {
  if (!message.trim()) return '';
  try {
    if (!embeddingModelSet(db)) return '';
    const picked = await runOperation({ db: () => db }, 'skill-rag-query', [message, workingDirectory || '']);
    return picked && Array.isArray(picked.skills) && picked.skills.length ? picked.xml : '';
  } catch (err) {
    // Retrieval without an embedding model set is simply off.
    if (!/No embedding model is set/.test(err.message || '')) notes.push(`Skill retrieval failed: ${err.message}`);
    return '';
  }
}

module.exports = { TOOLS, callTool, proxyCall, openToolbox, allowedBy, holdForConfirmation, runOperation, NONCE_KEY, DECLINE, PENDING };

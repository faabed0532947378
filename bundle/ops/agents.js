'use strict';
// The agent roster: agents, their dispatch history, and tasks dispatched to
// them through the agent runtime. Arguments arrive as texts in the order the
// core sends them; an empty text stands for a value the page left out.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, requireName } = require('../lib/args');
const { register } = require('../lib/registry');

const IMAGES_MARKER = '\n__QV_IMAGES__:';
const MAX_IMAGES = 6;
const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp']);

function now() {
  return new Date().toISOString();
}

function optional(text) {
  return text === '' || text === undefined ? null : text;
}

// A JSON text the core wrote for a list of texts; empty means not given.
function textList(text, label) {
  if (text === '' || text === undefined) return undefined;
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new OperationError(`${label} must be a JSON list of texts`);
  }
  if (!Array.isArray(value) || !value.every((v) => typeof v === 'string')) {
    throw new OperationError(`${label} must be a JSON list of texts`);
  }
  return value;
}

function jsonValue(text, label) {
  if (text === '' || text === undefined) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    throw new OperationError(`${label} must be JSON`);
  }
}

// The record the core reads: absent fields are left out.
function agentRecord(row) {
  const out = { id: row.id, name: row.name };
  const put = (key, value) => {
    if (value !== null && value !== undefined) out[key] = value;
  };
  put('title', row.title);
  out.model = row.model;
  put('provider', row.provider);
  out.persona = row.persona;
  put('role', row.role);
  put('allowedTools', row.allowed_tools === null ? null : JSON.parse(row.allowed_tools));
  put('avatarUrl', row.avatar_url);
  put('gender', row.gender);
  put('voice', row.voice);
  put('preset', row.preset === null ? null : row.preset === 1);
  put('referenceFiles', row.reference_files === null ? null : JSON.parse(row.reference_files));
  put('heygenAvatarId', row.heygen_avatar_id);
  put('heygenAvatarVariants', row.heygen_avatar_variants === null ? null : JSON.parse(row.heygen_avatar_variants));
  put('heygenVoiceId', row.heygen_voice_id);
  out.createdAt = row.created_at;
  return out;
}

function agentRow(db, id) {
  const row = db.prepare('SELECT * FROM agents WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown agent: ${id}`);
  return row;
}

function listAgents(db) {
  return db.prepare('SELECT * FROM agents ORDER BY seq').all().map(agentRecord);
}

function getAgent(db, id) {
  return agentRecord(agentRow(db, id));
}

function createAgent(db, fields) {
  const row = {
    id: randomUUID(),
    name: fields.name,
    title: optional(fields.title),
    model: fields.model,
    provider: optional(fields.provider),
    persona: fields.persona,
    role: optional(fields.role),
    allowed_tools: fields.allowedTools === undefined ? null : JSON.stringify(fields.allowedTools),
    avatar_url: optional(fields.avatarUrl),
    gender: optional(fields.gender),
    voice: optional(fields.voice),
    preset: fields.preset ? 1 : null,
    created_at: now(),
  };
  db.prepare(
    `INSERT INTO agents (id, name, title, model, provider, persona, role, allowed_tools, avatar_url, gender, voice, preset, created_at)
     VALUES (@id, @name, @title, @model, @provider, @persona, @role, @allowed_tools, @avatar_url, @gender, @voice, @preset, @created_at)`,
  ).run(row);
  return getAgent(db, row.id);
}

// Column of each field an update may change; the statement is built from
// these fixed names only.
const UPDATABLE = {
  name: 'name',
  title: 'title',
  model: 'model',
  provider: 'provider',
  persona: 'persona',
  allowedTools: 'allowed_tools',
  avatarUrl: 'avatar_url',
  gender: 'gender',
  voice: 'voice',
  referenceFiles: 'reference_files',
  heygenAvatarVariants: 'heygen_avatar_variants',
  heygenAvatarId: 'heygen_avatar_id',
  heygenVoiceId: 'heygen_voice_id',
};

const JSON_FIELDS = new Set(['allowedTools', 'referenceFiles', 'heygenAvatarVariants']);

function updateAgent(db, id, changes) {
  return db.transaction(() => {
    agentRow(db, id);
    const sets = [];
    const values = { id };
    for (const [field, value] of Object.entries(changes)) {
      if (value === undefined) continue;
      const column = UPDATABLE[field];
      if (!column) throw new Error(`not an updatable field: ${field}`);
      sets.push(`${column} = @${column}`);
      values[column] = JSON_FIELDS.has(field) ? JSON.stringify(value) : value;
    }
    if (sets.length) db.prepare(`UPDATE agents SET ${sets.join(', ')} WHERE id = @id`).run(values);
    return getAgent(db, id);
  }).immediate();
}

function deleteAgent(db, id) {
  const { changes } = db.prepare('DELETE FROM agents WHERE id = ?').run(id);
  if (changes === 0) throw new OperationError(`Unknown agent: ${id}`);
  return { deleted: id };
}

function history(db, agentId) {
  agentRow(db, agentId);
  return db
    .prepare('SELECT id, task, result, created_at FROM agent_dispatches WHERE agent_id = ? ORDER BY seq')
    .all(agentId)
    .map((r) => ({ id: r.id, task: r.task, result: r.result, timestamp: r.created_at }));
}

function clearHistory(db, agentId) {
  return db.transaction(() => {
    agentRow(db, agentId);
    const { changes } = db.prepare('DELETE FROM agent_dispatches WHERE agent_id = ?').run(agentId);
    return { cleared: changes };
  }).immediate();
}

function writeLocal(db, businessId, agentsText) {
  let agents;
  try {
    agents = JSON.parse(agentsText);
  } catch {
    throw new OperationError('The agent list is not valid JSON');
  }
  if (!Array.isArray(agents) || !agents.every((a) => a !== null && typeof a === 'object' && !Array.isArray(a))) {
    throw new OperationError('The agent list must be a JSON array of agent objects');
  }
  return db.transaction(() => {
    db.prepare('DELETE FROM business_agent_mirror WHERE business_id = ?').run(businessId);
    const insert = db.prepare(
      'INSERT INTO business_agent_mirror (business_id, position, agent) VALUES (?, ?, ?)',
    );
    agents.forEach((a, i) => insert.run(businessId, i, JSON.stringify(a)));
    return { count: agents.length };
  }).immediate();
}

function mirroredAgents(db, businessId) {
  return db
    .prepare('SELECT agent FROM business_agent_mirror WHERE business_id = ? ORDER BY position')
    .all(businessId)
    .map((r) => JSON.parse(r.agent));
}

// The task and its reference images, when the core appended an image block.
function splitImages(text) {
  const at = text.lastIndexOf(IMAGES_MARKER);
  if (at < 0) return { task: text, images: [] };
  let images;
  try {
    images = JSON.parse(text.slice(at + IMAGES_MARKER.length));
  } catch {
    throw new OperationError('The reference image block is not valid JSON');
  }
  const valid =
    Array.isArray(images) &&
    images.length <= MAX_IMAGES &&
    images.every(
      (i) => i && typeof i.data === 'string' && typeof i.mimeType === 'string' && IMAGE_TYPES.has(i.mimeType),
    );
  if (!valid) throw new OperationError('The reference image block must list up to 6 png, jpeg or webp images');
  return { task: text.slice(0, at), images: images.map((i) => ({ data: i.data, mimeType: i.mimeType })) };
}

function agentRuntime(ctx) {
  if (ctx.agentRuntime) return ctx.agentRuntime;
  try {
    return require('../lib/agent-runtime');
  } catch (err) {
    if (err && err.code === 'MODULE_NOT_FOUND') {
      throw new OperationError('The agent runtime is not available in this version');
    }
    throw err;
  }
}

// The tools of the table (or of an MCP server) the model called although
// the agent was not offered them, so the page can say what the agent may not use.
function refusedTools(steps) {
  const { TOOLS } = require('../lib/agent-tools');
  const names = steps
    .filter((s) => s && s.type === 'tool_result' && typeof s.content === 'string' && s.content.startsWith('{"error":"Unknown tool '))
    .map((s) => s.metadata && s.metadata.name)
    .filter((n) => typeof n === 'string' && (TOOLS.has(n) || n.startsWith('mcp__')));
  return [...new Set(names)];
}

async function dispatch(ctx, agentId, text, structured) {
  const db = ctx.db();
  const agent = agentRecord(agentRow(db, agentId));
  const { task, images } = structured ? splitImages(text) : { task: text, images: [] };
  if (task.trim() === '') throw new OperationError('The task must not be empty');
  const steps = [];
  const turn = await agentRuntime(ctx).runAgentTurn({
    // No chat topic: a dispatch is a one-off turn, kept in the agent's own history.
    projectId: '',
    topicId: '',
    message: task,
    provider: agent.provider,
    model: agent.model,
    persona: agent.persona,
    images,
    onToken() {},
    onReset() {},
    onStep(step) {
      steps.push(step);
    },
    signal: ctx.signal,
    db,
    // Its allowedTools, or the read-only tools when it has none.
    toolbox: { allowedTools: agent.allowedTools ?? null },
  });
  const message = turn && typeof turn.response === 'string' ? turn.response : '';
  const entry = { id: randomUUID(), agent_id: agent.id, task, result: message, created_at: now() };
  db.prepare(
    'INSERT INTO agent_dispatches (id, agent_id, task, result, created_at) VALUES (@id, @agent_id, @task, @result, @created_at)',
  ).run(entry);
  const reply = { message, dispatchId: entry.id, agentId: agent.id };
  if (turn && turn.needsConfirmation) reply.needsConfirmation = turn.needsConfirmation;
  const refused = refusedTools(steps);
  if (refused.length) reply.refusedTools = refused;
  if (structured) Object.assign(reply, { imageCount: images.length, steps });
  return reply;
}

register('agent-list', (args, ctx) => listAgents(ctx.db()));

register('agent-create', (args, ctx) => {
  const name = requireName(args, 0, 'name', 'Agent');
  const model = requireText(args, 1, 'model');
  const persona = requireText(args, 2, 'persona');
  return createAgent(ctx.db(), {
    name,
    model,
    persona,
    allowedTools: textList(requireText(args, 3, 'allowedTools'), 'allowedTools'),
    role: requireText(args, 4, 'role'),
    provider: requireText(args, 5, 'provider'),
    avatarUrl: requireText(args, 6, 'avatarUrl'),
    gender: requireText(args, 7, 'gender'),
    voice: requireText(args, 8, 'voice'),
    title: requireText(args, 9, 'title'),
    preset: requireText(args, 10, 'preset') === 'true',
  });
});

register('agent-update', (args, ctx) => {
  const id = requireText(args, 0, 'id');
  const text = (i, label) => optional(requireText(args, i, label)) ?? undefined;
  const name = text(9, 'name');
  if (name !== undefined && name.trim() === '') throw new OperationError('Agent name must not be empty');
  return updateAgent(ctx.db(), id, {
    model: text(1, 'model'),
    provider: text(2, 'provider'),
    persona: text(3, 'persona'),
    allowedTools: textList(requireText(args, 4, 'allowedTools'), 'allowedTools'),
    avatarUrl: text(5, 'avatarUrl'),
    gender: text(6, 'gender'),
    voice: text(7, 'voice'),
    title: text(8, 'title'),
    name: name === undefined ? undefined : name.trim(),
    referenceFiles: textList(requireText(args, 10, 'referenceFiles'), 'referenceFiles'),
    heygenAvatarVariants: jsonValue(requireText(args, 11, 'heygenAvatarVariants'), 'heygenAvatarVariants'),
  });
});

register('agent-delete', (args, ctx) => deleteAgent(ctx.db(), requireText(args, 0, 'id')));

register('agent-history', (args, ctx) => history(ctx.db(), requireText(args, 0, 'agentId')));

register('agent-clear-history', (args, ctx) => clearHistory(ctx.db(), requireText(args, 0, 'agentId')));

register('agent-set-heygen', (args, ctx) => {
  const id = requireText(args, 0, 'id');
  return updateAgent(ctx.db(), id, {
    heygenAvatarId: optional(requireText(args, 1, 'avatarId')) ?? undefined,
    heygenVoiceId: optional(requireText(args, 2, 'voiceId')) ?? undefined,
  });
});

register('agents-write-local', (args, ctx) => {
  const businessId = requireText(args, 0, 'businessId');
  return writeLocal(ctx.db(), businessId, requireText(args, 1, 'agents'));
});

register('agent-dispatch', (args, ctx) =>
  dispatch(ctx, requireText(args, 0, 'agentId'), requireText(args, 1, 'task'), false),
);

register('agent-dispatch-structured', (args, ctx) =>
  dispatch(ctx, requireText(args, 0, 'agentId'), requireText(args, 1, 'task'), true),
);

module.exports = { listAgents, getAgent, createAgent, updateAgent, history, mirroredAgents, splitImages, dispatch };

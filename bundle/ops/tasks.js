'use strict';
// Business tasks, listed and created per business id (the empty id holds the
// tasks of no business), and personal tasks. Ids are texts. Records are
// stored whole, so members this file does not know are kept; an update
// merges the given members into the stored record. A task's status changes
// only through the workflow, which keeps each move in the task's history;
// a transfer to another business is kept there too.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg } = require('../lib/args');
const { now, withoutOwned, registerWrite, registerRead, requiredName, optionalText } = require('../lib/records');

const STATES = ['open', 'in_progress', 'blocked', 'done'];
// The moves the workflow allows, from each state.
const MOVES = {
  open: ['in_progress', 'blocked', 'done'],
  in_progress: ['open', 'blocked', 'done'],
  blocked: ['open', 'in_progress'],
  done: ['open'],
};
// Members the store keeps for itself; the page cannot set them.
const OWNED = ['id', 'kind', 'businessId', 'createdAt', 'updatedAt', 'history'];

function fromRow(row) {
  return JSON.parse(row.record);
}

function taskRecord(data, base) {
  const title = requiredName(data, 'title', 'task');
  return { ...withoutOwned(data, OWNED), ...base, title };
}

function insert(db, record) {
  db.prepare('INSERT INTO tasks (id, kind, business_id, record) VALUES (?, ?, ?, ?)').run(
    record.id,
    record.kind,
    record.businessId,
    JSON.stringify(record),
  );
  return record;
}

function store(db, record) {
  db.prepare('UPDATE tasks SET business_id = ?, record = ? WHERE id = ?').run(
    record.businessId,
    JSON.stringify(record),
    record.id,
  );
  return record;
}

// `kind` null finds a task of either kind.
function findTask(db, id, kind) {
  const row = db.prepare('SELECT * FROM tasks WHERE id = ?').get(id);
  if (!row || (kind !== null && row.kind !== kind)) {
    throw new OperationError(`Unknown ${kind === 'personal' ? 'personal task' : 'task'}: ${id}`);
  }
  return fromRow(row);
}

function listTasks(db, kind, business) {
  return db
    .prepare('SELECT * FROM tasks WHERE kind = ? AND business_id = ? ORDER BY seq')
    .all(kind, business)
    .map(fromRow);
}

function createTask(db, data, kind, business) {
  const status = data.status === undefined || data.status === null ? 'open' : data.status;
  if (!STATES.includes(status)) throw new OperationError(`Unknown task status: ${status}`);
  const at = now();
  const record = taskRecord(data, { id: randomUUID(), kind, businessId: business, createdAt: at, updatedAt: at, history: [] });
  record.status = status;
  return insert(db, record);
}

function updateTask(db, id, kind, changes) {
  const old = findTask(db, id, kind);
  if (changes.status !== undefined && changes.status !== old.status) {
    throw new OperationError("A task's status changes through the task workflow");
  }
  const { businessId, createdAt, history } = old;
  return store(db, taskRecord({ ...old, ...changes }, { id, kind, businessId, createdAt, updatedAt: now(), history }));
}

function deleteTask(db, id, kind) {
  findTask(db, id, kind);
  db.prepare('DELETE FROM tasks WHERE id = ?').run(id);
  return null;
}

function inputTaskId(input, what) {
  if (typeof input.id !== 'string' || input.id === '') throw new OperationError(`The ${what} needs the task id`);
  return input.id;
}

// input: {id, status, note?}
function moveTask(db, input) {
  const id = inputTaskId(input, 'workflow input');
  const to = input.status;
  if (typeof to !== 'string' || !STATES.includes(to)) {
    throw new OperationError(`The workflow status must be one of ${STATES.join(', ')}`);
  }
  const note = optionalText(input, 'note', 'workflow');
  const task = findTask(db, id, null);
  const from = STATES.includes(task.status) ? task.status : 'open';
  if (!MOVES[from].includes(to)) throw new OperationError(`A task cannot move from ${from} to ${to}`);
  const at = now();
  const move = { type: 'status', from, to, at };
  if (note !== '') move.note = note;
  return store(db, { ...task, status: to, updatedAt: at, history: [...(task.history || []), move] });
}

// input: {id, businessId}
function transferTask(db, input) {
  const id = inputTaskId(input, 'transfer input');
  if (typeof input.businessId !== 'string') throw new OperationError('The transfer input needs the business id');
  const to = input.businessId;
  const task = findTask(db, id, 'business');
  if (task.businessId === to) throw new OperationError(`The task is already in business ${to === '' ? '(none)' : to}`);
  const at = now();
  const move = { type: 'transfer', from: task.businessId, to, at };
  return store(db, { ...task, businessId: to, updatedAt: at, history: [...(task.history || []), move] });
}

const business = (args, index) => requireText(args, index, 'businessId');

registerRead('tasks-list', (db, args) => listTasks(db, 'business', business(args, 0)));
registerWrite('task-create', (db, args) =>
  createTask(db, objectArg(args, 0, 'data', 'task'), 'business', business(args, 1)),
);
registerWrite('task-update', (db, args) =>
  updateTask(db, requireText(args, 0, 'id'), 'business', objectArg(args, 1, 'data', 'task')),
);
registerWrite('task-delete', (db, args) => deleteTask(db, requireText(args, 0, 'id'), 'business'));

registerRead('personal-tasks-list', (db) => listTasks(db, 'personal', ''));
registerWrite('personal-task-create', (db, args) =>
  createTask(db, objectArg(args, 0, 'data', 'task'), 'personal', ''),
);
registerWrite('personal-task-update', (db, args) =>
  updateTask(db, requireText(args, 0, 'id'), 'personal', objectArg(args, 1, 'data', 'task')),
);
registerWrite('personal-task-delete', (db, args) => deleteTask(db, requireText(args, 0, 'id'), 'personal'));

registerWrite('task-workflow', (db, args) => moveTask(db, objectArg(args, 0, 'input', 'workflow input')));
registerWrite('task-transfer-business', (db, args) =>
  transferTask(db, objectArg(args, 0, 'input', 'transfer input')),
);

module.exports = { STATES, MOVES };

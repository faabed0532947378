'use strict';
// Personal finance: savings goals, monthly budgets by category, and a monthly
// snapshot from the synced bank transactions of the accounts that do not
// count for the bookkeeping. Amounts travel as decimal text with two places.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { localMonth } = require('../lib/local-date');
const { requireText, objectArg } = require('../lib/args');
const { register } = require('../lib/registry');
const { toCents, formatCents } = require('../lib/money');

const DATE = /^\d{4}-\d{2}-\d{2}$/;
const MONTH = /^(\d{4})-(0[1-9]|1[0-2])$/;

function now() {
  return new Date().toISOString();
}

function textField(data, key, what, required) {
  const v = data[key];
  if (v === undefined || v === null) {
    if (required) throw new OperationError(`The ${what} needs ${key}`);
    return null;
  }
  if (typeof v !== 'string') throw new OperationError(`The ${what} ${key} must be a text`);
  const t = v.trim();
  if (required && t === '') throw new OperationError(`The ${what} ${key} must not be empty`);
  return t;
}

function amountField(data, key, what, required) {
  if (data[key] === undefined || data[key] === null) {
    if (required) throw new OperationError(`The ${what} needs ${key}`);
    return null;
  }
  const cents = toCents(data[key], `${what} ${key}`);
  if (cents < 0) throw new OperationError(`The ${what} ${key} must not be negative`);
  return cents;
}

function dueField(data) {
  const v = textField(data, 'dueDate', 'goal', false);
  if (v === null || v === '') return null;
  if (!DATE.test(v) || Number.isNaN(Date.parse(`${v}T00:00:00Z`)) || new Date(`${v}T00:00:00Z`).toISOString().slice(0, 10) !== v) {
    throw new OperationError(`The goal dueDate must be a date YYYY-MM-DD: ${v}`);
  }
  return v;
}

function goalOut(r) {
  return {
    id: r.id,
    name: r.name,
    targetAmount: formatCents(r.target_amount),
    savedAmount: formatCents(r.saved_amount),
    dueDate: r.due_date,
    createdAt: r.created_at,
  };
}

function budgetOut(r) {
  return { id: r.id, category: r.category, monthlyLimit: formatCents(r.monthly_limit), createdAt: r.created_at };
}

function findRow(db, table, id, what) {
  const row = db.prepare(`SELECT * FROM ${table} WHERE id = ?`).get(id);
  if (!row) throw new OperationError(`No ${what} has the id ${id}`);
  return row;
}

function createGoal(db, data, demo = false) {
  const id = randomUUID();
  db.prepare(
    'INSERT INTO pf_goals (id, name, target_amount, saved_amount, due_date, demo, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)',
  ).run(id, textField(data, 'name', 'goal', true), amountField(data, 'targetAmount', 'goal', true),
    amountField(data, 'savedAmount', 'goal', false) ?? 0, dueField(data), demo ? 1 : 0, now());
  return goalOut(findRow(db, 'pf_goals', id, 'goal'));
}

function updateGoal(db, id, data) {
  const old = findRow(db, 'pf_goals', id, 'goal');
  const name = data.name === undefined ? old.name : textField(data, 'name', 'goal', true);
  const target = data.targetAmount === undefined ? old.target_amount : amountField(data, 'targetAmount', 'goal', true);
  const saved = data.savedAmount === undefined ? old.saved_amount : amountField(data, 'savedAmount', 'goal', true);
  const due = data.dueDate === undefined ? old.due_date : dueField(data);
  db.prepare('UPDATE pf_goals SET name = ?, target_amount = ?, saved_amount = ?, due_date = ?, demo = 0 WHERE id = ?')
    .run(name, target, saved, due, id);
  return null;
}

function createBudget(db, data, demo = false) {
  const id = randomUUID();
  db.prepare('INSERT INTO pf_budgets (id, category, monthly_limit, demo, created_at) VALUES (?, ?, ?, ?, ?)')
    .run(id, textField(data, 'category', 'budget', true), amountField(data, 'monthlyLimit', 'budget', true), demo ? 1 : 0, now());
  return budgetOut(findRow(db, 'pf_budgets', id, 'budget'));
}

function updateBudget(db, id, data) {
  const old = findRow(db, 'pf_budgets', id, 'budget');
  const category = data.category === undefined ? old.category : textField(data, 'category', 'budget', true);
  const limit = data.monthlyLimit === undefined ? old.monthly_limit : amountField(data, 'monthlyLimit', 'budget', true);
  db.prepare('UPDATE pf_budgets SET category = ?, monthly_limit = ?, demo = 0 WHERE id = ?').run(category, limit, id);
  return null;
}

function deleteRow(db, table, id, what) {
  findRow(db, table, id, what);
  db.prepare(`DELETE FROM ${table} WHERE id = ?`).run(id);
  return null;
}

function snapshot(db, monthText) {
  const month = monthText === '' ? localMonth() : monthText;
  if (!MONTH.test(month)) throw new OperationError(`The month must be YYYY-MM: ${monthText}`);
  const rows = db.prepare(
    `SELECT t.amount, t.category FROM bank_transactions t JOIN bank_accounts a ON a.id = t.account_id
     WHERE a.accounting = 0 AND substr(t.date, 1, 7) = ?`,
  ).all(month);
  let income = 0;
  let spending = 0;
  const byCategory = new Map();
  for (const r of rows) {
    if (r.amount > 0) income += r.amount;
    else {
      spending -= r.amount;
      byCategory.set(r.category, (byCategory.get(r.category) || 0) - r.amount);
    }
  }
  const budgets = db.prepare('SELECT * FROM pf_budgets ORDER BY category, created_at').all().map((b) => {
    const spent = byCategory.get(b.category) || 0;
    return { ...budgetOut(b), spent: formatCents(spent), left: formatCents(b.monthly_limit - spent) };
  });
  const goals = db.prepare('SELECT * FROM pf_goals ORDER BY created_at, id').all().map((g) => ({
    ...goalOut(g),
    remaining: formatCents(Math.max(0, g.target_amount - g.saved_amount)),
    progressPercent: g.target_amount === 0 ? 100 : Math.round((g.saved_amount * 10000) / g.target_amount) / 100,
  }));
  return {
    month,
    income: formatCents(income),
    spending: formatCents(spending),
    net: formatCents(income - spending),
    spendingByCategory: [...byCategory.entries()]
      .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
      .map(([category, cents]) => ({ category, amount: formatCents(cents) })),
    budgets,
    goals,
  };
}

function clearDemo(db) {
  db.prepare('DELETE FROM pf_goals WHERE demo = 1').run();
  db.prepare('DELETE FROM pf_budgets WHERE demo = 1').run();
  return null;
}

// Called by the bookkeeping demo reseed and clear inside their own write.
function reseedDemo(db) {
  clearDemo(db);
  createGoal(db, { name: 'Emergency fund', targetAmount: '5000.00', savedAmount: '1250.00' }, true);
  createGoal(db, { name: 'Holiday', targetAmount: '1800.00', savedAmount: '300.00' }, true);
  createBudget(db, { category: 'FOOD_AND_DRINK', monthlyLimit: '400.00' }, true);
  createBudget(db, { category: 'TRANSPORTATION', monthlyLimit: '150.00' }, true);
}

function op(name, fn) {
  register(name, (args, ctx) => {
    const db = ctx.db();
    return db.transaction(() => fn(db, args)).immediate();
  });
}

const data = (args, index, what) => objectArg(args, index, 'data', what);

op('pf-goals-list', (db) => db.prepare('SELECT * FROM pf_goals ORDER BY created_at, id').all().map(goalOut));
op('pf-goal-create', (db, args) => createGoal(db, data(args, 0, 'goal')));
op('pf-goal-update', (db, args) => updateGoal(db, requireText(args, 0, 'id'), data(args, 1, 'goal')));
op('pf-goal-delete', (db, args) => deleteRow(db, 'pf_goals', requireText(args, 0, 'id'), 'goal'));
op('pf-budgets-list', (db) => db.prepare('SELECT * FROM pf_budgets ORDER BY category, created_at').all().map(budgetOut));
op('pf-budget-create', (db, args) => createBudget(db, data(args, 0, 'budget')));
op('pf-budget-update', (db, args) => updateBudget(db, requireText(args, 0, 'id'), data(args, 1, 'budget')));
op('pf-budget-delete', (db, args) => deleteRow(db, 'pf_budgets', requireText(args, 0, 'id'), 'budget'));
op('pf-monthly-snapshot', (db, args) => snapshot(db, requireText(args, 0, 'month')));
op('pf-clear-demo', (db) => clearDemo(db));

module.exports = { reseedDemo, clearDemo };

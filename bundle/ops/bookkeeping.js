'use strict';
// Bookkeeping per business: a chart of accounts, transactions that each post
// a balanced journal entry, categorisation rules and suggestions, reports
// from the journal, and invoices. Money is integer cents everywhere inside;
// on the wire an amount is decimal text with two places ("-4.10").
// An empty business id means `activeBusinessId` of config.json, else
// "default".
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, parseJson, isObject, objectArg } = require('../lib/args');
const { register } = require('../lib/registry');
const { readSettings } = require('../lib/settings-file');
const { getSkillCredential, requireSkillCredential } = require('../lib/credentials');
const { localDate } = require('../lib/local-date');
const { isLoopback } = require('../lib/agent-runtime/providers');
const { toCents, formatCents } = require('../lib/money');
const { notSetUp, settingAddress } = require('../lib/outside-service');
const { addressPlace, where } = require('../lib/connected-services');

const TYPES = ['asset', 'liability', 'equity', 'income', 'expense'];
const STATUSES = ['draft', 'sent', 'paid', 'void'];
const DATE = /^\d{4}-\d{2}-\d{2}$/;

// Seeded on first use of a business. `role` marks the accounts the books
// post to by themselves; `line` is the tax schedule's line of an expense.
const SEED_ACCOUNTS = [
  { code: '1000', name: 'Bank', type: 'asset', role: 'bank' },
  { code: '1100', name: 'Accounts receivable', type: 'asset', role: 'receivable' },
  { code: '1900', name: 'Uncategorised (suspense)', type: 'asset', role: 'suspense' },
  { code: '2000', name: 'Accounts payable', type: 'liability' },
  { code: '3000', name: "Owner's equity", type: 'equity' },
  { code: '4000', name: 'Sales', type: 'income', role: 'sales' },
  { code: '4900', name: 'Other income', type: 'income' },
  { code: '5000', name: 'Advertising', type: 'expense', line: '8' },
  { code: '5100', name: 'Office expense', type: 'expense', line: '18' },
  { code: '5200', name: 'Supplies', type: 'expense', line: '22' },
  { code: '5300', name: 'Travel', type: 'expense', line: '24a' },
  { code: '5400', name: 'Meals', type: 'expense', line: '24b' },
  { code: '5500', name: 'Utilities', type: 'expense', line: '25' },
  { code: '5900', name: 'Other expenses', type: 'expense', line: '27a' },
];
const SCHEDULE_LINES = {
  8: 'Advertising',
  18: 'Office expense',
  22: 'Supplies',
  '24a': 'Travel',
  '24b': 'Deductible meals',
  25: 'Utilities',
  '27a': 'Other expenses',
};

function now() {
  return new Date().toISOString();
}

// ---- money ---------------------------------------------------------------------

// A quantity in hundredths times a price in cents, rounded half away from zero.
function lineAmount(hundredths, cents) {
  const product = hundredths * cents;
  if (!Number.isSafeInteger(product)) throw new OperationError('An invoice line is too large');
  return Math.sign(product) * Math.round(Math.abs(product) / 100);
}

// ---- arguments -----------------------------------------------------------------

function textMember(obj, key, what, { required = false } = {}) {
  const v = obj[key];
  if (v === undefined || v === null) {
    if (required) throw new OperationError(`The ${what} needs ${key}`);
    return '';
  }
  if (typeof v !== 'string') throw new OperationError(`The ${what} ${key} must be a text`);
  return v.trim();
}

function dateMember(obj, key, what, fallback) {
  const v = textMember(obj, key, what, { required: fallback === undefined });
  if (v === '' && fallback !== undefined) return fallback;
  if (!DATE.test(v) || Number.isNaN(Date.parse(`${v}T00:00:00Z`)) || new Date(`${v}T00:00:00Z`).toISOString().slice(0, 10) !== v) {
    throw new OperationError(`The ${what} ${key} must be a date YYYY-MM-DD: ${v}`);
  }
  return v;
}

function today() {
  return localDate();
}

function businessOf(text) {
  if (typeof text === 'string' && text !== '') return text;
  const active = readSettings().activeBusinessId;
  return typeof active === 'string' && active !== '' ? active : 'default';
}

// ---- accounts ------------------------------------------------------------------

function accountOut(row) {
  return {
    id: row.id,
    businessId: row.business_id,
    code: row.code,
    name: row.name,
    type: row.type,
    role: row.role,
    scheduleCLine: row.schedule_line,
    active: row.active === 1,
  };
}

function ensureChart(db, business) {
  const has = db.prepare('SELECT 1 FROM acc_accounts WHERE business_id = ? LIMIT 1').get(business);
  if (has) return;
  const insert = db.prepare(
    'INSERT INTO acc_accounts (id, business_id, code, name, type, role, schedule_line, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
  );
  const at = now();
  for (const a of SEED_ACCOUNTS) insert.run(randomUUID(), business, a.code, a.name, a.type, a.role || null, a.line || null, at);
}

function roleAccount(db, business, role) {
  ensureChart(db, business);
  const row = db.prepare('SELECT * FROM acc_accounts WHERE business_id = ? AND role = ?').get(business, role);
  if (!row) throw new OperationError(`The books of ${business} have no ${role} account`);
  return row;
}

function findAccount(db, id) {
  const row = db.prepare('SELECT * FROM acc_accounts WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown account: ${id}`);
  return row;
}

function accountIn(db, business, id, what) {
  const row = findAccount(db, id);
  if (row.business_id !== business) throw new OperationError(`The ${what} ${id} belongs to another business`);
  return row;
}

function listAccounts(db, business, activeOnly) {
  ensureChart(db, business);
  const sql = `SELECT * FROM acc_accounts WHERE business_id = ?${activeOnly ? ' AND active = 1' : ''} ORDER BY code`;
  return db.prepare(sql).all(business).map(accountOut);
}

function accountFields(data, old) {
  const code = data.code === undefined ? old.code : textMember(data, 'code', 'account');
  const name = data.name === undefined ? old.name : textMember(data, 'name', 'account');
  const type = data.type === undefined ? old.type : textMember(data, 'type', 'account');
  if (code === '' || name === '') throw new OperationError('An account needs a code and a name');
  if (!TYPES.includes(type)) throw new OperationError(`Unknown account type: ${type} (asset, liability, equity, income or expense)`);
  let line = old.schedule_line;
  if (data.scheduleCLine !== undefined) line = textMember(data, 'scheduleCLine', 'account') || null;
  let active = old.active;
  if (data.active !== undefined) {
    if (typeof data.active !== 'boolean') throw new OperationError('The account active must be true or false');
    active = data.active ? 1 : 0;
  }
  return { code, name, type, line, active };
}

function codeTaken(db, business, code, id) {
  const row = db.prepare('SELECT id FROM acc_accounts WHERE business_id = ? AND code = ?').get(business, code);
  if (row && row.id !== id) throw new OperationError(`Account code ${code} is already used`);
}

function createAccount(db, data, business) {
  ensureChart(db, business);
  const f = accountFields(data, { schedule_line: null, active: 1 });
  codeTaken(db, business, f.code, null);
  const id = randomUUID();
  db.prepare(
    'INSERT INTO acc_accounts (id, business_id, code, name, type, schedule_line, active, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
  ).run(id, business, f.code, f.name, f.type, f.line, f.active, now());
  return accountOut(findAccount(db, id));
}

function postingCount(db, id) {
  return db.prepare('SELECT COUNT(*) AS n FROM acc_lines WHERE account_id = ?').get(id).n;
}

function updateAccount(db, id, patch) {
  const old = findAccount(db, id);
  const f = accountFields(patch, old);
  codeTaken(db, old.business_id, f.code, id);
  if (f.type !== old.type && postingCount(db, id) > 0) {
    throw new OperationError(`The account ${old.code} has postings; its type cannot change`);
  }
  db.prepare('UPDATE acc_accounts SET code = ?, name = ?, type = ?, schedule_line = ?, active = ? WHERE id = ?').run(
    f.code, f.name, f.type, f.line, f.active, id,
  );
  return accountOut(findAccount(db, id));
}

function deleteAccount(db, id) {
  const old = findAccount(db, id);
  if (postingCount(db, id) > 0) throw new OperationError(`The account ${old.code} has postings and cannot be deleted`);
  if (old.role) throw new OperationError(`The account ${old.code} is kept by the books and cannot be deleted`);
  const used = db.prepare('SELECT 1 FROM acc_rules WHERE category_account_id = ? LIMIT 1').get(id);
  if (used) throw new OperationError(`The account ${old.code} is used by a rule`);
  db.prepare('DELETE FROM acc_accounts WHERE id = ?').run(id);
  return null;
}

// ---- journal -------------------------------------------------------------------

// Writes one entry; refused unless it has two or more lines that balance.
function postEntry(db, business, { date, memo, sourceType, sourceId, lines }) {
  const real = lines.filter((l) => l.debit !== 0 || l.credit !== 0);
  if (real.length < 2) throw new OperationError('A journal entry needs at least two lines');
  let debits = 0;
  let credits = 0;
  for (const l of real) {
    if (!Number.isSafeInteger(l.debit) || !Number.isSafeInteger(l.credit) || l.debit < 0 || l.credit < 0) {
      throw new OperationError('Journal lines carry whole, non-negative cents');
    }
    accountIn(db, business, l.accountId, 'account');
    debits += l.debit;
    credits += l.credit;
  }
  if (debits !== credits) {
    throw new OperationError(`The journal entry does not balance: debits ${formatCents(debits)}, credits ${formatCents(credits)}`);
  }
  const id = randomUUID();
  db.prepare(
    'INSERT INTO acc_entries (id, business_id, date, memo, source_type, source_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)',
  ).run(id, business, date, memo, sourceType, sourceId, now());
  const insert = db.prepare('INSERT INTO acc_lines (entry_id, account_id, debit, credit) VALUES (?, ?, ?, ?)');
  for (const l of real) insert.run(id, l.accountId, l.debit, l.credit);
  return id;
}

function removeEntries(db, sourceType, sourceId) {
  db.prepare('DELETE FROM acc_entries WHERE source_type = ? AND source_id = ?').run(sourceType, sourceId);
}

function entryIdOf(db, sourceType, sourceId) {
  const row = db.prepare('SELECT id FROM acc_entries WHERE source_type = ? AND source_id = ?').get(sourceType, sourceId);
  return row ? row.id : null;
}

function listEntries(db, filter) {
  const business = businessOf(filter.businessId === undefined ? '' : textMember(filter, 'businessId', 'filter'));
  const where = ['e.business_id = ?'];
  const params = [business];
  if (filter.from !== undefined && filter.from !== null) {
    where.push('e.date >= ?');
    params.push(dateMember(filter, 'from', 'filter'));
  }
  if (filter.to !== undefined && filter.to !== null) {
    where.push('e.date <= ?');
    params.push(dateMember(filter, 'to', 'filter'));
  }
  if (filter.accountId !== undefined && filter.accountId !== null) {
    where.push('EXISTS (SELECT 1 FROM acc_lines x WHERE x.entry_id = e.id AND x.account_id = ?)');
    params.push(textMember(filter, 'accountId', 'filter'));
  }
  const entries = db.prepare(`SELECT * FROM acc_entries e WHERE ${where.join(' AND ')} ORDER BY e.date, e.created_at`).all(...params);
  const lines = db.prepare('SELECT * FROM acc_lines WHERE entry_id = ? ORDER BY seq');
  return entries.map((e) => ({
    id: e.id,
    businessId: e.business_id,
    date: e.date,
    memo: e.memo,
    sourceType: e.source_type,
    sourceId: e.source_id,
    lines: lines.all(e.id).map((l) => ({ accountId: l.account_id, debit: formatCents(l.debit), credit: formatCents(l.credit) })),
  }));
}

// ---- transactions --------------------------------------------------------------

// The text that groups a merchant's transactions: the first two words of
// the description, without digits and punctuation.
function merchantKey(description) {
  const words = description.toLowerCase().replace(/[^\p{L}]+/gu, ' ').trim().split(' ').filter(Boolean);
  return words.slice(0, 2).join(' ');
}

function txOut(db, row) {
  return {
    id: row.id,
    businessId: row.business_id,
    date: row.date,
    description: row.description,
    amount: formatCents(row.amount),
    categoryAccountId: row.category_account_id,
    accountId: row.account_id,
    merchantKey: row.merchant_key,
    externalId: row.external_id,
    demo: row.demo === 1,
    journalEntryId: entryIdOf(db, 'transaction', row.id),
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  };
}

function findTx(db, id) {
  const row = db.prepare('SELECT * FROM acc_transactions WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown transaction: ${id}`);
  return row;
}

function ruleCategory(db, business, description) {
  const text = description.toLowerCase();
  for (const r of db.prepare('SELECT * FROM acc_rules WHERE business_id = ? ORDER BY seq').all(business)) {
    if (text.includes(r.match_text.toLowerCase())) return r.category_account_id;
  }
  return null;
}

// The stored fields of a transaction from the page's data over the old ones.
function txFields(db, business, data, old) {
  const description = data.description === undefined ? old.description : textMember(data, 'description', 'transaction');
  const date = data.date === undefined ? old.date : dateMember(data, 'date', 'transaction');
  const amount = data.amount === undefined ? old.amount : toCents(data.amount, 'transaction amount');
  if (amount === 0) throw new OperationError('A transaction amount must not be zero');
  let category = old.category_account_id;
  if (data.categoryAccountId !== undefined) category = textMember(data, 'categoryAccountId', 'transaction') || null;
  let account = old.account_id;
  if (data.accountId !== undefined) account = textMember(data, 'accountId', 'transaction') || null;
  if (!account) account = roleAccount(db, business, 'bank').id;
  const side = accountIn(db, business, account, 'account');
  if (side.type !== 'asset' && side.type !== 'liability') {
    throw new OperationError(`The money side of a transaction must be an asset or liability account: ${side.code}`);
  }
  if (category) {
    accountIn(db, business, category, 'category account');
    if (category === account) throw new OperationError('A transaction cannot be categorised to its own money account');
  }
  return { description, date, amount, category, account, key: merchantKey(description) };
}

// Money in: the money side is debited; money out: it is credited.
function postTx(db, business, id, f) {
  const other = f.category || roleAccount(db, business, 'suspense').id;
  const cents = Math.abs(f.amount);
  const moneyIn = f.amount > 0;
  postEntry(db, business, {
    date: f.date,
    memo: f.description,
    sourceType: 'transaction',
    sourceId: id,
    lines: [
      { accountId: f.account, debit: moneyIn ? cents : 0, credit: moneyIn ? 0 : cents },
      { accountId: other, debit: moneyIn ? 0 : cents, credit: moneyIn ? cents : 0 },
    ],
  });
}

function createTx(db, data, business, { externalId = null, demo = false } = {}) {
  ensureChart(db, business);
  const blank = { description: undefined, date: undefined, amount: undefined, category_account_id: null, account_id: null };
  for (const key of ['date', 'amount']) {
    if (data[key] === undefined || data[key] === null) throw new OperationError(`The transaction needs ${key}`);
  }
  if (data.description === undefined) data = { ...data, description: '' };
  const f = txFields(db, business, data, blank);
  if (f.description === '') throw new OperationError('A transaction needs a description');
  if (!f.category) f.category = ruleCategory(db, business, f.description);
  const id = randomUUID();
  const at = now();
  db.prepare(
    `INSERT INTO acc_transactions (id, business_id, date, description, amount, category_account_id, account_id,
       merchant_key, external_id, demo, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  ).run(id, business, f.date, f.description, f.amount, f.category, f.account, f.key, externalId, demo ? 1 : 0, at, at);
  postTx(db, business, id, f);
  return txOut(db, findTx(db, id));
}

function updateTx(db, id, patch) {
  const old = findTx(db, id);
  const f = txFields(db, old.business_id, patch, old);
  if (f.description === '') throw new OperationError('A transaction needs a description');
  db.prepare(
    `UPDATE acc_transactions SET date = ?, description = ?, amount = ?, category_account_id = ?, account_id = ?,
       merchant_key = ?, updated_at = ? WHERE id = ?`,
  ).run(f.date, f.description, f.amount, f.category, f.account, f.key, now(), id);
  removeEntries(db, 'transaction', id);
  postTx(db, old.business_id, id, f);
  return txOut(db, findTx(db, id));
}

function deleteTx(db, id) {
  findTx(db, id);
  removeEntries(db, 'transaction', id);
  db.prepare('DELETE FROM acc_transactions WHERE id = ?').run(id);
  return null;
}

// The same external id twice updates the one transaction it made.
function upsertExternal(db, data, business) {
  const externalId = textMember(data, 'externalId', 'transaction', { required: true });
  if (externalId === '') throw new OperationError('The transaction needs externalId');
  const row = db.prepare('SELECT id FROM acc_transactions WHERE business_id = ? AND external_id = ?').get(business, externalId);
  if (row) return updateTx(db, row.id, data);
  return createTx(db, data, business, { externalId });
}

// Removes the transaction an outside source made; nothing when there is none.
function deleteExternal(db, business, externalId) {
  const row = db.prepare('SELECT id FROM acc_transactions WHERE business_id = ? AND external_id = ?').get(business, externalId);
  if (row) deleteTx(db, row.id);
}

// Newest first; the id settles ties, so pages never overlap or skip a row.
const LEDGER_ORDER = 'ORDER BY date DESC, created_at DESC, id DESC';
const MAX_OFFSET = 2147483647;

// A paging text: empty for none, else a whole number within its bounds.
function pagingNumber(text, label, low, high) {
  if (text === undefined || text === '') return null;
  const n = /^\d{1,10}$/.test(text) ? Number(text) : NaN;
  if (!(n >= low && n <= high)) throw new OperationError(`The ${label} must be a whole number from ${low} to ${high}: ${text}`);
  return n;
}

// Without a limit the whole ledger (from `offset` on); with one, that page
// and the number of rows in the ledger.
function listTx(db, business, offsetText, limitText) {
  const offset = pagingNumber(offsetText, 'offset', 0, MAX_OFFSET) || 0;
  const limit = pagingNumber(limitText, 'limit', 1, 1000);
  ensureChart(db, business);
  const rows = db
    .prepare(`SELECT * FROM acc_transactions WHERE business_id = ? ${LEDGER_ORDER} LIMIT ? OFFSET ?`)
    .all(business, limit === null ? -1 : limit, offset)
    .map((r) => txOut(db, r));
  if (limit === null) return rows;
  const { total } = db.prepare('SELECT COUNT(*) AS total FROM acc_transactions WHERE business_id = ?').get(business);
  return { items: rows, total };
}

function listExternal(db, limitText) {
  let limit = 100;
  if (limitText !== '') {
    if (!/^\d{1,4}$/.test(limitText) || Number(limitText) < 1 || Number(limitText) > 1000) {
      throw new OperationError(`The limit must be a whole number from 1 to 1000: ${limitText}`);
    }
    limit = Number(limitText);
  }
  return db
    .prepare('SELECT * FROM acc_transactions WHERE external_id IS NOT NULL ORDER BY date DESC, created_at DESC LIMIT ?')
    .all(limit)
    .map((r) => txOut(db, r));
}

// ---- rules and suggestions -----------------------------------------------------

function ruleOut(r) {
  return { id: r.id, businessId: r.business_id, match: r.match_text, categoryAccountId: r.category_account_id, createdAt: r.created_at };
}

function upsertRule(db, data, business) {
  ensureChart(db, business);
  const match = textMember(data, 'match', 'rule', { required: true });
  const category = textMember(data, 'categoryAccountId', 'rule', { required: true });
  if (match === '') throw new OperationError('A rule needs a merchant text to match');
  accountIn(db, business, category, 'category account');
  const id = textMember(data, 'id', 'rule');
  if (id !== '') {
    const old = db.prepare('SELECT * FROM acc_rules WHERE id = ?').get(id);
    if (!old) throw new OperationError(`Unknown rule: ${id}`);
    db.prepare('UPDATE acc_rules SET match_text = ?, category_account_id = ? WHERE id = ?').run(match, category, id);
    return ruleOut(db.prepare('SELECT * FROM acc_rules WHERE id = ?').get(id));
  }
  const newId = randomUUID();
  db.prepare('INSERT INTO acc_rules (id, business_id, match_text, category_account_id, created_at) VALUES (?, ?, ?, ?, ?)').run(
    newId, business, match, category, now(),
  );
  return ruleOut(db.prepare('SELECT * FROM acc_rules WHERE id = ?').get(newId));
}

function deleteRule(db, id) {
  const gone = db.prepare('DELETE FROM acc_rules WHERE id = ?').run(id).changes;
  if (gone === 0) throw new OperationError(`Unknown rule: ${id}`);
  return null;
}

// Uncategorised transactions grouped by merchant, with the category most
// used for that merchant elsewhere as the suggestion.
function listSuggestions(db, opts) {
  const business = businessOf(textMember(opts, 'businessId', 'options'));
  ensureChart(db, business);
  const groups = db
    .prepare(
      `SELECT merchant_key, COUNT(*) AS n, SUM(amount) AS total, MIN(description) AS sample
         FROM acc_transactions t
        WHERE business_id = ? AND category_account_id IS NULL AND merchant_key <> ''
          AND NOT EXISTS (SELECT 1 FROM acc_dismissed d WHERE d.business_id = t.business_id AND d.merchant_key = t.merchant_key)
        GROUP BY merchant_key ORDER BY n DESC, merchant_key`,
    )
    .all(business);
  const usual = db.prepare(
    `SELECT category_account_id AS id, COUNT(*) AS n FROM acc_transactions
      WHERE business_id = ? AND merchant_key = ? AND category_account_id IS NOT NULL
      GROUP BY category_account_id ORDER BY n DESC LIMIT 1`,
  );
  return groups.map((g) => {
    const best = usual.get(business, g.merchant_key);
    return {
      merchantKey: g.merchant_key,
      count: g.n,
      total: formatCents(g.total),
      sampleDescription: g.sample,
      suggestedAccountId: best ? best.id : null,
    };
  });
}

function applySuggestion(db, opts) {
  if (!isObject(opts)) throw new OperationError('The suggestion options must be a JSON object');
  const business = businessOf(textMember(opts, 'businessId', 'options'));
  const key = textMember(opts, 'merchantKey', 'options', { required: true });
  const category = textMember(opts, 'categoryAccountId', 'options', { required: true });
  accountIn(db, business, category, 'category account');
  const rows = db
    .prepare('SELECT id FROM acc_transactions WHERE business_id = ? AND merchant_key = ? AND category_account_id IS NULL')
    .all(business, key);
  for (const r of rows) updateTx(db, r.id, { categoryAccountId: category });
  let rule = null;
  if (opts.createRule === true) rule = upsertRule(db, { match: key, categoryAccountId: category }, business);
  return { merchantKey: key, updated: rows.length, rule };
}

function dismissSuggestion(db, key) {
  db.prepare('INSERT OR IGNORE INTO acc_dismissed (business_id, merchant_key) VALUES (?, ?)').run(businessOf(''), key);
  return null;
}

// The configured model picks one account of the chart for a description.
async function aiGuess(db, input) {
  if (!isObject(input)) throw new OperationError('The guess input must be a JSON object');
  const business = businessOf(textMember(input, 'businessId', 'input'));
  const description = textMember(input, 'description', 'input', { required: true });
  if (description === '') throw new OperationError('The guess needs a description');
  const amount = input.amount === undefined ? null : formatCents(toCents(input.amount, 'amount'));
  const accounts = listAccounts(db, business, true).filter((a) => a.type === 'income' || a.type === 'expense');
  const chart = accounts.map((a) => `${a.code} ${a.name} (${a.type})`).join('\n');
  const persona =
    'You categorise bank transactions for a small business. Answer with the code of exactly one account ' +
    `of this chart and nothing else:\n${chart}`;
  const message = `Transaction: ${description}${amount === null ? '' : `, amount ${amount}`}`;
  const { runAgentTurn } = require('../lib/agent-runtime');
  const turn = await runAgentTurn({ message, persona, db });
  const answer = String(turn.response || '').trim();
  const code = (/\b\d{3,6}\b/.exec(answer) || [''])[0];
  const hit = accounts.find((a) => a.code === code) || accounts.find((a) => answer.toLowerCase().includes(a.name.toLowerCase()));
  return { accountId: hit ? hit.id : null, code: hit ? hit.code : null, name: hit ? hit.name : null, answer };
}

// ---- reports -------------------------------------------------------------------

function periodDate(text, what) {
  if (text === '') return null;
  return dateMember({ [what]: text }, what, 'period');
}

function plSummary(db, from, to, business) {
  ensureChart(db, business);
  const rows = db
    .prepare(
      `SELECT a.id, a.code, a.name, a.type, SUM(l.debit) AS debit, SUM(l.credit) AS credit
         FROM acc_lines l JOIN acc_entries e ON e.id = l.entry_id JOIN acc_accounts a ON a.id = l.account_id
        WHERE e.business_id = ? AND a.type IN ('income', 'expense')
          AND (? IS NULL OR e.date >= ?) AND (? IS NULL OR e.date <= ?)
        GROUP BY a.id ORDER BY a.code`,
    )
    .all(business, from, from, to, to);
  let income = 0;
  let expenses = 0;
  const lines = rows.map((r) => {
    const cents = r.type === 'income' ? r.credit - r.debit : r.debit - r.credit;
    if (r.type === 'income') income += cents;
    else expenses += cents;
    return { accountId: r.id, code: r.code, name: r.name, type: r.type, amount: formatCents(cents) };
  });
  return { from, to, businessId: business, income: formatCents(income), expenses: formatCents(expenses), net: formatCents(income - expenses), lines };
}

function csvCell(text) {
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// Expense totals per line of the tax schedule for one year, from the journal.
function scheduleC(db, opts) {
  if (!isObject(opts)) throw new OperationError('The export options must be a JSON object');
  const year = typeof opts.year === 'number' ? String(opts.year) : textMember(opts, 'year', 'options');
  if (!/^\d{4}$/.test(year)) throw new OperationError(`The export needs a year such as 2026: ${year}`);
  const business = businessOf(textMember(opts, 'businessId', 'options'));
  ensureChart(db, business);
  const rows = db
    .prepare(
      `SELECT COALESCE(a.schedule_line, '27a') AS line, SUM(l.debit) - SUM(l.credit) AS cents
         FROM acc_lines l JOIN acc_entries e ON e.id = l.entry_id JOIN acc_accounts a ON a.id = l.account_id
        WHERE e.business_id = ? AND a.type = 'expense' AND e.date >= ? AND e.date <= ?
        GROUP BY line`,
    )
    .all(business, `${year}-01-01`, `${year}-12-31`);
  const order = (l) => [parseInt(l, 10), l];
  rows.sort((a, b) => order(a.line)[0] - order(b.line)[0] || a.line.localeCompare(b.line));
  let total = 0;
  const lines = rows.map((r) => {
    total += r.cents;
    return { line: r.line, description: SCHEDULE_LINES[r.line] || 'Other expenses', amount: formatCents(r.cents) };
  });
  const csv = ['line,description,amount', ...lines.map((l) => [l.line, csvCell(l.description), l.amount].join(',')), `total,Total expenses,${formatCents(total)}`]
    .join('\n')
    .concat('\n');
  return { year: Number(year), businessId: business, lines, total: formatCents(total), csv };
}

// ---- invoices ------------------------------------------------------------------

function invoiceOut(r) {
  return {
    id: r.id,
    businessId: r.business_id,
    number: r.number,
    customerName: r.customer_name,
    customerEmail: r.customer_email,
    issueDate: r.issue_date,
    dueDate: r.due_date,
    status: r.status,
    lines: JSON.parse(r.lines),
    total: formatCents(r.total),
    notes: r.notes,
    demo: r.demo === 1,
    createdAt: r.created_at,
  };
}

function findInvoice(db, id) {
  const row = db.prepare('SELECT * FROM acc_invoices WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown invoice: ${id}`);
  return row;
}

function invoiceLines(data) {
  if (!Array.isArray(data.lines) || data.lines.length === 0) throw new OperationError('An invoice needs at least one line');
  let total = 0;
  const lines = data.lines.map((l, i) => {
    if (!isObject(l)) throw new OperationError(`Invoice line ${i + 1} must be a JSON object`);
    const description = textMember(l, 'description', `invoice line ${i + 1}`);
    const hundredths = toCents(l.quantity === undefined ? '1' : l.quantity, `quantity of line ${i + 1}`);
    if (hundredths <= 0) throw new OperationError(`The quantity of line ${i + 1} must be positive`);
    const price = toCents(l.unitPrice, `unit price of line ${i + 1}`);
    const amount = lineAmount(hundredths, price);
    total += amount;
    return { description, quantity: formatCents(hundredths).replace(/\.00$/, ''), unitPrice: formatCents(price), amount: formatCents(amount) };
  });
  if (total <= 0) throw new OperationError('An invoice total must be positive');
  return { lines, total };
}

function createInvoice(db, data, business, { demo = false } = {}) {
  if (!isObject(data)) throw new OperationError('The invoice must be a JSON object');
  ensureChart(db, business);
  const customer = textMember(data, 'customerName', 'invoice', { required: true });
  if (customer === '') throw new OperationError('An invoice needs a customer name');
  const email = textMember(data, 'customerEmail', 'invoice');
  const issue = dateMember(data, 'issueDate', 'invoice', today());
  const due = dateMember(data, 'dueDate', 'invoice', issue);
  const { lines, total } = invoiceLines(data);
  const next = db.prepare('SELECT COALESCE(MAX(number), 0) + 1 AS n FROM acc_invoices WHERE business_id = ?').get(business).n;
  const id = randomUUID();
  db.prepare(
    `INSERT INTO acc_invoices (id, business_id, number, customer_name, customer_email, issue_date, due_date, status,
       lines, total, notes, demo, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'draft', ?, ?, ?, ?, ?)`,
  ).run(id, business, next, customer, email, issue, due, JSON.stringify(lines), total, textMember(data, 'notes', 'invoice'), demo ? 1 : 0, now());
  return invoiceOut(findInvoice(db, id));
}

// Sent: receivable against sales. Paid: that, and the bank against the
// receivable. Draft and void post nothing.
function postInvoice(db, inv) {
  removeEntries(db, 'invoice', inv.id);
  removeEntries(db, 'invoice-payment', inv.id);
  if (inv.status !== 'sent' && inv.status !== 'paid') return;
  const b = inv.business_id;
  const receivable = roleAccount(db, b, 'receivable').id;
  const memo = `Invoice ${inv.number} ${inv.customer_name}`;
  postEntry(db, b, {
    date: inv.issue_date,
    memo,
    sourceType: 'invoice',
    sourceId: inv.id,
    lines: [
      { accountId: receivable, debit: inv.total, credit: 0 },
      { accountId: roleAccount(db, b, 'sales').id, debit: 0, credit: inv.total },
    ],
  });
  if (inv.status === 'paid') {
    postEntry(db, b, {
      date: today() < inv.issue_date ? inv.issue_date : today(),
      memo: `Payment of ${memo}`,
      sourceType: 'invoice-payment',
      sourceId: inv.id,
      lines: [
        { accountId: roleAccount(db, b, 'bank').id, debit: inv.total, credit: 0 },
        { accountId: receivable, debit: 0, credit: inv.total },
      ],
    });
  }
}

function setInvoiceStatus(db, id, status) {
  if (!STATUSES.includes(status)) throw new OperationError(`Unknown invoice status: ${status} (draft, sent, paid or void)`);
  const inv = findInvoice(db, id);
  db.prepare('UPDATE acc_invoices SET status = ? WHERE id = ?').run(status, id);
  postInvoice(db, { ...inv, status });
  return null;
}

function deleteInvoice(db, id) {
  findInvoice(db, id);
  removeEntries(db, 'invoice', id);
  removeEntries(db, 'invoice-payment', id);
  db.prepare('DELETE FROM acc_invoices WHERE id = ?').run(id);
  return null;
}

function invoiceFor(db, business, data) {
  const id = textMember(data, 'invoiceId', 'request', { required: true });
  const inv = findInvoice(db, id);
  if (inv.business_id !== business) throw new OperationError(`The invoice ${id} belongs to another business`);
  return inv;
}

// ---- outside services ------------------------------------------------------------

// What a sentence calls the address in config.json member `key`: the place a
// person sets it, or the environment variable while that overrides it.
function addressName(key, envName) {
  if (process.env[envName]) return envName;
  const place = addressPlace(key);
  return place ? `The address in ${where(place.section)}` : key;
}

// A service address a person set, overridden by the environment. A web
// service's address must be https (plain http only to this computer).
function serviceUrl(key, envName, what, { web = false } = {}) {
  const text = process.env[envName] || settingAddress(key);
  if (!text) throw new OperationError(notSetUp(what, addressPlace(key)));
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new OperationError(`${addressName(key, envName)} is not a URL: ${text}`);
  }
  if (url.password) throw new OperationError(`${addressName(key, envName)} must not hold a password; the credential store keeps it`);
  if (web && url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopback(url.hostname))) {
    throw new OperationError(`${addressName(key, envName)} must use https (plain http only on this computer): ${url.origin}`);
  }
  return url;
}

async function credential(key, business) {
  try {
    return await getSkillCredential(key, business);
  } catch (err) {
    throw new OperationError(`Could not read ${key}: ${err.message}`);
  }
}

// Why the mail server took no message, said for a person: a server that
// cannot be reached or refuses the login names where it is set up.
function mailFailure(err, options) {
  const place = where('Invoice e-mail');
  if (err && err.code === 'EAUTH') return `the mail server refused the user name or password; check them in ${place}`;
  if (err && ['ESOCKET', 'ECONNECTION', 'ETIMEDOUT', 'EDNS'].includes(err.code)) {
    return `the mail server ${options.host}:${options.port} could not be reached; check its address in ${place}`;
  }
  return (err && err.message) || String(err);
}

async function emailInvoice(db, business, data) {
  if (!isObject(data)) throw new OperationError('The e-mail request must be a JSON object');
  const inv = invoiceFor(db, business, data);
  const to = textMember(data, 'to', 'request') || inv.customer_email;
  if (!to) throw new OperationError(`Invoice ${inv.number} has no customer e-mail address`);
  const url = serviceUrl('smtpUrl', 'QV_SMTP_URL', 'Invoice e-mail');
  if (url.protocol !== 'smtps:' && url.protocol !== 'smtp:') throw new OperationError(`${addressName('smtpUrl', 'QV_SMTP_URL')} must be smtp:// or smtps://: ${url.protocol}`);
  const loopback = isLoopback(url.hostname);
  const options = {
    host: url.hostname.replace(/^\[|\]$/g, ''),
    port: Number(url.port) || (url.protocol === 'smtps:' ? 465 : 587),
    secure: url.protocol === 'smtps:',
    requireTLS: url.protocol === 'smtp:' && !loopback,
    ignoreTLS: url.protocol === 'smtp:' && loopback,
  };
  if (url.username) options.auth = { user: decodeURIComponent(url.username), pass: await requireSkillCredential('SMTP_PASSWORD', business, 'Invoice e-mail') };
  const settings = readSettings();
  const from = textMember(data, 'from', 'request') || (typeof settings.smtpFrom === 'string' && settings.smtpFrom) || `invoices@${options.host}`;
  const o = invoiceOut(inv);
  const body = [
    textMember(data, 'message', 'request') || `Invoice ${o.number} for ${o.customerName}`,
    '',
    ...o.lines.map((l) => `${l.description}  ${l.quantity} x ${l.unitPrice} = ${l.amount}`),
    `Total: ${o.total}`,
    `Due: ${o.dueDate}`,
  ].join('\n');
  const nodemailer = require('nodemailer');
  const transport = nodemailer.createTransport(options);
  try {
    const info = await transport.sendMail({ from, to, subject: textMember(data, 'subject', 'request') || `Invoice ${o.number}`, text: body });
    return { sent: true, to, messageId: info.messageId };
  } catch (err) {
    throw new OperationError(`Could not send invoice ${o.number}: ${mailFailure(err, options)}`);
  } finally {
    transport.close();
  }
}

// POST base + path with the payment service's key; its JSON answer.
async function paymentsCall(business, path, body, what) {
  const url = serviceUrl('paymentsBaseUrl', 'QV_PAYMENTS_BASE_URL', what, { web: true });
  const key = await requireSkillCredential('PAYMENTS_API_KEY', business, what);
  const headers = { 'content-type': 'application/json', authorization: `Bearer ${key.trim()}` };
  let res;
  try {
    res = await fetch(`${url.toString().replace(/\/+$/, '')}${path}`, {
      method: 'POST', headers, body: JSON.stringify(body), signal: AbortSignal.timeout(15000),
    });
  } catch (err) {
    throw new OperationError(`${what} could not reach the payment service: ${err.message}`);
  }
  const text = await res.text();
  let answer;
  try {
    answer = JSON.parse(text);
  } catch {
    answer = null;
  }
  if (!res.ok) {
    const said = answer && typeof answer.error === 'string' ? answer.error : `status ${res.status}`;
    throw new OperationError(`${what} was refused by the payment service: ${said}`);
  }
  if (!isObject(answer) || typeof answer.url !== 'string') throw new OperationError(`${what}: the payment service answered without a url`);
  return answer;
}

async function checkout(db, business, data) {
  if (!isObject(data)) throw new OperationError('The checkout request must be a JSON object');
  const o = invoiceOut(invoiceFor(db, business, data));
  if (o.status === 'paid' || o.status === 'void') throw new OperationError(`Invoice ${o.number} is ${o.status}`);
  const answer = await paymentsCall(business, '/checkout-sessions', {
    invoiceId: o.id,
    number: o.number,
    amount: o.total,
    currency: textMember(data, 'currency', 'request') || 'usd',
    customerEmail: o.customerEmail,
    description: `Invoice ${o.number}`,
    successUrl: textMember(data, 'successUrl', 'request'),
    cancelUrl: textMember(data, 'cancelUrl', 'request'),
  }, 'Checkout');
  return { invoiceId: o.id, url: answer.url, sessionId: typeof answer.id === 'string' ? answer.id : null };
}

async function customerBilling(business, text) {
  if (text === '') throw new OperationError('Customer billing needs data with customerEmail');
  const data = parseJson(text, 'billing request');
  if (!isObject(data)) throw new OperationError('The billing request must be a JSON object');
  const email = textMember(data, 'customerEmail', 'billing request', { required: true });
  const answer = await paymentsCall(business, '/billing-sessions', {
    customerEmail: email,
    returnUrl: textMember(data, 'returnUrl', 'billing request'),
  }, 'Customer billing');
  return { url: answer.url };
}

// ---- demonstration data ----------------------------------------------------------

// The whole set the reseed adds, the personal-finance goals and budgets with it.
function clearDemo(db, business) {
  for (const t of db.prepare('SELECT id FROM acc_transactions WHERE business_id = ? AND demo = 1').all(business)) deleteTx(db, t.id);
  for (const i of db.prepare('SELECT id FROM acc_invoices WHERE business_id = ? AND demo = 1').all(business)) deleteInvoice(db, i.id);
  require('./personal-finance').clearDemo(db);
  return null;
}

function reseedDemo(db, business) {
  clearDemo(db, business);
  const code = (c) => db.prepare('SELECT id FROM acc_accounts WHERE business_id = ? AND code = ?').get(business, c);
  ensureChart(db, business);
  const year = today().slice(0, 4);
  const demo = [
    { date: `${year}-01-05`, description: 'Client payment Example Ltd', amount: '1200.00', category: '4000' },
    { date: `${year}-01-09`, description: 'Coffee Corner 1123', amount: '-4.10', category: '5400' },
    { date: `${year}-01-12`, description: 'Paper Supplies Co', amount: '-36.45', category: '5200' },
    { date: `${year}-01-20`, description: 'City Power utility bill', amount: '-82.00', category: '5500' },
    { date: `${year}-02-02`, description: 'Coffee Corner 2231', amount: '-3.90', category: null },
  ];
  for (const d of demo) {
    const cat = d.category && code(d.category);
    createTx(db, { date: d.date, description: d.description, amount: d.amount, categoryAccountId: cat ? cat.id : null }, business, { demo: true });
  }
  createInvoice(db, {
    customerName: 'Example Ltd',
    customerEmail: 'accounts@example.com',
    issueDate: `${year}-02-01`,
    lines: [{ description: 'Consulting', quantity: 3, unitPrice: '150.00' }],
  }, business, { demo: true });
  require('./personal-finance').reseedDemo(db);
  return null;
}

function clearAll(db, business) {
  db.prepare('DELETE FROM acc_entries WHERE business_id = ?').run(business);
  for (const t of ['acc_transactions', 'acc_invoices', 'acc_rules', 'acc_dismissed', 'acc_accounts']) {
    db.prepare(`DELETE FROM ${t} WHERE business_id = ?`).run(business);
  }
  return null;
}

// ---- operations ------------------------------------------------------------------

// Every operation that writes runs in one write transaction: a refused entry
// leaves nothing half done.
function op(name, fn) {
  register(name, (args, ctx) => {
    const db = ctx.db();
    return db.transaction(() => fn(db, args)).immediate();
  });
}

// Operations that wait for a model or a service read what they need first
// and write nothing.
function asyncOp(name, fn) {
  register(name, (args, ctx) => fn(ctx.db(), args));
}

const biz = (args, index) => businessOf(requireText(args, index, 'businessId'));
const obj = (args, index, label, what) => objectArg(args, index, label, what);

op('acc-transactions-list', (db, args) => listTx(db, biz(args, 0), args[1], args[2]));
op('acc-transactions-list-external-local', (db, args) => listExternal(db, requireText(args, 0, 'limit')));
op('acc-transaction-create', (db, args) => createTx(db, obj(args, 0, 'data', 'transaction'), biz(args, 1)));
op('acc-transaction-upsert-external', (db, args) => upsertExternal(db, obj(args, 0, 'data', 'transaction'), biz(args, 1)));
op('acc-tx-update', (db, args) => updateTx(db, requireText(args, 0, 'id'), obj(args, 1, 'patch', 'change')));
op('acc-transaction-delete', (db, args) => deleteTx(db, requireText(args, 0, 'id')));
op('acc-rules-list', (db, args) => {
  const b = biz(args, 0);
  return db.prepare('SELECT * FROM acc_rules WHERE business_id = ? ORDER BY seq').all(b).map(ruleOut);
});
op('acc-rules-upsert', (db, args) => upsertRule(db, obj(args, 0, 'data', 'rule'), biz(args, 1)));
op('acc-rules-delete', (db, args) => deleteRule(db, requireText(args, 0, 'id')));
op('acc-suggestions-list', (db, args) => listSuggestions(db, obj(args, 0, 'opts', 'suggestion options')));
op('acc-suggestion-apply', (db, args) => applySuggestion(db, parseJson(requireText(args, 0, 'opts'), 'suggestion options')));
op('acc-suggestion-dismiss', (db, args) => dismissSuggestion(db, requireText(args, 0, 'merchantKey')));
asyncOp('acc-suggestion-ai-guess', (db, args) => aiGuess(db, parseJson(requireText(args, 0, 'input'), 'guess input')));
op('acc-pl-summary', (db, args) =>
  plSummary(db, periodDate(requireText(args, 0, 'from'), 'from'), periodDate(requireText(args, 1, 'to'), 'to'), biz(args, 2)),
);
op('acc-export-schedule-c', (db, args) => scheduleC(db, parseJson(requireText(args, 0, 'opts'), 'export options')));

op('acc-coa-list', (db, args) => listAccounts(db, biz(args, 0), requireText(args, 1, 'activeOnly') === '1'));
op('acc-coa-create', (db, args) => createAccount(db, obj(args, 0, 'data', 'account'), biz(args, 1)));
op('acc-coa-update', (db, args) => updateAccount(db, requireText(args, 0, 'id'), obj(args, 1, 'patch', 'change')));
op('acc-coa-delete', (db, args) => deleteAccount(db, requireText(args, 0, 'id')));
op('acc-je-list', (db, args) => listEntries(db, obj(args, 0, 'filter', 'filter')));
op('acc-invoices-list', (db, args) =>
  db.prepare('SELECT * FROM acc_invoices WHERE business_id = ? ORDER BY number').all(biz(args, 0)).map(invoiceOut),
);
op('acc-invoice-create', (db, args) => createInvoice(db, parseJson(requireText(args, 0, 'data'), 'invoice'), biz(args, 1)));
op('acc-invoice-status', (db, args) => setInvoiceStatus(db, requireText(args, 0, 'id'), requireText(args, 1, 'status')));
op('acc-invoice-delete', (db, args) => deleteInvoice(db, requireText(args, 0, 'id')));
asyncOp('acc-invoice-email', (db, args) => emailInvoice(db, biz(args, 0), parseJson(requireText(args, 1, 'data'), 'e-mail request')));
asyncOp('acc-invoice-checkout', (db, args) => checkout(db, biz(args, 0), parseJson(requireText(args, 1, 'data'), 'checkout request')));
asyncOp('acc-customer-billing', (db, args) => customerBilling(biz(args, 0), requireText(args, 1, 'data')));
op('acc-reseed-demo', (db, args) => reseedDemo(db, biz(args, 0)));
op('acc-clear-demo', (db, args) => clearDemo(db, biz(args, 0)));
op('acc-clear-all', (db, args) => clearAll(db, biz(args, 0)));

module.exports = { postEntry, merchantKey, upsertExternal, deleteExternal, serviceUrl, credential, businessOf };

'use strict';
// The bookkeeping operations, run in this process against a fresh store per
// test; the outside services are fakes on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { SMTPServer } = require('smtp-server');
const helpers = require('./helpers');
const { startFakeServer } = require('./agent-support');
const { postEntry } = require('../ops/bookkeeping');
const { toCents, formatCents } = require('../lib/money');

const PAYMENTS = path.join(__dirname, '..', '..', 'tests', 'tools', 'fake_payments_server.js');

function withStore(t, env = {}) {
  const store = helpers.withStore(t, { QV_SMTP_URL: undefined, QV_PAYMENTS_BASE_URL: undefined, ...env }, { bareFailures: false });
  const { box, data } = store;
  const config = (c) => {
    fs.mkdirSync(path.join(box.home, '.dravik'), { recursive: true });
    fs.writeFileSync(path.join(box.home, '.dravik', 'config.json'), JSON.stringify(c));
  };
  const chart = async (b = '') => {
    const byCode = {};
    for (const a of await data('acc-coa-list', b, '0')) byCode[a.code] = a;
    return byCode;
  };
  return { ctx: store.ctx, box, call: store.call, data, failure: store.failure, json: store.json, config, chart };
}

// Every journal entry balances exactly, in cents.
async function assertBalanced(data, filter = {}) {
  const entries = await data('acc-je-list', JSON.stringify(filter));
  for (const e of entries) {
    assert.ok(e.lines.length >= 2, JSON.stringify(e));
    const sum = (k) => e.lines.reduce((s, l) => s + toCents(l[k], k), 0);
    assert.equal(sum('debit'), sum('credit'), JSON.stringify(e));
  }
  return entries;
}

test('amounts are read as decimal text with two places and written back exactly', () => {
  const cases = [
    ['-4.10', -410],
    ['4.1', 410],
    [4.1, 410],
    [0.1, 10],
    ['12', 1200],
    [' 0.05 ', 5],
    ['-0.01', -1],
    [1234567.89, 123456789],
  ];
  for (const [input, cents] of cases) assert.equal(toCents(input, 'amount'), cents, String(input));
  for (const bad of ['1.005', 1.005, '1e3', 1e21, '', 'abc', '1,00', null, true, '+1', NaN]) {
    assert.throws(() => toCents(bad, 'amount'), /at most two decimal places/, String(bad));
  }
  assert.deepEqual([0, -410, 5, 100000, -1].map(formatCents), ['0.00', '-4.10', '0.05', '1000.00', '-0.01']);
});

test('a transaction posts one balanced entry; update re-posts it, delete removes both', async (t) => {
  const { data, failure, json, chart } = withStore(t);
  const c = await chart();
  const made = await data('acc-transaction-create', json({ date: '2026-03-01', description: 'Paper Co', amount: '-20.00', categoryAccountId: c['5200'].id }), '');
  assert.equal(made.amount, '-20.00');
  assert.equal(made.accountId, c['1000'].id, 'the seeded bank is the money side');
  let [entry] = await assertBalanced(data);
  assert.deepEqual(entry.lines, [
    { accountId: c['1000'].id, debit: '0.00', credit: '20.00' },
    { accountId: c['5200'].id, debit: '20.00', credit: '0.00' },
  ]);
  assert.equal(entry.id, made.journalEntryId);

  const uncategorised = await data('acc-transaction-create', json({ date: '2026-03-02', description: 'Refund', amount: 5 }), '');
  const entries = await assertBalanced(data);
  assert.deepEqual(entries[1].lines.map((l) => [l.accountId, l.debit, l.credit]), [
    [c['1000'].id, '5.00', '0.00'],
    [c['1900'].id, '0.00', '5.00'],
  ]);

  const updated = await data('acc-tx-update', made.id, json({ amount: '-25.50', categoryAccountId: c['5100'].id }));
  assert.equal(updated.amount, '-25.50');
  [entry] = await assertBalanced(data, { accountId: c['5100'].id });
  assert.equal(entry.lines[1].debit, '25.50');
  assert.equal((await data('acc-je-list', json({ accountId: c['5200'].id }))).length, 0, 're-posting leaves no old entry');

  // Refused changes leave the stored transaction and its entry as they were.
  const refusals = [
    [{ amount: '1.234' }, /two decimal places/],
    [{ amount: 0 }, /must not be zero/],
    [{ date: '2026-02-30' }, /YYYY-MM-DD/],
    [{ categoryAccountId: 'nope' }, /Unknown account: nope/],
    [{ accountId: c['5100'].id }, /asset or liability/],
    [{ categoryAccountId: c['1000'].id }, /its own money account/],
  ];
  for (const [patch, message] of refusals) assert.match(await failure('acc-tx-update', made.id, json(patch)), message);
  assert.equal((await data('acc-transactions-list', '')).find((x) => x.id === made.id).amount, '-25.50');
  assert.equal((await assertBalanced(data)).length, 2);

  assert.equal(await data('acc-transaction-delete', uncategorised.id), null);
  assert.equal((await data('acc-je-list', '{}')).length, 1);
  assert.match(await failure('acc-transaction-delete', uncategorised.id), /Unknown transaction/);
  assert.match(await failure('acc-transaction-create', json({ description: 'x', amount: '1.00' }), ''), /needs date/);
});

test('an unbalanced or one-line entry is refused and nothing is written', async (t) => {
  const { ctx, data, chart } = withStore(t);
  const c = await chart();
  const db = ctx.db();
  const cases = [
    [[{ accountId: c['1000'].id, debit: 100, credit: 0 }, { accountId: c['4000'].id, debit: 0, credit: 99 }], /does not balance: debits 1.00, credits 0.99/],
    [[{ accountId: c['1000'].id, debit: 100, credit: 0 }], /at least two lines/],
    [[{ accountId: c['1000'].id, debit: 0.5, credit: 0 }, { accountId: c['4000'].id, debit: 0, credit: 0.5 }], /whole, non-negative cents/],
    [[{ accountId: c['1000'].id, debit: 100, credit: 0 }, { accountId: 'ghost', debit: 0, credit: 100 }], /Unknown account/],
  ];
  for (const [lines, message] of cases) {
    assert.throws(() => db.transaction(() => postEntry(db, 'default', { date: '2026-01-01', memo: 'm', sourceType: 't', sourceId: 's', lines }))(), message);
  }
  assert.equal((await data('acc-je-list', '{}')).length, 0);
});

test('cents add exactly where binary fractions would drift', async (t) => {
  const { data, json, chart } = withStore(t);
  const c = await chart();
  for (let i = 0; i < 10; i += 1) {
    await data('acc-transaction-create', json({ date: '2026-01-01', description: `Sale ${i}`, amount: 0.1, categoryAccountId: c['4000'].id }), '');
  }
  await data('acc-transaction-create', json({ date: '2026-01-02', description: 'Coffee', amount: '-0.30', categoryAccountId: c['5400'].id }), '');
  const pl = await data('acc-pl-summary', '', '', '');
  assert.deepEqual([pl.income, pl.expenses, pl.net], ['1.00', '0.30', '0.70']);
});

test('the ledger pages in a stable order with the total of its business', async (t) => {
  const { ctx, data, json } = withStore(t);
  // Several rows on one day, made within the same instant, so only the tie-break orders them.
  for (const [i, date] of ['2026-01-05', '2026-01-05', '2026-01-05', '2026-02-01', '2025-12-31', '2026-01-05', '2026-03-09'].entries()) {
    await data('acc-transaction-create', json({ date, description: `Row ${i}`, amount: '-1.00' }), 'b1');
  }
  await data('acc-transaction-create', json({ date: '2026-01-05', description: 'Elsewhere', amount: '2.00' }), 'b2');
  const whole = await data('acc-transactions-list', 'b1');
  assert.equal(whole.length, 7);
  assert.deepEqual(await data('acc-transactions-list', 'b1', '', ''), whole, 'no paging: the same array');
  assert.deepEqual(await data('acc-transactions-list', 'b1', '2', ''), whole.slice(2), 'an offset alone skips rows');
  const pages = [];
  for (let offset = 0; offset < 9; offset += 3) {
    const page = await data('acc-transactions-list', 'b1', String(offset), '3');
    assert.deepEqual(Object.keys(page).sort(), ['items', 'total']);
    assert.equal(page.total, 7);
    pages.push(...page.items);
  }
  assert.deepEqual(pages, whole, 'the pages are the whole list, nothing twice or missed');
  assert.deepEqual(await data('acc-transactions-list', 'b1', '', '2'), { items: whole.slice(0, 2), total: 7 });
  assert.deepEqual(await data('acc-transactions-list', 'b1', '50', '10'), { items: [], total: 7 });
  const other = await data('acc-transactions-list', 'b2', '0', '10');
  assert.deepEqual([other.total, other.items.map((x) => x.description)], [1, ['Elsewhere']]);
  // A page is read off the index, not sorted from the whole ledger.
  const plan = ctx.db().prepare(`EXPLAIN QUERY PLAN SELECT * FROM acc_transactions WHERE business_id = ?
    ORDER BY date DESC, created_at DESC, id DESC LIMIT 3 OFFSET 0`).all('b1').map((r) => r.detail).join('; ');
  assert.match(plan, /acc_transactions_listed/);
  assert.doesNotMatch(plan, /TEMP B-TREE/);
});

test('bad paging values are refused with a sentence that names them', async (t) => {
  const { data, failure } = withStore(t);
  const cases = [
    ['-1', '10', 'The offset must be a whole number from 0 to 2147483647: -1'],
    ['1.5', '10', 'The offset must be a whole number from 0 to 2147483647: 1.5'],
    [' 1', '10', 'The offset must be a whole number from 0 to 2147483647:  1'],
    ['2147483648', '10', 'The offset must be a whole number from 0 to 2147483647: 2147483648'],
    ['abc', '', 'The offset must be a whole number from 0 to 2147483647: abc'],
    ['0', '0', 'The limit must be a whole number from 1 to 1000: 0'],
    ['0', '1001', 'The limit must be a whole number from 1 to 1000: 1001'],
    ['0', '1e2', 'The limit must be a whole number from 1 to 1000: 1e2'],
    ['', '-5', 'The limit must be a whole number from 1 to 1000: -5'],
  ];
  for (const [offset, limit, sentence] of cases) {
    assert.equal(await failure('acc-transactions-list', '', offset, limit), sentence, `${offset}/${limit}`);
  }
  assert.deepEqual(await data('acc-transactions-list', '', '2147483647', '1000'), { items: [], total: 0 });
});

test('external upserts are idempotent by external id', async (t) => {
  const { data, failure, json } = withStore(t);
  const tx = { externalId: 'bank-1', date: '2026-04-01', description: 'Card 1', amount: '-9.99' };
  const first = await data('acc-transaction-upsert-external', json(tx), '');
  const again = await data('acc-transaction-upsert-external', json({ ...tx, amount: '-10.00' }), '');
  assert.equal(again.id, first.id);
  assert.equal(again.amount, '-10.00');
  assert.equal((await data('acc-transactions-list', '')).length, 1);
  assert.equal((await assertBalanced(data)).length, 1);
  await data('acc-transaction-upsert-external', json({ ...tx, externalId: 'bank-2' }), 'other');
  assert.deepEqual((await data('acc-transactions-list-external-local', '1')).length, 1);
  assert.deepEqual((await data('acc-transactions-list-external-local', '')).length, 2);
  assert.match(await failure('acc-transactions-list-external-local', 'ten'), /whole number from 1 to 1000/);
  assert.match(await failure('acc-transaction-upsert-external', json({ date: '2026-04-01', description: 'x', amount: '1' }), ''), /externalId/);
});

test('rules categorise on create; suggestions group by merchant, apply and dismiss', async (t) => {
  const { data, failure, json, chart } = withStore(t);
  const c = await chart();
  const rule = await data('acc-rules-upsert', json({ match: 'coffee', categoryAccountId: c['5400'].id }), '');
  const hit = await data('acc-transaction-create', json({ date: '2026-01-01', description: 'COFFEE Corner 17', amount: '-3.00' }), '');
  assert.equal(hit.categoryAccountId, c['5400'].id);
  const edited = await data('acc-rules-upsert', json({ id: rule.id, match: 'espresso', categoryAccountId: c['5400'].id }), '');
  assert.equal(edited.id, rule.id);
  assert.equal((await data('acc-rules-list', '')).length, 1);

  for (const d of ['Paper Co 1', 'Paper Co 22', 'Gas Station 9']) {
    await data('acc-transaction-create', json({ date: '2026-01-02', description: d, amount: '-1.00' }), '');
  }
  // An earlier categorised one makes the suggestion for its merchant.
  await data('acc-transaction-create', json({ date: '2025-12-01', description: 'Paper Co 7', amount: '-2.00', categoryAccountId: c['5200'].id }), '');
  let list = await data('acc-suggestions-list', '{}');
  assert.deepEqual(list.map((s) => [s.merchantKey, s.count, s.total, s.suggestedAccountId]), [
    ['paper co', 2, '-2.00', c['5200'].id],
    ['gas station', 1, '-1.00', null],
  ]);
  const applied = await data('acc-suggestion-apply', json({ merchantKey: 'paper co', categoryAccountId: c['5200'].id, createRule: true }));
  assert.equal(applied.updated, 2);
  assert.equal(applied.rule.match, 'paper co');
  assert.equal(await data('acc-suggestion-dismiss', 'gas station'), null);
  list = await data('acc-suggestions-list', '{}');
  assert.deepEqual(list, []);
  assert.equal((await data('acc-je-list', json({ accountId: c['1900'].id }))).length, 1, 'only the dismissed one stays in suspense');
  await assertBalanced(data);

  assert.equal(await data('acc-rules-delete', rule.id), null);
  assert.match(await failure('acc-rules-delete', rule.id), /Unknown rule/);
  assert.match(await failure('acc-rules-upsert', json({ match: ' ', categoryAccountId: c['5400'].id }), ''), /merchant text/);
  assert.match(await failure('acc-suggestion-apply', 'null'), /JSON object/);
});

test('the summary and the tax export add up from the journal on a fixture', async (t) => {
  const { data, failure, json, chart } = withStore(t);
  const c = await chart('shop');
  const fixture = [
    ['2025-12-31', 'Old sale', '100.00', '4000'],
    ['2026-01-10', 'Sale A', '250.10', '4000'],
    ['2026-02-10', 'Interest', '0.45', '4900'],
    ['2026-02-11', 'Ads', '-40.20', '5000'],
    ['2026-03-01', 'Meal, with "client"', '-19.99', '5400'],
    ['2026-03-02', 'Lunch', '-0.01', '5400'],
    ['2027-01-01', 'Next year ad', '-5.00', '5000'],
  ];
  for (const [date, description, amount, code] of fixture) {
    await data('acc-transaction-create', json({ date, description, amount, categoryAccountId: c[code].id }), 'shop');
  }
  const custom = await data('acc-coa-create', json({ code: '5950', name: 'Bank fees', type: 'expense' }), 'shop');
  await data('acc-transaction-create', json({ date: '2026-05-01', description: 'Fee', amount: '-1.50', categoryAccountId: custom.id }), 'shop');
  const pl = await data('acc-pl-summary', '2026-01-01', '2026-12-31', 'shop');
  assert.deepEqual([pl.income, pl.expenses, pl.net], ['250.55', '61.70', '188.85']);
  assert.deepEqual(pl.lines.map((l) => [l.code, l.amount]), [['4000', '250.10'], ['4900', '0.45'], ['5000', '40.20'], ['5400', '20.00'], ['5950', '1.50']]);
  const all = await data('acc-pl-summary', '', '', 'shop');
  assert.equal(all.net, '283.85');

  const out = await data('acc-export-schedule-c', json({ year: 2026, businessId: 'shop' }));
  assert.equal(out.csv, 'line,description,amount\n8,Advertising,40.20\n24b,Deductible meals,20.00\n27a,Other expenses,1.50\ntotal,Total expenses,61.70\n');
  assert.equal(out.total, pl.expenses);
  assert.match(await failure('acc-export-schedule-c', json({ year: '26' })), /needs a year/);
  assert.match(await failure('acc-pl-summary', '2026-13-01', '', ''), /YYYY-MM-DD/);
});

test('the chart of accounts: seeded, created, updated, and kept while it has postings', async (t) => {
  const { data, failure, json, chart } = withStore(t);
  const c = await chart();
  assert.equal(Object.keys(c).length, 14);
  const a = await data('acc-coa-create', json({ code: '6000', name: 'Rent', type: 'expense', scheduleCLine: '20b' }), '');
  assert.match(await failure('acc-coa-create', json({ code: '6000', name: 'Again', type: 'expense' }), ''), /already used/);
  assert.match(await failure('acc-coa-create', json({ code: '6001', name: 'X', type: 'cost' }), ''), /Unknown account type: cost/);
  const off = await data('acc-coa-update', a.id, json({ active: false, name: 'Office rent' }));
  assert.deepEqual([off.name, off.active, off.scheduleCLine], ['Office rent', false, '20b']);
  assert.equal((await data('acc-coa-list', '', '1')).some((x) => x.id === a.id), false);
  await data('acc-transaction-create', json({ date: '2026-01-01', description: 'Rent', amount: '-500', categoryAccountId: a.id }), '');
  assert.match(await failure('acc-coa-delete', a.id), /has postings and cannot be deleted/);
  assert.match(await failure('acc-coa-update', a.id, json({ type: 'income' })), /type cannot change/);
  assert.match(await failure('acc-coa-delete', c['1000'].id), /has postings|kept by the books/);
  const spare = await data('acc-coa-create', json({ code: '6100', name: 'Spare', type: 'expense' }), '');
  assert.equal(await data('acc-coa-delete', spare.id), null);
});

test('invoices: numbered per business, totals computed, status posts entries', async (t) => {
  const { data, failure, json, chart } = withStore(t);
  const c = await chart();
  const inv = await data('acc-invoice-create', json({
    customerName: 'Acme', customerEmail: 'ap@acme.example', issueDate: '2026-06-01',
    lines: [{ description: 'Work', quantity: 3, unitPrice: '33.33' }, { description: 'Half', quantity: '0.5', unitPrice: 0.05 }],
  }), '');
  assert.deepEqual([inv.number, inv.status, inv.total, inv.lines[1].amount], [1, 'draft', '100.02', '0.03']);
  const second = await data('acc-invoice-create', json({ customerName: 'B', lines: [{ description: 'x', unitPrice: '1' }] }), '');
  assert.equal(second.number, 2);
  assert.equal((await data('acc-invoice-create', json({ customerName: 'C', lines: [{ unitPrice: '1' }] }), 'other')).number, 1);

  assert.equal(await data('acc-invoice-status', inv.id, 'sent'), null);
  let entries = await assertBalanced(data);
  assert.deepEqual(entries.map((e) => e.lines.map((l) => [l.accountId, l.debit, l.credit])), [
    [[c['1100'].id, '100.02', '0.00'], [c['4000'].id, '0.00', '100.02']],
  ]);
  await data('acc-invoice-status', inv.id, 'paid');
  entries = await assertBalanced(data);
  assert.equal(entries.length, 2);
  assert.equal((await data('acc-pl-summary', '', '', '')).income, '100.02');
  assert.match(await failure('acc-invoice-status', inv.id, 'overdue'), /Unknown invoice status: overdue/);
  await data('acc-invoice-status', inv.id, 'void');
  assert.equal((await data('acc-je-list', '{}')).length, 0);
  assert.equal((await data('acc-invoices-list', '')).find((i) => i.id === inv.id).status, 'void');

  const refusals = [
    [{ lines: [] }, /needs customerName/],
    [{ customerName: 'x', lines: [] }, /at least one line/],
    [{ customerName: 'x', lines: [{ quantity: 1, unitPrice: '1.001' }] }, /two decimal places/],
    [{ customerName: 'x', lines: [{ quantity: -1, unitPrice: '1' }] }, /must be positive/],
  ];
  for (const [d, message] of refusals) assert.match(await failure('acc-invoice-create', json(d), ''), message);
  assert.equal(await data('acc-invoice-delete', second.id), null);
  assert.equal((await data('acc-invoices-list', '')).length, 1);
});

test('an invoice e-mail reaches the SMTP server; unset, the answer names the setting', async (t) => {
  const got = [];
  const smtp = new SMTPServer({
    authOptional: true,
    disabledCommands: ['STARTTLS'],
    onData(stream, session, done) {
      let text = '';
      stream.on('data', (d) => (text += d));
      stream.on('end', () => {
        got.push({ from: session.envelope.mailFrom.address, to: session.envelope.rcptTo.map((r) => r.address), text });
        done();
      });
    },
  });
  await new Promise((r) => smtp.listen(0, '127.0.0.1', r));
  t.after(() => smtp.close());
  const { data, failure, json, config } = withStore(t);
  const inv = await data('acc-invoice-create', json({ customerName: 'Acme', customerEmail: 'ap@acme.example', lines: [{ description: 'Work', unitPrice: '12.50' }] }), '');
  assert.match(await failure('acc-invoice-email', '', json({ invoiceId: inv.id })), /is not set up on this computer: it has no address for the service/);
  config({ smtpUrl: 'smtp://user:secret@mail.example.com' });
  assert.match(await failure('acc-invoice-email', '', json({ invoiceId: inv.id })), /must not hold a password/);
  config({ smtpUrl: `smtp://127.0.0.1:${smtp.server.address().port}`, smtpFrom: 'books@me.example' });
  const sent = await data('acc-invoice-email', '', json({ invoiceId: inv.id, subject: 'Your invoice' }));
  assert.deepEqual([sent.sent, sent.to], [true, 'ap@acme.example']);
  assert.equal(got.length, 1);
  assert.deepEqual([got[0].from, got[0].to], ['books@me.example', ['ap@acme.example']]);
  assert.match(got[0].text, /Subject: Your invoice/);
  assert.match(got[0].text, /Total: 12\.50/);
  assert.match(await failure('acc-invoice-email', 'other', json({ invoiceId: inv.id })), /belongs to another business/);
});

async function startPayments(t) {
  const child = spawn(process.execPath, [PAYMENTS], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGTERM'));
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`fake payments exited with ${code}`)));
  });
  return { base: `http://127.0.0.1:${port}`, requests: async () => (await fetch(`http://127.0.0.1:${port}/admin/requests`)).json() };
}

// Answers as the core's credential server does: a name is handed out only
// once it was saved (so it is listed), else "unsupported key".
async function startCredentials(t, values) {
  const server = http.createServer((req, res) => {
    const key = new URL(req.url, 'http://x').searchParams.get('key');
    res.setHeader('content-type', 'application/json');
    if (!/^[A-Z0-9_]{1,128}$/.test(key) || !(key in values)) return res.writeHead(403).end('{"error":"unsupported key"}');
    res.end(JSON.stringify({ key, value: values[key] }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { QV_CREDENTIAL_IPC_PORT: String(server.address().port), QV_CREDENTIAL_IPC_TOKEN: 'tok' };
}

test('checkout and customer billing go to the payment service with its key from the credential server', async (t) => {
  const payments = await startPayments(t);
  const creds = await startCredentials(t, { PAYMENTS_API_KEY: 'pk_secret' });
  const { data, failure, json } = withStore(t, creds);
  const inv = await data('acc-invoice-create', json({ customerName: 'Acme', customerEmail: 'ap@acme.example', lines: [{ description: 'W', quantity: 2, unitPrice: '0.10' }] }), '');
  assert.match(await failure('acc-invoice-checkout', '', json({ invoiceId: inv.id })), /is not set up on this computer: it has no address for the service/);
  process.env.QV_PAYMENTS_BASE_URL = 'http://pay.example.com';
  assert.match(await failure('acc-invoice-checkout', '', json({ invoiceId: inv.id })), /must use https/);
  process.env.QV_PAYMENTS_BASE_URL = payments.base;
  const session = await data('acc-invoice-checkout', '', json({ invoiceId: inv.id, successUrl: 'https://me/ok' }));
  assert.match(session.url, /\/pay\/cs_1$/);
  assert.equal(JSON.stringify(session).includes('pk_secret'), false);
  const billing = await data('acc-customer-billing', '', json({ customerEmail: 'ap@acme.example' }));
  assert.match(billing.url, /\/billing\/bs_2$/);
  assert.match(await failure('acc-customer-billing', '', ''), /needs data with customerEmail/);
  assert.match(await failure('acc-customer-billing', '', json({ customerEmail: 'refuse@example.com' })), /refused by the payment service: card declined/);
  const seen = await payments.requests();
  assert.deepEqual(seen[0].body, {
    invoiceId: inv.id, number: 1, amount: '0.20', currency: 'usd', customerEmail: 'ap@acme.example',
    description: 'Invoice 1', successUrl: 'https://me/ok', cancelUrl: '',
  });
  assert.ok(seen.every((r) => r.authorization === 'Bearer pk_secret'));
});

test('with no payment key stored, checkout and billing name the key and where to set it, and send nothing', async (t) => {
  const payments = await startPayments(t);
  const creds = await startCredentials(t, {});
  const { data, failure, json } = withStore(t, { ...creds, QV_PAYMENTS_BASE_URL: payments.base });
  const inv = await data('acc-invoice-create', json({ customerName: 'Acme', lines: [{ description: 'W', unitPrice: '1.00' }] }), '');
  const cases = [
    ['acc-invoice-checkout', { invoiceId: inv.id }, 'Checkout'],
    ['acc-customer-billing', { customerEmail: 'ap@acme.example' }, 'Customer billing'],
  ];
  for (const [op, body, label] of cases) {
    assert.equal(await failure(op, '', json(body)), `${label} needs its API key to be set; store it in Settings → Connected services → Checkout`);
  }
  assert.deepEqual(await payments.requests(), []);
});

test('an invoice e-mail through a mail server that wants a login takes SMTP_PASSWORD from the credential server', async (t) => {
  const logins = [];
  const smtp = new SMTPServer({
    allowInsecureAuth: true,
    disabledCommands: ['STARTTLS'],
    onAuth(auth, session, done) {
      logins.push([auth.username, auth.password]);
      if (auth.password !== 'mail-secret') return done(new Error('Invalid username or password'));
      return done(null, { user: auth.username });
    },
    onData(stream, session, done) {
      stream.resume();
      stream.on('end', () => done());
    },
  });
  await new Promise((r) => smtp.listen(0, '127.0.0.1', r));
  t.after(() => smtp.close());
  const url = `smtp://books%40me.example@127.0.0.1:${smtp.server.address().port}`;
  const missing = withStore(t, { ...(await startCredentials(t, {})), QV_SMTP_URL: url });
  const first = await missing.data('acc-invoice-create', missing.json({ customerName: 'Acme', customerEmail: 'ap@acme.example', lines: [{ description: 'W', unitPrice: '1.00' }] }), '');
  assert.equal(await missing.failure('acc-invoice-email', '', missing.json({ invoiceId: first.id })),
    'Invoice e-mail needs its mail server password to be set; store it in Settings → Connected services → Invoice e-mail');
  assert.deepEqual(logins, []);

  const stored = withStore(t, { ...(await startCredentials(t, { SMTP_PASSWORD: 'mail-secret' })), QV_SMTP_URL: url });
  const inv = await stored.data('acc-invoice-create', stored.json({ customerName: 'Acme', customerEmail: 'ap@acme.example', lines: [{ description: 'W', unitPrice: '1.00' }] }), '');
  const sent = await stored.data('acc-invoice-email', '', stored.json({ invoiceId: inv.id }));
  assert.equal(sent.sent, true);
  assert.deepEqual(logins, [['books@me.example', 'mail-secret']]);

  const wrong = withStore(t, { ...(await startCredentials(t, { SMTP_PASSWORD: 'not-it' })), QV_SMTP_URL: url });
  const again = await wrong.data('acc-invoice-create', wrong.json({ customerName: 'Acme', customerEmail: 'ap@acme.example', lines: [{ description: 'W', unitPrice: '1.00' }] }), '');
  assert.equal(await wrong.failure('acc-invoice-email', '', wrong.json({ invoiceId: again.id })),
    `Could not send invoice ${again.number}: the mail server refused the user name or password; check them in Settings → Connected services → Invoice e-mail`);
});

test('a mail server that cannot be reached is named with the place to check, not as a socket code', async (t) => {
  const closed = require('node:net').createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const port = closed.address().port;
  await new Promise((r) => closed.close(r));
  const { data, failure, json } = withStore(t, { QV_SMTP_URL: `smtp://127.0.0.1:${port}` });
  const inv = await data('acc-invoice-create', json({ customerName: 'Acme', customerEmail: 'ap@acme.example', lines: [{ description: 'W', unitPrice: '1.00' }] }), '');
  const said = await failure('acc-invoice-email', '', json({ invoiceId: inv.id }));
  assert.equal(said, `Could not send invoice ${inv.number}: the mail server 127.0.0.1:${port} could not be reached; check its address in Settings → Connected services → Invoice e-mail`);
  assert.doesNotMatch(said, /ECONN|ESOCKET/);
});

test('dates left out are the local calendar date, not the UTC one', async (t) => {
  const { data, json } = withStore(t);
  const savedTz = process.env.TZ;
  t.after(() => {
    if (savedTz === undefined) delete process.env.TZ;
    else process.env.TZ = savedTz;
  });
  const dayIn = (timeZone) => new Intl.DateTimeFormat('en-CA', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date());
  // 26 hours apart: their calendar dates differ at every moment, so at
  // least one of them is not the UTC date.
  const seen = [];
  for (const zone of ['Pacific/Kiritimati', 'Etc/GMT+12']) {
    process.env.TZ = zone;
    const before = dayIn(zone);
    const inv = await data('acc-invoice-create', json({ customerName: 'Acme', lines: [{ description: 'W', unitPrice: '1.00' }] }), '');
    await data('acc-invoice-status', inv.id, 'paid');
    const payment = (await data('acc-je-list', '{}')).find((e) => e.sourceType === 'invoice-payment' && e.sourceId === inv.id);
    const snapshot = await data('pf-monthly-snapshot', '');
    const after = dayIn(zone);
    assert.ok([before, after].includes(inv.issueDate), `${zone}: ${inv.issueDate}, expected ${before}`);
    assert.equal(inv.dueDate, inv.issueDate);
    assert.equal(payment.date, inv.issueDate);
    assert.ok([before, after].map((d) => d.slice(0, 7)).includes(snapshot.month), `${zone}: ${snapshot.month}`);
    seen.push(inv.issueDate);
  }
  assert.notEqual(seen[0], seen[1]);
});

test('the AI guess asks the configured model and maps its answer to an account', async (t) => {
  const server = await startFakeServer();
  t.after(() => server.stop());
  const { data, failure, json, config, chart } = withStore(t, { QV_OLLAMA_BASE_URL: server.baseUrl });
  config({ llmProvider: 'ollama', llmModel: 'fake-model' });
  const c = await chart();
  await server.next({ reply: '5400' });
  const guess = await data('acc-suggestion-ai-guess', json({ description: 'Coffee Corner', amount: '-4.10' }));
  assert.deepEqual([guess.accountId, guess.code, guess.name], [c['5400'].id, '5400', 'Meals']);
  const [req] = await server.requests();
  const said = JSON.stringify(req.messages);
  assert.match(said, /Coffee Corner, amount -4\.10/);
  assert.match(said, /5400 Meals \(expense\)/);
  await server.next({ reply: 'I cannot tell' });
  assert.equal((await data('acc-suggestion-ai-guess', json({ description: 'Mystery' }))).accountId, null);
  assert.match(await failure('acc-suggestion-ai-guess', json({ description: '' })), /needs a description/);
});

test('demo data: reseed replaces the marked set, clear-demo removes it, clear-all empties the business', async (t) => {
  const { data, json, config, chart } = withStore(t);
  config({ activeBusinessId: 'active-biz' });
  const c = await chart();
  assert.equal(c['1000'].businessId, 'active-biz', 'the empty id is the active business');
  const own = await data('acc-transaction-create', json({ date: '2026-01-01', description: 'Mine', amount: '-1.00', categoryAccountId: c['5100'].id }), '');
  await data('acc-reseed-demo', '');
  await data('acc-reseed-demo', '');
  const txs = await data('acc-transactions-list', '');
  assert.equal(txs.filter((x) => x.demo).length, 5, 'reseeding twice leaves one set');
  assert.equal((await data('acc-invoices-list', '')).length, 1);
  await assertBalanced(data);
  const ownGoal = await data('pf-goal-create', json({ name: 'Mine', targetAmount: '10.00' }));
  assert.equal((await data('pf-goals-list')).length, 3, 'the reseed adds two demo goals');
  assert.equal((await data('pf-budgets-list')).length, 2, 'and two demo budgets');
  await data('acc-clear-demo', '');
  assert.deepEqual((await data('pf-goals-list')).map((g) => g.id), [ownGoal.id], 'the demo goals go, the own one stays');
  assert.deepEqual(await data('pf-budgets-list'), []);
  assert.deepEqual((await data('acc-transactions-list', '')).map((x) => x.id), [own.id]);
  assert.equal((await data('acc-invoices-list', '')).length, 0);
  assert.equal((await data('acc-je-list', '{}')).length, 1);
  await data('acc-clear-all', 'active-biz');
  assert.deepEqual(await data('acc-transactions-list', ''), []);
  assert.deepEqual(await data('acc-je-list', '{}'), []);
  assert.equal((await data('acc-coa-list', '', '0')).length, 14, 'the chart is seeded again on next use');
});

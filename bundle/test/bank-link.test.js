'use strict';
// The bank-link and personal-finance operations, run in this process against
// a fresh store per test, the fake provider and a credential server that
// keeps what it is given in memory, as the core's credential store does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const helpers = require('./helpers');

const { makeSandbox } = helpers;

const PROVIDER = path.join(__dirname, '..', '..', 'tests', 'tools', 'fake_bank_link_server.js');

async function startProvider(t) {
  const child = spawn(process.execPath, [PROVIDER], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGTERM'));
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`fake provider exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    requests: async () => (await fetch(`${base}/admin/requests`)).json(),
    configure: async (c) => (await fetch(`${base}/admin/config`, { method: 'POST', body: JSON.stringify(c) })).json(),
  };
}

// Skill credentials from `skills`; bank-link tokens kept in `store`.
async function startCredentials(t, skills) {
  const store = new Map();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      res.setHeader('content-type', 'application/json');
      if (req.headers['x-dravik-credential-token'] !== 'tok') return res.writeHead(403).end('{"error":"forbidden"}');
      if (url.pathname === '/skill-cred') return res.end(JSON.stringify({ value: skills[url.searchParams.get('key')] || '' }));
      const item = url.searchParams.get('itemId');
      if (url.pathname !== '/bank-link-token' || !/^[A-Za-z0-9_-]{1,128}$/.test(item || '')) return res.writeHead(404).end('{"error":"not found"}');
      if (req.method === 'GET') return res.end(JSON.stringify({ value: store.get(item) || '' }));
      if (req.method === 'PUT') store.set(item, JSON.parse(Buffer.concat(chunks).toString('utf8')).value);
      if (req.method === 'DELETE') store.delete(item);
      return res.end('{"ok":true}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { store, env: { QV_CREDENTIAL_IPC_PORT: String(server.address().port), QV_CREDENTIAL_IPC_TOKEN: 'tok' } };
}

function withStore(t, env) {
  const replies = [];
  const store = helpers.withStore(
    t,
    { QV_BANK_LINK_BASE_URL: undefined, QV_BANK_LINK_TIMEOUT_MS: undefined, ...env },
    { bareFailures: false, onReply: (_args, reply) => replies.push(JSON.stringify(reply)) },
  );
  return Object.assign(store, { replies });
}

const SKILLS = { PLAID_CLIENT_ID: 'client-1', PLAID_SECRET: 'secret-1' };
const META = JSON.stringify({ institution: { institution_id: 'ins_1', name: 'First Test Bank' } });

async function linked(t, extra = {}) {
  const provider = await startProvider(t);
  const creds = await startCredentials(t, SKILLS);
  const s = withStore(t, { ...creds.env, QV_BANK_LINK_BASE_URL: provider.base, ...extra });
  const out = await s.data('plaid-public-token-exchange', 'public-ok', META, 'biz-1');
  return { ...s, provider, creds, out };
}

test('link token, exchange, lists, balances and setters', async (t) => {
  const s = await linked(t);
  assert.equal(s.out.item.itemId, 'item-1');
  assert.equal(s.out.item.institutionName, 'First Test Bank');
  assert.deepEqual(s.out.accounts.map((a) => [a.accountId, a.mask, a.visible, a.includeInAccounting]),
    [['acc-checking', '1111', true, false], ['acc-card', '2222', true, false]]);
  assert.deepEqual(await s.data('plaid-link-token-create', 'biz-1'), { linkToken: 'link-sandbox-1', expiration: '2026-03-01T04:00:00Z' });
  assert.deepEqual((await s.data('plaid-items-list', 'biz-1')).map((i) => i.itemId), ['item-1']);
  assert.deepEqual(await s.data('plaid-items-list', 'other'), []);

  assert.equal(await s.data('plaid-account-set-visibility', 'acc-card', '0'), null);
  assert.equal(await s.data('plaid-account-set-business', 'acc-checking', 'biz-2'), null);
  const ids = async (...a) => (await s.data('plaid-accounts-list', ...a)).map((x) => x.accountId);
  assert.deepEqual(await ids('', '', ''), ['acc-checking', 'acc-card']);
  assert.deepEqual(await ids('', '', '1'), ['acc-checking']);
  assert.deepEqual(await ids('biz-1', '', ''), ['acc-card']);
  assert.deepEqual(await ids('', 'item-1', '0'), ['acc-checking', 'acc-card']);
  assert.deepEqual(await ids('', 'nope', ''), []);

  for (const [op, flag] of [['plaid-account-set-visibility', '1'], ['plaid-account-set-accounting', '1'], ['plaid-account-set-business', 'b']]) {
    assert.equal(await s.failure(op, 'acc-unknown', flag), 'No linked account has the id acc-unknown');
  }
  assert.match(await s.failure('plaid-account-set-accounting', 'acc-card', 'yes'), /included must be "1" or "0"/);

  const bal = await s.data('plaid-accounts-balances', 'item-1');
  assert.deepEqual(bal[0], { accountId: 'acc-checking', name: 'Everyday Checking', mask: '1111', current: '1520.25', available: '1500.00', currency: 'USD' });
  assert.equal(bal[1].available, null);
  assert.equal(await s.failure('plaid-accounts-balances', 'item-9'), 'No linked item has the id item-9');

  const reqs = await s.provider.requests();
  assert.ok(reqs.every((r) => r.body.client_id === 'client-1' && r.body.secret === 'secret-1'));
});

test('a sync cut after page two resumes without duplicates; accounting accounts feed the books once', async (t) => {
  const s = await linked(t);
  await s.data('plaid-account-set-accounting', 'acc-card', '1');
  await s.provider.configure({ failCursor: 'c2' });
  const err = await s.failure('plaid-sync-now', 'item-1');
  assert.equal(err, 'The bank link provider refused /transactions/sync: INTERNAL_SERVER_ERROR: an unexpected error occurred');
  const db = s.ctx.db();
  assert.equal(db.prepare('SELECT cursor FROM bank_items').get().cursor, 'c2');
  assert.deepEqual(db.prepare('SELECT id FROM bank_transactions ORDER BY id').all().map((r) => r.id), ['t1', 't2', 't3', 't4']);

  const done = await s.data('plaid-sync-now', '');
  assert.deepEqual(done.items, [{ itemId: 'item-1', added: 2, modified: 0, removed: 1, pages: 1 }]);
  const rows = db.prepare('SELECT id, amount FROM bank_transactions ORDER BY id').all();
  assert.deepEqual(rows, [
    { id: 't1', amount: -2000 }, { id: 't2', amount: 250000 }, { id: 't3', amount: -4500 }, { id: 't5', amount: 100050 }, { id: 't6', amount: -525 },
  ]);
  const cursors = (await s.provider.requests()).filter((r) => r.path === '/transactions/sync').map((r) => r.body.cursor || '');
  assert.deepEqual(cursors, ['', 'c1', 'c2', 'c2']);

  // A second sync finds nothing new and changes nothing.
  assert.deepEqual((await s.data('plaid-sync-now', 'item-1')).items[0], { itemId: 'item-1', added: 0, modified: 0, removed: 0, pages: 1 });
  const books = (await s.data('acc-transactions-list', 'biz-1')).filter((x) => x.externalId);
  assert.deepEqual(books.map((b) => [b.externalId, b.amount]).sort(), [['t3', '-45.00'], ['t6', '-5.25']]);
  assert.equal((await s.data('acc-transactions-list-external-local', '')).length, 2);
});

test('the access token is only in the credential store, and removal deletes it', async (t) => {
  const s = await linked(t);
  await s.data('plaid-sync-now', 'item-1');
  await s.data('plaid-accounts-balances', 'item-1');
  const token = s.creds.store.get('item-1');
  assert.match(token, /^access-sandbox-/);
  s.ctx.close();
  const files = fs.readdirSync(path.dirname(s.box.dbFile)).map((f) => path.join(path.dirname(s.box.dbFile), f));
  for (const f of files) assert.equal(fs.readFileSync(f).includes(token), false, f);
  for (const r of s.replies) assert.equal(r.includes(token), false);

  assert.equal(await s.data('plaid-item-remove', 'item-1'), null);
  assert.equal(s.creds.store.has('item-1'), false);
  const db = s.ctx.db();
  for (const table of ['bank_items', 'bank_accounts', 'bank_transactions']) {
    assert.equal(db.prepare(`SELECT COUNT(*) AS n FROM ${table}`).get().n, 0, table);
  }
  assert.equal(await s.failure('plaid-item-remove', 'item-1'), 'No linked item has the id item-1');
});

test('the one-shot process writes the token nowhere on its outputs', async (t) => {
  const provider = await startProvider(t);
  const creds = await startCredentials(t, SKILLS);
  const box = makeSandbox();
  t.after(() => box.cleanup());
  const env = { ...box.env, ...creds.env, QV_BANK_LINK_BASE_URL: provider.base, DRAVIK_BACKEND_TRACE: '1' };
  const run = (...args) => new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(__dirname, '..', 'index.js'), ...args], { env });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.on('close', () => resolve(out));
  });
  const outputs = [await run('plaid-public-token-exchange', 'public-ok', META, ''), await run('plaid-sync-now', ''), await run('plaid-accounts-balances', 'item-1')];
  const token = creds.store.get('item-1');
  assert.ok(token);
  for (const o of outputs) assert.equal(o.includes(token), false, o);
  assert.equal(fs.readFileSync(box.dbFile).includes(token), false);
});

test('provider errors, the time limit, missing settings and credentials', async (t) => {
  const s = await linked(t, { QV_BANK_LINK_TIMEOUT_MS: '300' });
  assert.equal(await s.failure('plaid-public-token-exchange', 'public-error', 'null', ''),
    'The bank link provider refused /item/public_token/exchange: INVALID_PUBLIC_TOKEN: provided public token is in an invalid format');
  await s.provider.configure({ delayMs: 2000 });
  assert.equal(await s.failure('plaid-link-token-create', 'default'), 'The bank link provider could not be reached at /link/token/create: no answer within 0.3 seconds');
  await s.provider.configure({ delayMs: 0 });

  delete process.env.QV_BANK_LINK_BASE_URL;
  const unset = 'The bank link is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Bank link';
  for (const args of [['plaid-link-token-create', 'default'], ['plaid-public-token-exchange', 'public-ok', 'null', ''], ['plaid-accounts-balances', 'item-1'], ['plaid-sync-now', ''], ['plaid-item-remove', 'item-1']]) {
    assert.equal(await s.failure(...args), unset, args[0]);
  }
  // The local ones still work.
  assert.equal((await s.data('plaid-items-list', '')).length, 1);
  assert.equal(await s.data('plaid-account-set-visibility', 'acc-card', '0'), null);

  process.env.QV_BANK_LINK_BASE_URL = 'http://bank.example.com';
  assert.match(await s.failure('plaid-link-token-create', 'default'), /^QV_BANK_LINK_BASE_URL must use https/);
});

test('without the client id and secret nothing is sent', async (t) => {
  const provider = await startProvider(t);
  const creds = await startCredentials(t, {});
  const s = withStore(t, { ...creds.env, QV_BANK_LINK_BASE_URL: provider.base });
  assert.equal(await s.failure('plaid-link-token-create', 'default'),
    'The bank link needs its client id and secret to be set; store them in Settings → Connected services → Bank link');
  assert.deepEqual(await provider.requests(), []);
});

test('personal finance: goals, budgets, the monthly snapshot to the cent', async (t) => {
  const s = await linked(t);
  await s.data('plaid-account-set-accounting', 'acc-card', '0');
  await s.data('plaid-sync-now', 'item-1');
  const goal = await s.data('pf-goal-create', JSON.stringify({ name: 'Bike', targetAmount: '800.00', savedAmount: '200.5', dueDate: '2026-09-01' }));
  assert.deepEqual({ ...goal, id: undefined, createdAt: undefined },
    { id: undefined, createdAt: undefined, name: 'Bike', targetAmount: '800.00', savedAmount: '200.50', dueDate: '2026-09-01' });
  const food = await s.data('pf-budget-create', JSON.stringify({ category: 'FOOD_AND_DRINK', monthlyLimit: '100.00' }));
  await s.data('pf-budget-create', JSON.stringify({ category: 'TRANSPORTATION', monthlyLimit: 30 }));
  assert.equal(await s.data('pf-goal-update', goal.id, JSON.stringify({ savedAmount: '300.00' })), null);

  const snap = await s.data('pf-monthly-snapshot', '2026-03');
  assert.equal(snap.income, '3500.50');
  assert.equal(snap.spending, '65.00');
  assert.equal(snap.net, '3435.50');
  assert.deepEqual(snap.spendingByCategory, [{ category: 'FOOD_AND_DRINK', amount: '20.00' }, { category: 'TRANSPORTATION', amount: '45.00' }]);
  assert.deepEqual(snap.budgets.map((b) => [b.category, b.spent, b.left]), [['FOOD_AND_DRINK', '20.00', '80.00'], ['TRANSPORTATION', '45.00', '-15.00']]);
  assert.deepEqual(snap.goals.map((g) => [g.name, g.savedAmount, g.remaining, g.progressPercent]), [['Bike', '300.00', '500.00', 37.5]]);
  assert.equal((await s.data('pf-monthly-snapshot', '2026-04')).spending, '5.25');

  // An account that counts for accounting leaves the snapshot.
  await s.data('plaid-account-set-accounting', 'acc-card', '1');
  assert.equal((await s.data('pf-monthly-snapshot', '2026-03')).spending, '20.00');
  const current = await s.data('pf-monthly-snapshot', '');
  const d = new Date();
  assert.equal(current.month, `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`);

  for (const month of ['2026-3', '2026-13', '03-2026', '2026-03-01', 'now']) {
    assert.equal(await s.failure('pf-monthly-snapshot', month), `The month must be YYYY-MM: ${month}`);
  }
  for (const [op, body] of [
    ['pf-goal-create', { name: 'X', targetAmount: '10.005' }],
    ['pf-goal-create', { name: 'X', targetAmount: 1.234 }],
    ['pf-budget-create', { category: 'X', monthlyLimit: '5.999' }],
  ]) {
    assert.match(await s.failure(op, JSON.stringify(body)), /at most two decimal places/);
  }
  assert.match(await s.failure('pf-goal-create', JSON.stringify({ targetAmount: '1.00' })), /needs name/);
  assert.match(await s.failure('pf-budget-create', JSON.stringify({ category: 'X', monthlyLimit: '-1.00' })), /must not be negative/);
  assert.match(await s.failure('pf-goal-create', JSON.stringify({ name: 'X', targetAmount: '1', dueDate: '2026-02-30' })), /dueDate must be a date/);
  for (const op of ['pf-goal-update', 'pf-budget-update']) assert.equal(await s.failure(op, 'nope', '{}'), `No ${op.slice(3, -7)} has the id nope`);
  for (const op of ['pf-goal-delete', 'pf-budget-delete']) assert.equal(await s.failure(op, 'nope'), `No ${op.slice(3, -7)} has the id nope`);

  assert.equal(await s.data('pf-budget-update', food.id, JSON.stringify({ monthlyLimit: '120.00' })), null);
  assert.deepEqual((await s.data('pf-budgets-list')).map((b) => b.monthlyLimit), ['120.00', '30.00']);
  assert.equal(await s.data('pf-budget-delete', food.id), null);
  assert.equal(await s.data('pf-goal-delete', goal.id), null);
  assert.deepEqual(await s.data('pf-goals-list'), []);
});

test('pf-clear-demo removes only the demo goals and budgets of the reseed', async (t) => {
  const s = withStore(t, {});
  await s.data('pf-goal-create', JSON.stringify({ name: 'Mine', targetAmount: '10.00' }));
  await s.data('acc-reseed-demo', '');
  assert.equal((await s.data('pf-goals-list')).length, 3);
  assert.equal((await s.data('pf-budgets-list')).length, 2);
  await s.data('acc-reseed-demo', '');
  assert.equal((await s.data('pf-goals-list')).length, 3);
  assert.equal(await s.data('pf-clear-demo'), null);
  assert.deepEqual((await s.data('pf-goals-list')).map((g) => g.name), ['Mine']);
  assert.deepEqual(await s.data('pf-budgets-list'), []);
});

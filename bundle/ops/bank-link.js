'use strict';
// Bank links: the provider's link token, public-token exchange, accounts,
// balances, cursor-based transaction sync and item removal, at
// `bankLinkBaseUrl` of config.json (or QV_BANK_LINK_BASE_URL). The client id
// and secret are the skill credentials PLAID_CLIENT_ID and PLAID_SECRET. An
// item's access token lives only in the credential store, never in the
// database, a reply or a log. Amounts are stored in cents, money in positive.
const { OperationError } = require('../lib/envelope');
const { requireText, parseJson } = require('../lib/args');
const { register } = require('../lib/registry');
const { bankLinkToken, storeBankLinkToken, removeBankLinkToken, missingCredentialText } = require('../lib/credentials');
const bookkeeping = require('./bookkeeping');
const { formatCents } = require('../lib/money');

// Tests shorten the provider's time limit; it never grows past 20 s.
function timeoutMs() {
  const v = Number.parseInt(process.env.QV_BANK_LINK_TIMEOUT_MS || '', 10);
  return Number.isInteger(v) && v > 0 && v < 20000 ? v : 20000;
}
const PAGE_SIZE = 100;
const ITEM_ID = /^[A-Za-z0-9_-]{1,128}$/;

function now() {
  return new Date().toISOString();
}

const businessOf = (t) => bookkeeping.businessOf(t);

function baseUrl() {
  const url = bookkeeping.serviceUrl('bankLinkBaseUrl', 'QV_BANK_LINK_BASE_URL', 'The bank link', { web: true });
  return url.toString().replace(/\/+$/, '');
}

// POST one provider endpoint with the client id and secret; its JSON answer.
async function call(path, body, business) {
  const base = baseUrl();
  const clientId = await bookkeeping.credential('PLAID_CLIENT_ID', business);
  const secret = await bookkeeping.credential('PLAID_SECRET', business);
  if (!clientId || !secret) {
    throw new OperationError(missingCredentialText('The bank link', ['PLAID_CLIENT_ID', 'PLAID_SECRET']));
  }
  let res;
  try {
    res = await fetch(`${base}${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ client_id: clientId, secret, ...body }),
      signal: AbortSignal.timeout(timeoutMs()),
    });
  } catch (err) {
    const why = err && (err.name === 'TimeoutError' || err.name === 'AbortError')
      ? `no answer within ${timeoutMs() / 1000} seconds`
      : (err.cause && err.cause.code) || err.message;
    throw new OperationError(`The bank link provider could not be reached at ${path}: ${why}`);
  }
  let answer;
  try {
    answer = JSON.parse(await res.text());
  } catch {
    throw new OperationError(`The bank link provider answered ${path} with status ${res.status} and no JSON`);
  }
  if (!res.ok || answer === null || typeof answer !== 'object' || answer.error_code) {
    const code = answer && typeof answer.error_code === 'string' ? answer.error_code : `HTTP ${res.status}`;
    const message = answer && typeof answer.error_message === 'string' ? answer.error_message : 'no message';
    throw new OperationError(`The bank link provider refused ${path}: ${code}: ${message}`);
  }
  return answer;
}

async function tokenOf(itemId) {
  let token;
  try {
    token = await bankLinkToken(itemId);
  } catch (err) {
    throw new OperationError(`Could not read the access token of item ${itemId}: ${err.message}`);
  }
  if (!token) throw new OperationError(`Item ${itemId} has no access token in the credential store; link it again`);
  return token;
}

function findItem(db, itemId) {
  const item = db.prepare('SELECT * FROM bank_items WHERE id = ?').get(itemId);
  if (!item) throw new OperationError(`No linked item has the id ${itemId}`);
  return item;
}

function text(v) {
  return typeof v === 'string' ? v : '';
}

// Provider amounts are positive for money out; ours are positive for money in.
function centsOf(amount) {
  if (typeof amount !== 'number' || !Number.isFinite(amount)) throw new OperationError(`The provider sent an amount that is not a number: ${amount}`);
  return -Math.round(amount * 100);
}

function itemOut(r) {
  return {
    itemId: r.id,
    businessId: r.business_id,
    institutionId: r.institution_id,
    institutionName: r.institution_name,
    lastSyncAt: r.last_sync_at,
    createdAt: r.created_at,
  };
}

function accountOut(r) {
  return {
    accountId: r.id,
    itemId: r.item_id,
    businessId: r.business_id,
    name: r.name,
    mask: r.mask,
    type: r.type,
    subtype: r.subtype,
    visible: r.visible === 1,
    includeInAccounting: r.accounting === 1,
  };
}

function saveAccounts(db, itemId, business, accounts) {
  const upsert = db.prepare(
    `INSERT INTO bank_accounts (id, item_id, business_id, name, mask, type, subtype) VALUES (?, ?, ?, ?, ?, ?, ?)
     ON CONFLICT (id) DO UPDATE SET name = excluded.name, mask = excluded.mask, type = excluded.type, subtype = excluded.subtype`,
  );
  for (const a of Array.isArray(accounts) ? accounts : []) {
    if (!a || typeof a.account_id !== 'string' || a.account_id === '') continue;
    upsert.run(a.account_id, itemId, business, text(a.official_name) || text(a.name), text(a.mask), text(a.type), text(a.subtype));
  }
}

// ---- operations ----------------------------------------------------------------

async function linkTokenCreate(args) {
  const business = businessOf(requireText(args, 0, 'businessId'));
  const answer = await call('/link/token/create', {
    client_name: 'Quorvel',
    user: { client_user_id: business },
    products: ['transactions'],
    country_codes: ['US'],
    language: 'en',
  }, business);
  return { linkToken: answer.link_token, expiration: answer.expiration || null };
}

async function exchange(db, args) {
  const publicToken = requireText(args, 0, 'publicToken');
  if (publicToken === '') throw new OperationError('The public token must not be empty');
  const metadata = parseJson(requireText(args, 1, 'metadata'), 'metadata');
  const business = businessOf(requireText(args, 2, 'businessId'));
  const answer = await call('/item/public_token/exchange', { public_token: publicToken }, business);
  const itemId = answer.item_id;
  const accessToken = answer.access_token;
  if (typeof itemId !== 'string' || !ITEM_ID.test(itemId) || typeof accessToken !== 'string' || accessToken === '') {
    throw new OperationError('The bank link provider answered the exchange without a usable item id and access token');
  }
  try {
    await storeBankLinkToken(itemId, accessToken);
  } catch (err) {
    throw new OperationError(`Could not keep the access token of item ${itemId}: ${err.message}`);
  }
  const accounts = await call('/accounts/get', { access_token: accessToken }, business);
  const institution = metadata && typeof metadata === 'object' && metadata.institution && typeof metadata.institution === 'object'
    ? metadata.institution : {};
  db.transaction(() => {
    db.prepare(
      `INSERT INTO bank_items (id, business_id, institution_id, institution_name, created_at) VALUES (?, ?, ?, ?, ?)
       ON CONFLICT (id) DO UPDATE SET business_id = excluded.business_id, institution_id = excluded.institution_id,
         institution_name = excluded.institution_name`,
    ).run(itemId, business, text(institution.institution_id) || text(institution.id), text(institution.name), now());
    saveAccounts(db, itemId, business, accounts.accounts);
  }).immediate();
  return {
    item: itemOut(findItem(db, itemId)),
    accounts: db.prepare('SELECT * FROM bank_accounts WHERE item_id = ? ORDER BY name, id').all(itemId).map(accountOut),
  };
}

function listItems(db, args) {
  const business = requireText(args, 0, 'businessId');
  const rows = business === ''
    ? db.prepare('SELECT * FROM bank_items ORDER BY created_at, id').all()
    : db.prepare('SELECT * FROM bank_items WHERE business_id = ? ORDER BY created_at, id').all(business);
  return rows.map(itemOut);
}

function listAccounts(db, args) {
  const business = requireText(args, 0, 'businessId');
  const itemId = requireText(args, 1, 'itemId');
  const visibleOnly = requireText(args, 2, 'visibleOnly') === '1';
  const where = [];
  const values = [];
  if (business !== '') {
    where.push('business_id = ?');
    values.push(business);
  }
  if (itemId !== '') {
    where.push('item_id = ?');
    values.push(itemId);
  }
  if (visibleOnly) where.push('visible = 1');
  const sql = `SELECT * FROM bank_accounts ${where.length ? `WHERE ${where.join(' AND ')}` : ''} ORDER BY name, id`;
  return db.prepare(sql).all(...values).map(accountOut);
}

async function balances(db, args) {
  const itemId = requireText(args, 0, 'itemId');
  const item = findItem(db, itemId);
  const answer = await call('/accounts/balance/get', { access_token: await tokenOf(itemId) }, item.business_id);
  return (Array.isArray(answer.accounts) ? answer.accounts : []).map((a) => {
    const b = (a && a.balances) || {};
    const money = (v) => (typeof v === 'number' && Number.isFinite(v) ? formatCents(Math.round(v * 100)) : null);
    return {
      accountId: text(a.account_id),
      name: text(a.name),
      mask: text(a.mask),
      current: money(b.current),
      available: money(b.available),
      currency: text(b.iso_currency_code) || null,
    };
  });
}

function setAccount(db, args, column, value) {
  const accountId = requireText(args, 0, 'accountId');
  const result = db.prepare(`UPDATE bank_accounts SET ${column} = ? WHERE id = ?`).run(value, accountId);
  if (result.changes === 0) throw new OperationError(`No linked account has the id ${accountId}`);
  return null;
}

function flagArg(args, index, label) {
  const v = requireText(args, index, label);
  if (v !== '1' && v !== '0') throw new OperationError(`${label} must be "1" or "0": ${v}`);
  return Number(v);
}

// One page: removed, then added and modified transactions, then the cursor,
// all in one write, so a cut sync starts again after the last saved page.
function applyPage(db, item, page) {
  const accounts = new Map(db.prepare('SELECT * FROM bank_accounts WHERE item_id = ?').all(item.id).map((a) => [a.id, a]));
  const counts = { added: 0, modified: 0, removed: 0 };
  const feed = (account, tx) => {
    const business = account.business_id;
    if (tx === null) return;
    bookkeeping.upsertExternal(db, {
      externalId: tx.id,
      date: tx.date,
      description: tx.name,
      amount: formatCents(tx.amount),
    }, business);
  };
  db.transaction(() => {
    for (const r of Array.isArray(page.removed) ? page.removed : []) {
      const id = r && text(r.transaction_id);
      if (!id) continue;
      const old = db.prepare('SELECT * FROM bank_transactions WHERE id = ? AND item_id = ?').get(id, item.id);
      if (!old) continue;
      db.prepare('DELETE FROM bank_transactions WHERE id = ?').run(id);
      const account = accounts.get(old.account_id);
      if (account) bookkeeping.deleteExternal(db, account.business_id, id);
      counts.removed += 1;
    }
    const put = db.prepare(
      `INSERT INTO bank_transactions (id, item_id, account_id, date, name, amount, category, pending) VALUES (?, ?, ?, ?, ?, ?, ?, ?)
       ON CONFLICT (id) DO UPDATE SET account_id = excluded.account_id, date = excluded.date, name = excluded.name,
         amount = excluded.amount, category = excluded.category, pending = excluded.pending`,
    );
    for (const [kind, list] of [['added', page.added], ['modified', page.modified]]) {
      for (const t of Array.isArray(list) ? list : []) {
        if (!t || !text(t.transaction_id) || !accounts.has(t.account_id)) continue;
        const pfc = t.personal_finance_category && text(t.personal_finance_category.primary);
        const tx = {
          id: t.transaction_id,
          date: text(t.date),
          name: text(t.merchant_name) || text(t.name) || 'Bank transaction',
          amount: centsOf(t.amount),
          category: pfc || (Array.isArray(t.category) && text(t.category[0])) || 'Uncategorized',
        };
        if (!/^\d{4}-\d{2}-\d{2}$/.test(tx.date)) throw new OperationError(`The provider sent a transaction without a date: ${tx.id}`);
        put.run(tx.id, item.id, t.account_id, tx.date, tx.name, tx.amount, tx.category, t.pending ? 1 : 0);
        const account = accounts.get(t.account_id);
        if (account.accounting === 1 && tx.amount !== 0) feed(account, tx);
        counts[kind] += 1;
      }
    }
    db.prepare('UPDATE bank_items SET cursor = ?, last_sync_at = ? WHERE id = ?').run(text(page.next_cursor), now(), item.id);
  }).immediate();
  return counts;
}

async function syncItem(db, item) {
  const token = await tokenOf(item.id);
  const totals = { itemId: item.id, added: 0, modified: 0, removed: 0, pages: 0 };
  let cursor = item.cursor;
  for (;;) {
    const body = { access_token: token, count: PAGE_SIZE };
    if (cursor) body.cursor = cursor;
    const page = await call('/transactions/sync', body, item.business_id);
    const counts = applyPage(db, item, page);
    totals.pages += 1;
    for (const k of ['added', 'modified', 'removed']) totals[k] += counts[k];
    cursor = text(page.next_cursor);
    if (!page.has_more) break;
    if (!cursor) throw new OperationError('The bank link provider said there is more but sent no cursor');
  }
  return totals;
}

async function syncNow(db, args) {
  const itemId = requireText(args, 0, 'itemId');
  const items = itemId === '' ? db.prepare('SELECT * FROM bank_items ORDER BY created_at, id').all() : [findItem(db, itemId)];
  const results = [];
  for (const item of items) results.push(await syncItem(db, item));
  return { items: results };
}

async function removeItem(db, args) {
  const itemId = requireText(args, 0, 'itemId');
  const item = findItem(db, itemId);
  await call('/item/remove', { access_token: await tokenOf(itemId) }, item.business_id);
  db.transaction(() => {
    db.prepare('DELETE FROM bank_transactions WHERE item_id = ?').run(itemId);
    db.prepare('DELETE FROM bank_accounts WHERE item_id = ?').run(itemId);
    db.prepare('DELETE FROM bank_items WHERE id = ?').run(itemId);
  }).immediate();
  try {
    await removeBankLinkToken(itemId);
  } catch (err) {
    throw new OperationError(`Item ${itemId} was removed but its access token could not be deleted: ${err.message}`);
  }
  return null;
}

function op(name, fn) {
  register(name, (args, ctx) => fn(ctx.db(), args));
}

op('plaid-link-token-create', (db, args) => linkTokenCreate(args));
op('plaid-public-token-exchange', exchange);
op('plaid-items-list', listItems);
op('plaid-accounts-list', listAccounts);
op('plaid-accounts-balances', balances);
op('plaid-account-set-visibility', (db, args) => setAccount(db, args, 'visible', flagArg(args, 1, 'visible')));
op('plaid-account-set-accounting', (db, args) => setAccount(db, args, 'accounting', flagArg(args, 1, 'included')));
op('plaid-account-set-business', (db, args) => {
  const business = requireText(args, 1, 'businessId');
  if (business === '') throw new OperationError('The business id must not be empty');
  return setAccount(db, args, 'business_id', business);
});
op('plaid-sync-now', syncNow);
op('plaid-item-remove', removeItem);

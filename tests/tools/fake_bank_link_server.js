'use strict';
// A stand-in for the bank-link provider, on 127.0.0.1 only.
//
//   node fake_bank_link_server.js
//
// Prints the port it listens on as the first line of standard output. Every
// provider call must carry client_id "client-1" and secret "secret-1".
//   POST /link/token/create            -> {link_token, expiration}
//   POST /item/public_token/exchange   public_token "public-ok" -> {access_token, item_id "item-1"};
//                                      "public-error" -> 400 INVALID_PUBLIC_TOKEN
//   POST /accounts/get, /accounts/balance/get, /item/remove   need the access token
//   POST /transactions/sync            three pages: cursor "" -> c1 -> c2 -> c3 (last)
//   GET  /admin/requests               every request so far: [{path, body}]
//   POST /admin/config                 {delayMs, failCursor}: answer late, or fail
//                                      the sync page of that cursor once
const http = require('node:http');
const { randomBytes } = require('node:crypto');

const ACCESS_TOKEN = `access-sandbox-${randomBytes(12).toString('hex')}`;
const requests = [];
let config = { delayMs: 0, failCursor: null };
let removed = false;

const ACCOUNTS = [
  { account_id: 'acc-checking', name: 'Everyday Checking', mask: '1111', type: 'depository', subtype: 'checking',
    balances: { current: 1520.25, available: 1500.0, iso_currency_code: 'USD' } },
  { account_id: 'acc-card', name: 'Rewards Card', mask: '2222', type: 'credit', subtype: 'credit card',
    balances: { current: 310.4, available: null, iso_currency_code: 'USD' } },
];

const tx = (id, account, date, amount, name, category) => ({
  transaction_id: id, account_id: account, date, amount, name, merchant_name: name,
  personal_finance_category: { primary: category }, pending: false,
});

const PAGES = {
  '': { added: [
    tx('t1', 'acc-checking', '2026-03-05', 12.34, 'Corner Cafe', 'FOOD_AND_DRINK'),
    tx('t2', 'acc-checking', '2026-03-01', -2500, 'Payroll', 'INCOME'),
    tx('t3', 'acc-card', '2026-03-10', 45, 'City Transit', 'TRANSPORTATION'),
  ], modified: [], removed: [], next_cursor: 'c1', has_more: true },
  c1: { added: [tx('t4', 'acc-checking', '2026-03-12', 8.66, 'Bakery', 'FOOD_AND_DRINK')],
    modified: [tx('t1', 'acc-checking', '2026-03-05', 20, 'Corner Cafe', 'FOOD_AND_DRINK')],
    removed: [], next_cursor: 'c2', has_more: true },
  c2: { added: [
    tx('t5', 'acc-checking', '2026-03-15', -1000.5, 'Side Project', 'INCOME'),
    tx('t6', 'acc-card', '2026-04-01', 5.25, 'Corner Cafe', 'FOOD_AND_DRINK'),
  ], modified: [], removed: [{ transaction_id: 't4' }], next_cursor: 'c3', has_more: false },
  c3: { added: [], modified: [], removed: [], next_cursor: 'c3', has_more: false },
};

function error(status, code, message) {
  return [status, { error_type: 'INVALID_REQUEST', error_code: code, error_message: message, request_id: 'req-1' }];
}

function answer(path, body) {
  if (!body || body.client_id !== 'client-1' || body.secret !== 'secret-1') {
    return error(400, 'INVALID_API_KEYS', 'invalid client_id or secret provided');
  }
  if (path === '/link/token/create') {
    if (!body.user || typeof body.user.client_user_id !== 'string') return error(400, 'INVALID_FIELD', 'user.client_user_id is required');
    return [200, { link_token: 'link-sandbox-1', expiration: '2026-03-01T04:00:00Z', request_id: 'req-1' }];
  }
  if (path === '/item/public_token/exchange') {
    if (body.public_token === 'public-ok') return [200, { access_token: ACCESS_TOKEN, item_id: 'item-1', request_id: 'req-1' }];
    return error(400, 'INVALID_PUBLIC_TOKEN', 'provided public token is in an invalid format');
  }
  if (body.access_token !== ACCESS_TOKEN || removed) return error(400, 'INVALID_ACCESS_TOKEN', 'provided access token is in an invalid format');
  if (path === '/accounts/get') {
    return [200, { accounts: ACCOUNTS.map(({ balances, ...a }) => a), item: { item_id: 'item-1' } }];
  }
  if (path === '/accounts/balance/get') return [200, { accounts: ACCOUNTS }];
  if (path === '/transactions/sync') {
    const cursor = body.cursor || '';
    if (config.failCursor !== null && cursor === config.failCursor) {
      config.failCursor = null;
      return error(500, 'INTERNAL_SERVER_ERROR', 'an unexpected error occurred');
    }
    const page = PAGES[cursor];
    if (!page) return error(400, 'INVALID_FIELD', 'cursor not recognized');
    return [200, page];
  }
  if (path === '/item/remove') {
    removed = true;
    return [200, { request_id: 'req-1' }];
  }
  return error(404, 'NOT_FOUND', 'unknown path');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const send = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && req.url === '/admin/requests') return send(200, requests);
    let body = null;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return send(400, { error_code: 'INVALID_BODY', error_message: 'body is not JSON' });
    }
    if (req.method === 'POST' && req.url === '/admin/config') {
      config = { ...config, ...body };
      return send(200, config);
    }
    requests.push({ path: req.url, body });
    const [status, value] = req.method === 'POST' ? answer(req.url, body) : error(405, 'METHOD', 'POST only');
    if (config.delayMs > 0) setTimeout(() => send(status, value), config.delayMs).unref();
    else send(status, value);
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));

'use strict';
// A stand-in for the exchange's trading API, on 127.0.0.1 only.
//
//   node fake_exchange_server.js KEY_NAME PUBLIC_KEY_FILE
//
// Prints the port it listens on as the first line of standard output. Every
// API request must carry "Authorization: Bearer <token>": an ES256 token whose
// kid and sub are KEY_NAME, signed by the private half of the PEM public key
// in PUBLIC_KEY_FILE, issued by "cdp", valid now for at most 120 s, and whose
// uri is "<METHOD> <host><path>" of this very request; anything else is 401.
//   GET  /api/v3/brokerage/products                  the scripted products
//   GET  /api/v3/brokerage/best_bid_ask?product_ids  the scripted book of one product
//   GET  /api/v3/brokerage/orders/historical/batch   scripted and placed orders, two per page
//   POST /api/v3/brokerage/orders                    places an order (market or limit)
//   GET  /api/v3/brokerage/accounts                  the scripted accounts, two per page
//   GET  /admin/requests                             every API request: [{method, path, query, body, kid}]
//   POST /admin/config                               {fail: {PATH: {status, error, message}}, hang: [PATH],
//                                                     rejectOrders: true}
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');

const [keyName, publicKeyFile] = process.argv.slice(2);
const publicKey = crypto.createPublicKey(fs.readFileSync(publicKeyFile, 'utf8'));
const API = '/api/v3/brokerage';
const PAGE = 2;

const requests = [];
let config = { fail: {}, hang: [], rejectOrders: false };
const products = [
  { product_id: 'BTC-USD', base_currency_id: 'BTC', quote_currency_id: 'USD', price: '64000.10', status: 'online', trading_disabled: false },
  { product_id: 'ETH-USD', base_currency_id: 'ETH', quote_currency_id: 'USD', price: '3100.55', status: 'online', trading_disabled: false },
];
const books = {
  'BTC-USD': { product_id: 'BTC-USD', bids: [{ price: '63990.00', size: '0.5' }], asks: [{ price: '64010.00', size: '0.4' }], time: '2026-03-01T10:00:00Z' },
};
const orders = [
  { order_id: 'o-1', product_id: 'BTC-USD', side: 'BUY', status: 'FILLED', order_type: 'MARKET', created_time: '2026-02-01T09:00:00Z', filled_size: '0.001', average_filled_price: '60000', total_value_after_fees: '60.36' },
  { order_id: 'o-2', product_id: 'ETH-USD', side: 'SELL', status: 'FILLED', order_type: 'LIMIT', created_time: '2026-02-02T09:00:00Z', filled_size: '0.1', average_filled_price: '3000', total_value_after_fees: '299.10' },
  { order_id: 'o-3', product_id: 'BTC-USD', side: 'BUY', status: 'CANCELLED', order_type: 'LIMIT', created_time: '2026-02-03T09:00:00Z', filled_size: '0', average_filled_price: '0', total_value_after_fees: '0' },
];
const accounts = [
  { uuid: 'a-1', name: 'BTC Wallet', currency: 'BTC', available_balance: { value: '0.25', currency: 'BTC' }, hold: { value: '0', currency: 'BTC' } },
  { uuid: 'a-2', name: 'ETH Wallet', currency: 'ETH', available_balance: { value: '1.5', currency: 'ETH' }, hold: { value: '0.1', currency: 'ETH' } },
  { uuid: 'a-3', name: 'Cash (USD)', currency: 'USD', available_balance: { value: '1200.00', currency: 'USD' }, hold: { value: '0', currency: 'USD' } },
];

function send(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

function fromB64(part) {
  return JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
}

// The reason the request's token is refused, or null.
function tokenFault(req, path) {
  const auth = req.headers.authorization || '';
  if (!auth.startsWith('Bearer ')) return 'no bearer token';
  const parts = auth.slice(7).split('.');
  if (parts.length !== 3) return 'not a signed token';
  let header;
  let payload;
  try {
    header = fromB64(parts[0]);
    payload = fromB64(parts[1]);
  } catch {
    return 'unreadable token';
  }
  if (header.alg !== 'ES256' || header.kid !== keyName || typeof header.nonce !== 'string') return 'wrong header';
  const ok = crypto.verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), { key: publicKey, dsaEncoding: 'ieee-p1363' },
    Buffer.from(parts[2], 'base64url'));
  if (!ok) return 'bad signature';
  const now = Math.floor(Date.now() / 1000);
  if (payload.iss !== 'cdp' || payload.sub !== keyName) return 'wrong issuer or subject';
  if (!(payload.nbf <= now + 5 && payload.exp > now && payload.exp - payload.nbf <= 120)) return 'expired or too long';
  if (payload.uri !== `${req.method} ${req.headers.host}${path}`) return `wrong uri ${payload.uri}`;
  return null;
}

function page(list, url) {
  const start = Number(url.searchParams.get('cursor') || '0');
  const slice = list.slice(start, start + PAGE);
  const next = start + PAGE < list.length;
  return { slice, has_next: next, cursor: next ? String(start + PAGE) : '' };
}

function placeOrder(body) {
  if (config.rejectOrders) {
    return { success: false, error_response: { error: 'INSUFFICIENT_FUND', message: 'Insufficient balance in source account' } };
  }
  const c = body.order_configuration || {};
  const market = c.market_market_ioc;
  const limit = c.limit_limit_gtc;
  if (!body.client_order_id || !body.product_id || !['BUY', 'SELL'].includes(body.side) || !(market || limit)) {
    return null;
  }
  const id = `o-${orders.length + 1}`;
  orders.push({ order_id: id, product_id: body.product_id, side: body.side, status: 'OPEN', order_type: market ? 'MARKET' : 'LIMIT',
    created_time: new Date().toISOString(), filled_size: '0', average_filled_price: '0', total_value_after_fees: '0' });
  return { success: true, success_response: { order_id: id, product_id: body.product_id, side: body.side, client_order_id: body.client_order_id } };
}

function api(req, res, url, body) {
  const path = url.pathname;
  const fault = tokenFault(req, path);
  let parsed = null;
  try {
    parsed = body ? JSON.parse(body) : null;
  } catch {
    parsed = body;
  }
  requests.push({ method: req.method, path, query: Object.fromEntries(url.searchParams), body: parsed, fault });
  if (fault) return send(res, 401, { error: 'UNAUTHENTICATED', message: fault });
  if ((config.hang || []).includes(path)) return undefined;
  const failure = (config.fail || {})[path];
  if (failure) return send(res, failure.status || 500, { error: failure.error, message: failure.message });
  const rest = path.slice(API.length);
  if (req.method === 'GET' && rest === '/products') return send(res, 200, { products, num_products: products.length });
  if (req.method === 'GET' && rest === '/best_bid_ask') {
    const ids = (url.searchParams.get('product_ids') || '').split(',');
    return send(res, 200, { pricebooks: ids.filter((id) => books[id]).map((id) => books[id]) });
  }
  if (req.method === 'GET' && rest === '/orders/historical/batch') {
    const p = page(orders, url);
    return send(res, 200, { orders: p.slice, has_next: p.has_next, cursor: p.cursor });
  }
  if (req.method === 'GET' && rest === '/accounts') {
    const p = page(accounts, url);
    return send(res, 200, { accounts: p.slice, has_next: p.has_next, cursor: p.cursor, size: p.slice.length });
  }
  if (req.method === 'POST' && rest === '/orders') {
    const answer = placeOrder(parsed || {});
    if (!answer) return send(res, 400, { error: 'INVALID_ARGUMENT', message: 'malformed order' });
    return send(res, 200, answer);
  }
  return send(res, 404, { error: 'NOT_FOUND', message: `no route ${req.method} ${path}` });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://fake');
    const body = Buffer.concat(chunks).toString('utf8');
    if (url.pathname === '/admin/requests') return send(res, 200, requests);
    if (url.pathname === '/admin/config' && req.method === 'POST') {
      config = { fail: {}, hang: [], rejectOrders: false, ...JSON.parse(body || '{}') };
      return send(res, 200, config);
    }
    if (url.pathname.startsWith(`${API}/`)) return api(req, res, url, body);
    return send(res, 404, { error: 'NOT_FOUND', message: url.pathname });
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));

'use strict';
// Exchange trading for one wallet: products, best prices, order history, the
// portfolio and placing orders, at `exchangeBaseUrl` of config.json (or
// QV_EXCHANGE_BASE_URL). The core starts one run per request with the
// wallet's trade key in CB_TRADE_KEY_NAME / CB_TRADE_KEY_SECRET; every
// request carries a short-lived ES256 token signed with it, bound to the
// method, host and path. The key never reaches a reply, a log or a file.
const crypto = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const { serviceUrl } = require('./bookkeeping');

const API = '/api/v3/brokerage';
const TOKEN_LIFE_S = 120;
const HISTORY_PAGE = 100;
const MAX_PAGES = 20;
const PRODUCT = /^[A-Z0-9]{1,16}-[A-Z0-9]{1,16}$/;
const DECIMAL = /^(?:\d+\.?\d*|\.\d+)$/;

// Tests shorten the time limit; it never grows past 20 s.
function timeoutMs() {
  const v = Number.parseInt(process.env.QV_EXCHANGE_TIMEOUT_MS || '', 10);
  return Number.isInteger(v) && v > 0 && v < 20000 ? v : 20000;
}

function baseUrl() {
  const url = serviceUrl('exchangeBaseUrl', 'QV_EXCHANGE_BASE_URL', 'Exchange trading', { web: true });
  return url;
}

function tradeKey() {
  const name = process.env.CB_TRADE_KEY_NAME || '';
  const secret = process.env.CB_TRADE_KEY_SECRET || '';
  if (!name.trim() || !secret.trim()) {
    throw new OperationError("The wallet's trade key is empty: save its key name and secret again in Settings → Trading");
  }
  let key;
  try {
    // A secret copied out of a JSON file keeps its line breaks as "\n".
    key = crypto.createPrivateKey(secret.replace(/\\n/g, '\n'));
  } catch {
    throw new OperationError('The trade key secret is not a private key in PEM form');
  }
  if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails.namedCurve !== 'prime256v1') {
    throw new OperationError('The trade key secret must be an EC P-256 private key');
  }
  return { name, key };
}

function b64url(data) {
  return Buffer.from(data).toString('base64url');
}

// The bearer token of one request, valid for two minutes.
function signedToken(key, method, host, path) {
  const now = Math.floor(Date.now() / 1000);
  const header = { alg: 'ES256', kid: key.name, nonce: crypto.randomBytes(16).toString('hex'), typ: 'JWT' };
  const payload = { iss: 'cdp', sub: key.name, nbf: now, exp: now + TOKEN_LIFE_S, uri: `${method} ${host}${path}` };
  const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(payload))}`;
  const signature = crypto.sign('sha256', Buffer.from(input), { key: key.key, dsaEncoding: 'ieee-p1363' });
  return `${input}.${b64url(signature)}`;
}

// One exchange request; its JSON answer.
async function call(method, path, { query, body } = {}) {
  const base = baseUrl();
  const key = tradeKey();
  const url = new URL(base.toString().replace(/\/+$/, '') + API + path);
  if (query) for (const [k, v] of Object.entries(query)) if (v !== undefined) url.searchParams.set(k, v);
  const shown = API + path;
  let res;
  try {
    res = await fetch(url, {
      method,
      headers: {
        authorization: `Bearer ${signedToken(key, method, url.host, url.pathname)}`,
        'content-type': 'application/json',
        accept: 'application/json',
      },
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: 'error',
      signal: AbortSignal.timeout(timeoutMs()),
    });
  } catch (err) {
    const why = err && (err.name === 'TimeoutError' || err.name === 'AbortError')
      ? `no answer within ${timeoutMs() / 1000} seconds`
      : (err.cause && err.cause.code) || err.message;
    throw new OperationError(`The exchange could not be reached at ${shown}: ${why}`);
  }
  let answer;
  try {
    answer = JSON.parse(await res.text());
  } catch {
    throw new OperationError(`The exchange answered ${shown} with status ${res.status} and no JSON`);
  }
  if (!res.ok || answer === null || typeof answer !== 'object') {
    const code = answer && typeof answer.error === 'string' ? answer.error : `HTTP ${res.status}`;
    const message = answer && typeof answer.message === 'string' ? answer.message : 'no message';
    throw new OperationError(`The exchange refused ${shown}: ${code}: ${message}`);
  }
  return answer;
}

function walletOf(args) {
  return requireText(args, 0, 'walletId');
}

function productOf(args, index) {
  const id = requireText(args, index, 'productId');
  if (!PRODUCT.test(id)) throw new OperationError(`Not a product id: ${id} (such as BTC-USD)`);
  return id;
}

function text(v) {
  return typeof v === 'string' ? v : v === undefined || v === null ? null : String(v);
}

function amount(v) {
  return v && typeof v === 'object' ? text(v.value) : null;
}

async function products(args) {
  walletOf(args);
  const answer = await call('GET', '/products');
  const list = Array.isArray(answer.products) ? answer.products : [];
  return list.map((p) => ({
    productId: text(p.product_id),
    baseCurrency: text(p.base_currency_id),
    quoteCurrency: text(p.quote_currency_id),
    price: text(p.price),
    status: text(p.status),
    tradingDisabled: p.trading_disabled === true,
  }));
}

async function bestPrice(args) {
  walletOf(args);
  const productId = productOf(args, 1);
  const answer = await call('GET', '/best_bid_ask', { query: { product_ids: productId } });
  const book = (Array.isArray(answer.pricebooks) ? answer.pricebooks : []).find((b) => b && b.product_id === productId);
  if (!book) throw new OperationError(`The exchange has no price for ${productId}`);
  const best = (side) => (Array.isArray(book[side]) && book[side][0] ? text(book[side][0].price) : null);
  return { productId, bid: best('bids'), ask: best('asks'), time: text(book.time) };
}

function orderOut(o) {
  return {
    orderId: text(o.order_id),
    productId: text(o.product_id),
    side: text(o.side),
    status: text(o.status),
    orderType: text(o.order_type),
    createdTime: text(o.created_time),
    filledSize: text(o.filled_size),
    averageFilledPrice: text(o.average_filled_price),
    totalValueAfterFees: text(o.total_value_after_fees),
  };
}

// Follows the exchange's cursor a bounded number of pages.
async function paged(path, member, query) {
  const out = [];
  let cursor;
  for (let page = 0; page < MAX_PAGES; page += 1) {
    const answer = await call('GET', path, { query: { ...query, cursor } });
    if (Array.isArray(answer[member])) out.push(...answer[member]);
    cursor = typeof answer.cursor === 'string' ? answer.cursor : '';
    if (answer.has_next !== true || !cursor) break;
  }
  return out;
}

async function orderHistory(args) {
  walletOf(args);
  const orders = await paged('/orders/historical/batch', 'orders', { limit: String(HISTORY_PAGE) });
  return orders.map(orderOut);
}

async function portfolio(args) {
  walletOf(args);
  const accounts = await paged('/accounts', 'accounts', { limit: '250' });
  return {
    accounts: accounts.map((a) => ({
      currency: text(a.currency),
      name: text(a.name),
      available: amount(a.available_balance),
      hold: amount(a.hold),
    })),
  };
}

async function placeOrder(args) {
  walletOf(args);
  const productId = productOf(args, 1);
  const side = requireText(args, 2, 'side').toUpperCase();
  if (side !== 'BUY' && side !== 'SELL') throw new OperationError(`side must be BUY or SELL, not ${args[2]}`);
  const quoteSize = requireText(args, 3, 'quoteSize');
  if (!DECIMAL.test(quoteSize) || !(Number(quoteSize) > 0)) throw new OperationError('quoteSize must be a number greater than 0');
  const orderType = requireText(args, 4, 'orderType').toLowerCase();
  const limitPrice = typeof args[5] === 'string' ? args[5] : '';
  let configuration;
  if (orderType === 'market') {
    configuration = { market_market_ioc: { quote_size: quoteSize } };
  } else if (orderType === 'limit') {
    if (!DECIMAL.test(limitPrice) || !(Number(limitPrice) > 0)) {
      throw new OperationError('A limit order needs limitPrice, a number greater than 0');
    }
    configuration = { limit_limit_gtc: { quote_size: quoteSize, limit_price: limitPrice, post_only: false } };
  } else {
    throw new OperationError(`orderType must be market or limit, not ${args[4]}`);
  }
  const clientOrderId = crypto.randomUUID();
  const answer = await call('POST', '/orders', {
    body: { client_order_id: clientOrderId, product_id: productId, side, order_configuration: configuration },
  });
  if (answer.success !== true) {
    const e = answer.error_response && typeof answer.error_response === 'object' ? answer.error_response : {};
    const why = [e.error, e.message || e.preview_failure_reason].filter((x) => typeof x === 'string' && x).join(': ');
    throw new OperationError(`The exchange did not place the order: ${why || 'no reason given'}`);
  }
  const r = answer.success_response && typeof answer.success_response === 'object' ? answer.success_response : {};
  return { orderId: text(r.order_id), clientOrderId, productId, side, orderType, quoteSize };
}

register('cb-products', products);
register('cb-best-price', bestPrice);
register('cb-order-history', orderHistory);
register('cb-place-order', placeOrder);
register('coinbase-trade-portfolio', portfolio);

'use strict';
// The exchange operations, run in this process against the fake exchange,
// which checks every request's signed token against the test's key pair.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { withStore } = require('./helpers');

const EXCHANGE = path.join(__dirname, '..', '..', 'tests', 'tools', 'fake_exchange_server.js');
const KEY_NAME = 'organizations/org-1/apiKeys/key-1';

function keyPair() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  return {
    secret: privateKey.export({ type: 'sec1', format: 'pem' }),
    public: publicKey.export({ type: 'spki', format: 'pem' }),
  };
}

async function startExchange(t, publicPem) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-exchange-'));
  const file = path.join(dir, 'public.pem');
  fs.writeFileSync(file, publicPem);
  const child = spawn(process.execPath, [EXCHANGE, KEY_NAME, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => {
    child.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`fake exchange exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    base,
    requests: async () => (await fetch(`${base}/admin/requests`)).json(),
    configure: async (c) => (await fetch(`${base}/admin/config`, { method: 'POST', body: JSON.stringify(c) })).json(),
  };
}

async function setup(t, env = {}) {
  const key = keyPair();
  const exchange = await startExchange(t, key.public);
  const store = withStore(t, {
    QV_EXCHANGE_BASE_URL: exchange.base,
    QV_EXCHANGE_TIMEOUT_MS: undefined,
    CB_TRADE_KEY_NAME: KEY_NAME,
    CB_TRADE_KEY_SECRET: key.secret,
    ...env,
  });
  return { ...store, exchange, key };
}

test('products, best price, order history and portfolio come from the exchange, every request signed', async (t) => {
  const { data, exchange } = await setup(t);
  const products = await data('cb-products', 'w1');
  assert.deepEqual(products.map((p) => [p.productId, p.price, p.tradingDisabled]), [
    ['BTC-USD', '64000.10', false],
    ['ETH-USD', '3100.55', false],
  ]);
  assert.deepEqual(await data('cb-best-price', 'w1', 'BTC-USD'), {
    productId: 'BTC-USD', bid: '63990.00', ask: '64010.00', time: '2026-03-01T10:00:00Z',
  });
  const history = await data('cb-order-history', 'w1');
  assert.deepEqual(history.map((o) => o.orderId), ['o-1', 'o-2', 'o-3'], 'both pages of the cursor');
  assert.equal(history[1].totalValueAfterFees, '299.10');
  const portfolio = await data('coinbase-trade-portfolio', 'w1');
  assert.deepEqual(portfolio.accounts.map((a) => [a.currency, a.available, a.hold]), [
    ['BTC', '0.25', '0'], ['ETH', '1.5', '0.1'], ['USD', '1200.00', '0'],
  ]);
  const requests = await exchange.requests();
  assert.equal(requests.length, 1 + 1 + 2 + 2);
  for (const r of requests) assert.equal(r.fault, null, `${r.path}: ${r.fault}`);
  assert.deepEqual(requests[1].query, { product_ids: 'BTC-USD' });
});

test('orders: market and limit bodies, a refused order, and checks made before any request', async (t) => {
  const { data, failure, exchange } = await setup(t);
  const market = await data('cb-place-order', 'w1', 'BTC-USD', 'buy', '25.5', 'market', '');
  assert.equal(market.orderId, 'o-4');
  assert.equal(market.side, 'BUY');
  const limit = await data('cb-place-order', 'w1', 'ETH-USD', 'SELL', '10', 'limit', '3200.5');
  let requests = await exchange.requests();
  assert.deepEqual(requests.map((r) => r.body && r.body.order_configuration), [
    { market_market_ioc: { quote_size: '25.5' } },
    { limit_limit_gtc: { quote_size: '10', limit_price: '3200.5', post_only: false } },
  ]);
  assert.equal(requests[1].body.client_order_id, limit.clientOrderId);
  const history = await data('cb-order-history', 'w1');
  assert.deepEqual(history.slice(3).map((o) => [o.orderId, o.status, o.orderType]), [['o-4', 'OPEN', 'MARKET'], ['o-5', 'OPEN', 'LIMIT']]);

  const before = (await exchange.requests()).length;
  for (const [args, sentence] of [
    [['w1', 'BTC-USD', 'hold', '5', 'market', ''], 'side must be BUY or SELL, not hold'],
    [['w1', 'BTC-USD', 'BUY', '0', 'market', ''], 'quoteSize must be a number greater than 0'],
    [['w1', 'BTC-USD', 'BUY', '1e3', 'market', ''], 'quoteSize must be a number greater than 0'],
    [['w1', 'BTC-USD', 'BUY', '5', 'stop', ''], 'orderType must be market or limit, not stop'],
    [['w1', 'BTC-USD', 'BUY', '5', 'limit', ''], 'A limit order needs limitPrice, a number greater than 0'],
    [['w1', '../orders', 'BUY', '5', 'market', ''], 'Not a product id: ../orders (such as BTC-USD)'],
  ]) {
    assert.equal(await failure('cb-place-order', ...args), sentence);
  }
  assert.equal((await exchange.requests()).length, before, 'a bad order reaches no exchange');

  await exchange.configure({ rejectOrders: true });
  assert.equal(await failure('cb-place-order', 'w1', 'BTC-USD', 'BUY', '5', 'market', ''),
    'The exchange did not place the order: INSUFFICIENT_FUND: Insufficient balance in source account');
});

test('an exchange error, a wrong key and a hung exchange give sentences', async (t) => {
  const { failure, exchange } = await setup(t, { QV_EXCHANGE_TIMEOUT_MS: '300' });
  await exchange.configure({ fail: { '/api/v3/brokerage/products': { status: 403, error: 'PERMISSION_DENIED', message: 'Missing required scopes' } } });
  assert.equal(await failure('cb-products', 'w1'),
    'The exchange refused /api/v3/brokerage/products: PERMISSION_DENIED: Missing required scopes');
  await exchange.configure({ hang: ['/api/v3/brokerage/accounts'] });
  assert.equal(await failure('coinbase-trade-portfolio', 'w1'),
    'The exchange could not be reached at /api/v3/brokerage/accounts: no answer within 0.3 seconds');
  assert.equal(await failure('cb-best-price', 'w1', 'DOGE-USD'), 'The exchange has no price for DOGE-USD');

  // A key pair the exchange does not know: refused by its signature check.
  process.env.CB_TRADE_KEY_SECRET = keyPair().secret;
  assert.equal(await failure('cb-order-history', 'w1'),
    'The exchange refused /api/v3/brokerage/orders/historical/batch: UNAUTHENTICATED: bad signature');
  const last = (await exchange.requests()).at(-1);
  assert.equal(last.fault, 'bad signature');
});

test('without an address, a key or a usable key each operation names what to set', async (t) => {
  const { failure } = await setup(t, { QV_EXCHANGE_BASE_URL: undefined });
  for (const op of [['cb-products', 'w1'], ['cb-best-price', 'w1', 'BTC-USD'], ['cb-order-history', 'w1'],
    ['coinbase-trade-portfolio', 'w1'], ['cb-place-order', 'w1', 'BTC-USD', 'BUY', '5', 'market', '']]) {
    assert.equal(await failure(...op), 'Exchange trading is not set up on this computer: it has no address for the service; give it in Settings → Connected services → Exchange trading');
  }
  process.env.QV_EXCHANGE_BASE_URL = 'http://exchange.example';
  assert.equal(await failure('cb-products', 'w1'), 'QV_EXCHANGE_BASE_URL must use https (plain http only on this computer): http://exchange.example');
  process.env.QV_EXCHANGE_BASE_URL = 'https://127.0.0.1:9';
  process.env.CB_TRADE_KEY_SECRET = '';
  assert.equal(await failure('cb-products', 'w1'),
    "The wallet's trade key is empty: save its key name and secret again in Settings → Trading");
  process.env.CB_TRADE_KEY_SECRET = 'not a key';
  assert.equal(await failure('cb-products', 'w1'), 'The trade key secret is not a private key in PEM form');
  process.env.CB_TRADE_KEY_SECRET = crypto.generateKeyPairSync('ed25519').privateKey.export({ type: 'pkcs8', format: 'pem' });
  assert.equal(await failure('cb-products', 'w1'), 'The trade key secret must be an EC P-256 private key');
});

test('the address may come from config.json, and a secret with written-out line breaks still signs', async (t) => {
  const { data, exchange, key } = await setup(t, { QV_EXCHANGE_BASE_URL: undefined });
  fs.mkdirSync(path.join(process.env.HOME, '.dravik'), { recursive: true });
  fs.writeFileSync(path.join(process.env.HOME, '.dravik', 'config.json'), JSON.stringify({ exchangeBaseUrl: `${exchange.base}/` }));
  process.env.CB_TRADE_KEY_SECRET = key.secret.trim().replace(/\n/g, '\\n');
  assert.equal((await data('cb-products', 'w1')).length, 2);
  assert.equal((await exchange.requests())[0].fault, null);
});

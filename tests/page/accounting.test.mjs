import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, filterTransactions, amountOf, webAddress, newWalletId } = await import(page('views/accounting.js'));

const CHART = [
  { id: 'bank', code: '1000', name: 'Bank', type: 'asset', role: 'bank', active: true },
  { id: 'sales', code: '4000', name: 'Sales', type: 'income', role: 'sales', active: true },
  { id: 'office', code: '5100', name: 'Office expense', type: 'expense', scheduleCLine: '18', active: true },
];

// A small ledger behind the fake core, answered the way the bundle does.
function books(extra = {}) {
  const txs = [];
  return fakeCore({
    acc_coa_list: () => CHART,
    acc_transactions_list: () => txs.slice(),
    acc_transaction_create: ({ data }) => {
      const t = { id: `t${txs.length + 1}`, categoryAccountId: null, ...data };
      txs.unshift(t);
      return t;
    },
    acc_tx_update: ({ id, patch }) => Object.assign(txs.find((t) => t.id === id), patch),
    acc_transaction_delete: ({ id }) => { txs.splice(txs.findIndex((t) => t.id === id), 1); return null; },
    ...extra,
  });
}

const submit = (form) => form.dispatchEvent(new Event('submit', { cancelable: true }));
const fill = (root, values) => { for (const [id, v] of Object.entries(values)) root.querySelector(`#${id}`).value = v; };

test('a typed amount is posted as exact cents and listed in dollars', async () => {
  const core = books();
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  fill(root, { 'acc-tx-form-date': '2026-03-14', 'acc-tx-form-description': 'Paper and ink', 'acc-tx-form-amount': '-1,234.57', 'acc-tx-form-categoryAccountId': 'office' });
  submit(root.querySelector('#acc-tx-form'));
  await settle();
  const create = core.calls.find((c) => c.name === 'acc_transaction_create');
  assert.deepEqual(create.args, { data: { date: '2026-03-14', description: 'Paper and ink', amount: '-1234.57', categoryAccountId: 'office' } });
  assert.match(text(root, '#acc-tx-list li'), /2026-03-14.*Paper and ink.*5100 Office expense.*-\$1,234\.57/);
  assert.ok(root.querySelector('#acc-tx-list .money.negative'));

  fill(root, { 'acc-tx-form-date': '2026-03-15', 'acc-tx-form-description': 'Odd', 'acc-tx-form-amount': '3.141' });
  submit(root.querySelector('#acc-tx-form'));
  await settle();
  assert.equal(text(root, '#acc-tx-form-outcome'), 'Amount must be an amount with at most two decimal places, such as -4.10');
  assert.equal(core.calls.filter((c) => c.name === 'acc_transaction_create').length, 1);
});

test('a transaction is edited through the same form and the list reloads', async () => {
  const core = books();
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  fill(root, { 'acc-tx-form-date': '2026-01-02', 'acc-tx-form-description': 'Client', 'acc-tx-form-amount': '100' });
  submit(root.querySelector('#acc-tx-form'));
  await settle();
  root.querySelector('[data-edit="t1"]').click();
  assert.equal(text(root, '#acc-tx-form-title'), 'Edit transaction');
  assert.equal(root.querySelector('#acc-tx-form-amount').value, '100.00');
  fill(root, { 'acc-tx-form-amount': '100.5' });
  submit(root.querySelector('#acc-tx-form'));
  await settle();
  const update = core.calls.find((c) => c.name === 'acc_tx_update');
  assert.equal(update.args.id, 't1');
  assert.equal(update.args.patch.amount, '100.50');
  assert.match(text(root, '#acc-tx-list li'), /\$100\.50/);
  assert.equal(text(root, '#acc-tx-form-title'), 'New transaction');
});

test('filters pick transactions by text, dates and category', () => {
  const list = [
    { id: 'a', date: '2026-01-05', description: 'Coffee Corner', categoryAccountId: null },
    { id: 'b', date: '2026-02-05', description: 'Paper Co', categoryAccountId: 'office' },
    { id: 'c', date: '2026-03-05', description: 'coffee beans', categoryAccountId: 'office' },
  ];
  for (const [filter, ids] of [
    [{}, ['a', 'b', 'c']], [{ text: 'COFFEE' }, ['a', 'c']], [{ from: '2026-02-01' }, ['b', 'c']], [{ to: '2026-02-05' }, ['a', 'b']],
    [{ category: 'none' }, ['a']], [{ category: 'office', text: 'coffee' }, ['c']],
  ]) {
    assert.deepEqual(filterTransactions(list, filter).map((t) => t.id), ids, JSON.stringify(filter));
  }
  assert.equal(amountOf('-4.1'), -410);
  assert.throws(() => amountOf('4.001', 'Unit price'), (e) => e === 'Unit price must be an amount with at most two decimal places, such as -4.10');
});

test('a ledger of 10,000 shows one page and moves page by page', async () => {
  const many = Array.from({ length: 10000 }, (_, i) => ({ id: `t${i}`, date: '2026-01-01', description: `Row ${i}`, amount: `-${i}.05`, categoryAccountId: null }));
  const core = books({ acc_transactions_list: () => many });
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  assert.equal(all(root, '#acc-tx-list > li').length, 50);
  assert.match(text(root, '.pager'), /1–50 of 10000/);
  root.querySelectorAll('.pager button')[1].click();
  assert.match(all(root, '#acc-tx-list > li')[0], /Row 50.*-\$50\.05/);
});

test('the ledger is asked page by page; a filter asks the whole ledger once; a change asks the first page again', async () => {
  const many = Array.from({ length: 10001 }, (_, i) => ({ id: `t${i}`, date: '2026-01-01', description: `Row ${i}`, amount: `-${i}.05`, categoryAccountId: null }));
  // As the core answers: the whole array without a limit, else one page and the total.
  const core = books({
    acc_transactions_list: ({ offset = 0, limit } = {}) => (limit === undefined ? many.slice(offset) : { items: many.slice(offset, offset + limit), total: many.length }),
  });
  const asks = () => core.calls.filter((c) => c.name === 'acc_transactions_list').map((c) => c.args);
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  assert.deepEqual(asks(), [{ offset: 0, limit: 50 }]);
  assert.equal(all(root, '#acc-tx-list > li').length, 50);
  assert.match(text(root, '.pager'), /1–50 of 10001/);
  const [prev, next] = root.querySelectorAll('.pager button');
  next.click();
  await settle();
  assert.deepEqual(asks().at(-1), { offset: 50, limit: 50 });
  assert.match(all(root, '#acc-tx-list > li')[0], /Row 50.*-\$50\.05/);
  prev.click();
  await settle();
  assert.deepEqual(asks().at(-1), { offset: 0, limit: 50 });
  const search = root.querySelector('#acc-tx-search');
  search.value = 'row 9999';
  search.dispatchEvent(new Event('input'));
  await settle();
  assert.deepEqual(asks().at(-1), {}, 'a filter asks the whole ledger');
  assert.deepEqual(all(root, '#acc-tx-list > li .grow'), ['Row 9999']);
  search.value = 'row 10000';
  search.dispatchEvent(new Event('input'));
  await settle();
  assert.equal(asks().length, 4, 'another filter works on the same answer');
  assert.deepEqual(all(root, '#acc-tx-list > li .grow'), ['Row 10000']);
  search.value = '';
  fill(root, { 'acc-tx-form-date': '2026-03-14', 'acc-tx-form-description': 'Paper', 'acc-tx-form-amount': '-1.00' });
  submit(root.querySelector('#acc-tx-form'));
  await settle();
  assert.deepEqual(asks().at(-1), { offset: 0, limit: 50 }, 'after a change: the first page, from the core');
});

test('the first page is asked beside the chart and shown with its category names', async () => {
  let release;
  const core = books({
    acc_coa_list: () => new Promise((r) => { release = () => r(CHART); }),
    acc_transactions_list: () => ({ items: [{ id: 't1', date: '2026-01-01', description: 'Ink', amount: '-3.00', categoryAccountId: 'office' }], total: 1 }),
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  assert.deepEqual(core.calls.map((c) => c.name), ['acc_coa_list', 'acc_transactions_list'], 'both asked at once');
  assert.equal(all(root, '#acc-tx-list > li').length, 0, 'no row before its category can be named');
  release();
  await settle();
  assert.match(text(root, '#acc-tx-list > li'), /Ink.*5100 Office expense/);
});

test('deleting the only row of the last page shows the page that is last now', async () => {
  const txs = Array.from({ length: 51 }, (_, i) => ({ id: `t${i}`, date: '2026-01-01', description: `Row ${i}`, amount: '-1.00', categoryAccountId: null }));
  const core = books({
    acc_transactions_list: ({ offset = 0, limit }) => ({ items: txs.slice(offset, offset + limit), total: txs.length }),
    acc_transaction_delete: ({ id }) => { txs.splice(txs.findIndex((t) => t.id === id), 1); return null; },
  });
  const root = document.createElement('div');
  document.body.append(root);
  await mount(root, fakeContext(core));
  await settle();
  root.querySelectorAll('.pager button')[1].click();
  await settle();
  assert.deepEqual(all(root, '#acc-tx-list > li .grow'), ['Row 50']);
  root.querySelector('#acc-tx-list > li button:not([data-edit])').click();
  await settle();
  document.querySelector('[data-confirm="yes"]').click();
  await settle(10);
  assert.equal(all(root, '#acc-tx-list > li').length, 50);
  assert.match(text(root, '#acc-tx-list > li'), /Row 0/);
  assert.equal(text(root, '#acc-tx-list + .hint'), '');
  root.remove();
});

test('the P&L shows its totals from cents and the core sentence on failure', async () => {
  const core = books({
    acc_pl_summary: ({ from, to }) => (from > to ? Promise.reject('The period from must be a date YYYY-MM-DD: x') : {
      from, to, income: '1200.00', expenses: '700.30', net: '499.70', lines: [],
    }),
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'pl' } }));
  await settle();
  assert.equal(text(root, '#acc-pl-income'), '$1,200.00');
  assert.equal(text(root, '#acc-pl-expenses'), '$700.30');
  assert.equal(text(root, '#acc-pl-net'), '$499.70');
  root.querySelector('#acc-pl-from').value = '2027-01-01';
  root.querySelector('#acc-pl-to').value = '2026-01-01';
  root.querySelector('#acc-pl-show').click();
  await settle();
  assert.equal(text(root, '#acc-pl-show + .action-error'), 'The period from must be a date YYYY-MM-DD: x');
});

test('an invoice is created from typed prices and its checkout link shown', async () => {
  const invoices = [];
  const core = books({
    acc_invoices_list: () => invoices.slice(),
    acc_invoice_create: ({ data }) => { const inv = { id: 'i1', number: 1, status: 'draft', issueDate: '2026-02-01', dueDate: '2026-02-01', total: '301.50', ...data }; invoices.push(inv); return inv; },
    acc_invoice_checkout: ({ businessId, data }) => ({ invoiceId: data.invoiceId, url: `http://127.0.0.1:9/pay/cs_1?b=${businessId}`, sessionId: 'cs_1' }),
    acc_invoice_email: () => Promise.reject('Invoice e-mail is not set up on this computer: it has no address for the service'),
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'invoices' } }));
  await settle();
  fill(root, { 'acc-invoice-form-customerName': 'Acme', 'acc-invoice-form-description': 'Consulting', 'acc-invoice-form-quantity': '2.5', 'acc-invoice-form-unitPrice': '120.60' });
  root.querySelector('#acc-invoice-add-line').click();
  root.querySelector('#acc-invoice-add-line').click();
  const [second] = root.querySelectorAll('#acc-invoice-more .invoice-line');
  const cells = second.querySelectorAll('input');
  cells[0].value = 'Travel';
  cells[2].value = '1,000';
  submit(root.querySelector('#acc-invoice-form'));
  await settle();
  const made = core.calls.find((c) => c.name === 'acc_invoice_create').args.data;
  assert.deepEqual(made.lines, [{ description: 'Consulting', quantity: '2.50', unitPrice: '120.60' }, { description: 'Travel', quantity: '1.00', unitPrice: '1000.00' }],
    'the empty third line is left out');
  assert.equal(all(root, '#acc-invoice-more .invoice-line').length, 0);
  assert.match(text(root, '#acc-invoices li'), /#1.*Acme.*\$301\.50/);
  const buttons = [...root.querySelectorAll('#acc-invoices button')];
  buttons.find((b) => b.textContent === 'Checkout link').click();
  await settle();
  assert.equal(text(root, '.checkout-link'), 'http://127.0.0.1:9/pay/cs_1?b=');
  buttons.find((b) => b.textContent === 'E-mail').click();
  await settle();
  assert.ok(all(root, '#acc-invoices .action-error').includes('Invoice e-mail is not set up on this computer: it has no address for the service'));
});

test('demo data is cleared only after the confirmation', async () => {
  const core = books({ acc_clear_all: () => null });
  const root = document.createElement('div');
  document.body.append(root);
  await mount(root, fakeContext(core, { params: { tab: 'demo' } }));
  const clearAll = [...root.querySelectorAll('button')].find((b) => b.textContent === 'Clear all books');
  clearAll.click();
  await settle();
  document.querySelector('[data-confirm="no"]').click();
  await settle();
  assert.equal(core.calls.filter((c) => c.name === 'acc_clear_all').length, 0);
  clearAll.click();
  await settle();
  document.querySelector('[data-confirm="yes"]').click();
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'acc_clear_all').args, { businessId: '' });
  assert.equal(text(root, '#acc-demo-said'), 'The books were cleared.');
  root.remove();
});

test('filters work on the last answer; a change in the books or a tab opened again asks anew', async () => {
  const core = books({ acc_rules_list: () => [], acc_suggestions_list: () => [] });
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  const asked = () => core.calls.filter((c) => c.name === 'acc_transactions_list').length;
  assert.equal(asked(), 1);
  const search = root.querySelector('#acc-tx-search');
  search.value = 'paper';
  search.dispatchEvent(new Event('input'));
  await settle();
  assert.equal(asked(), 1);
  assert.equal(text(root, '#acc-tx-list + .hint'), 'No transactions match.');
  root.querySelector('[data-tab="rules"]').click();
  await settle();
  assert.equal(core.calls.filter((c) => c.name === 'acc_rules_list').length, 1, 'a tab built once loads once');
  root.querySelector('[data-tab="transactions"]').click();
  await settle();
  assert.equal(asked(), 2);
});

test('only web addresses from the payment service become links', async () => {
  for (const [url, ok] of [['https://pay.example/cs_1', true], ['http://127.0.0.1:9/pay', true], ['javascript:alert(1)', false], ['JavaScript:alert(1)', false],
    ['data:text/html,x', false], ['file:///etc/passwd', false], ['/relative', false], [null, false]]) {
    assert.equal(webAddress(url), ok, String(url));
  }
  const core = books({
    acc_invoices_list: () => [{ id: 'i1', number: 1, status: 'draft', customerName: 'Acme', issueDate: '2026-02-01', dueDate: '2026-02-01', total: '1.00' }],
    acc_invoice_checkout: () => ({ invoiceId: 'i1', url: 'javascript:window.__QV__.invoke("acc_clear_all")' }),
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'invoices' } }));
  await settle();
  [...root.querySelectorAll('#acc-invoices button')].find((b) => b.textContent === 'Checkout link').click();
  await settle();
  assert.equal(root.querySelector('a.checkout-link'), null);
  assert.equal(text(root, 'code.checkout-link'), 'javascript:window.__QV__.invoke("acc_clear_all")');
});

test('an order is placed only after its confirmation, with the typed size as exact text', async () => {
  const core = books({
    load_wallets: () => [{ id: 'w1', name: 'Trading', type: 'trade' }],
    get_trading_limits: () => ({ tradingEnabled: true, maxTradeSizeUsd: 100, allowedAssets: 'BTC-USD', requireConfirmation: true }),
    cb_place_order: (args) => ({ orderId: 'o1', ...args }),
  });
  const root = document.createElement('div');
  document.body.append(root);
  await mount(root, fakeContext(core, { params: { tab: 'trading' } }));
  await settle();
  assert.equal(root.querySelector('#acc-limits-form-maxTradeSizeUsd').value, '100');
  root.querySelector('#acc-order-product').value = 'BTC-USD';
  root.querySelector('#acc-order-form-quoteSize').value = '25.5';
  const place = () => root.querySelector('#acc-order-form').dispatchEvent(new Event('submit', { cancelable: true }));
  place();
  await settle();
  assert.match(text(document, 'dialog.confirm p'), /BUY 25\.50 of BTC-USD as a market order/);
  document.querySelector('[data-confirm="no"]').click();
  await settle();
  assert.equal(core.calls.filter((c) => c.name === 'cb_place_order').length, 0);
  assert.equal(text(root, '#acc-order-form-outcome'), 'The order was not placed.');
  place();
  await settle();
  document.querySelector('[data-confirm="yes"]').click();
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'cb_place_order').args,
    { walletId: 'w1', productId: 'BTC-USD', side: 'BUY', quoteSize: '25.50', orderType: 'market' });
  assert.equal(text(root, '#acc-order-form-outcome'), 'Order o1 placed.');
  root.remove();
});

test('a wallet is created by its name alone and chosen; its id comes from the name and never clashes', async () => {
  let stored = [{ id: 'main', name: 'Old main', type: 'watch' }, 'not a record'];
  const core = books({
    load_wallets: () => stored,
    save_wallets: ({ wallets }) => { stored = wallets; return 'Wallets saved'; },
    get_trading_limits: () => ({ tradingEnabled: false, maxTradeSizeUsd: 100, allowedAssets: 'BTC-USD', requireConfirmation: true }),
  });
  const root = document.createElement('div');
  document.body.append(root);
  await mount(root, fakeContext(core, { params: { tab: 'trading' } }));
  await settle();
  assert.equal(root.querySelector('#acc-wallet-form-id'), null, 'no id to invent');
  assert.deepEqual(all(root, '#acc-wallet option'), ['Old main']);
  root.querySelector('#acc-wallet-form-name').value = '  Main  ';
  root.querySelector('#acc-wallet-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(stored, [{ id: 'main', name: 'Old main', type: 'watch' }, 'not a record', { id: 'main-2', name: 'Main', type: 'trade' }]);
  assert.equal(root.querySelector('#acc-wallet').value, 'main-2');
  assert.equal(text(root, '#acc-wallet-form-outcome'), 'Main created and chosen under Wallet.');
  assert.deepEqual(core.calls.filter((c) => c.name === 'get_trading_limits').map((c) => c.args.walletId).slice(-1), ['main-2']);
  // A second wallet of the same name is refused, and the list stays as it is.
  root.querySelector('#acc-wallet-form-name').value = 'main';
  root.querySelector('#acc-wallet-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.equal(text(root, '#acc-wallet-form-outcome'), 'A wallet named main is already listed; choose it under Wallet.');
  assert.equal(stored.length, 3);
  root.remove();

  for (const [name, list, id] of [['Coinbase · Main', [], 'coinbase-main'], ['Épargne', [], 'epargne'], ['€€€', [{ id: 'wallet' }], 'wallet-2'], ['a'.repeat(60), [], 'a'.repeat(40)]]) {
    assert.equal(newWalletId(name, list), id);
  }
});

test('every tab opens on a core that refuses everything and shows its sentences unchanged', async () => {
  const core = fakeCore({});
  const root = document.createElement('div');
  document.body.append(root);
  await mount(root, fakeContext(core));
  for (const tab of root.querySelectorAll('[role="tab"]')) { tab.click(); await settle(); }
  const shown = [...root.querySelectorAll('.hint.bad, .action-error, #acc-awal-state, .record-form .hint')].map((n) => n.textContent).filter(Boolean);
  for (const sentence of ['Command acc_transactions_list not found', 'Command acc_rules_list not found', 'Command acc_je_list not found',
    'Command acc_invoices_list not found', 'Command acc_pl_summary not found', 'Command plaid_items_list not found', 'Command load_wallets not found',
    'Command awal_check_auth not found']) {
    assert.ok(shown.includes(sentence), `${sentence} in ${JSON.stringify(shown)}`);
  }
  root.remove();
});

test("an invoice's customer is picked from the CRM's contacts of the active business, or typed new", async () => {
  const core = fakeCore({
    acc_invoices_list: () => [],
    get_home_dir: () => '/home/p',
    fs_read_text_file: () => JSON.stringify({ activeBusinessId: 'biz_7' }),
    crm_contacts_list: () => [{ id: 'k1', name: 'Ada Baker', email: 'ada@bakery.example' }, { id: 'k2', name: '', email: 'bo@x.example' }],
    acc_invoice_create: ({ data }) => ({ id: 'i1', number: 1, status: 'draft', total: '10.00', ...data }),
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'invoices' } }));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'crm_contacts_list').args, { businessId: 'biz_7' });
  assert.deepEqual([...root.querySelectorAll('#acc-invoice-contact option')].map((o) => o.textContent),
    ['A new customer (type the name)', 'Ada Baker <ada@bakery.example>', 'bo@x.example']);
  const pick = root.querySelector('#acc-invoice-contact');
  pick.value = 'k1';
  pick.dispatchEvent(new Event('change'));
  assert.equal(root.querySelector('#acc-invoice-form-customerName').value, 'Ada Baker');
  assert.equal(root.querySelector('#acc-invoice-form-customerEmail').value, 'ada@bakery.example');
  fill(root, { 'acc-invoice-form-description': 'Bread', 'acc-invoice-form-unitPrice': '10' });
  submit(root.querySelector('#acc-invoice-form'));
  await settle();
  const made = core.calls.find((c) => c.name === 'acc_invoice_create').args.data;
  assert.deepEqual([made.customerName, made.customerEmail], ['Ada Baker', 'ada@bakery.example']);
  // Typing another name makes it a new customer.
  pick.value = 'k1';
  pick.dispatchEvent(new Event('change'));
  const name = root.querySelector('#acc-invoice-form-customerName');
  name.value = 'Walk-in';
  name.dispatchEvent(new Event('input'));
  assert.equal(pick.value, '');
});

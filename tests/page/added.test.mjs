// A record the core has just made shows from its answer at once, in the place
// the core's list gives it, while the reload that follows is on its way; the
// reload's answer then stands, and an answer asked for before the record was
// made never hides it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, page, settle, all } from './support.mjs';

const { pagedList } = await import(page('ui/list.js'));
const grocery = await import(page('views/grocery-list.js'));
const todo = await import(page('views/todo.js'));
const accounting = await import(page('views/accounting.js'));

// A promise the test answers when it likes.
function held() {
  let answer;
  const promise = new Promise((resolve) => { answer = resolve; });
  return { promise, answer };
}

const submit = (form) => form.dispatchEvent(new Event('submit', { cancelable: true }));
const fill = (root, values) => { for (const [sel, v] of Object.entries(values)) root.querySelector(sel).value = v; };

async function mountView(mod, core, id, params = {}) {
  const root = document.createElement('section');
  document.body.append(root);
  await mod.mount(root, fakeContext(core, { view: { id, title: id }, params }));
  await settle(10);
  return root;
}

test('a list places an added row as told, in a whole answer and on the first page of a paged one', async () => {
  const n = (k) => ({ n: k });
  const at = (value) => (rows) => { const i = rows.findIndex((r) => r.n > value); return i < 0 ? rows.length : i; };
  for (const [what, answer, pageSize, page2, row, place, want, where] of [
    ['whole, in the middle', [n(1), n(3)], 50, false, n(2), at(2), ['1', '2', '3'], '1–3 of 3'],
    ['whole, at the end', [n(1), n(3)], 50, false, n(4), at(4), ['1', '3', '4'], '1–3 of 3'],
    ['whole, not among them', [n(1), n(3)], 50, false, n(9), () => -1, ['1', '3'], ''],
    ['paged, first page full', { items: [n(1), n(3)], total: 5 }, 2, false, n(2), at(2), ['1', '2'], '1–2 of 6'],
    ['paged, past the first page', { items: [n(1), n(3)], total: 5 }, 2, false, n(4), at(4), ['1', '3'], '1–2 of 6'],
    ['paged, on a later page', { items: [n(1), n(3)], total: 5 }, 2, true, n(0), at(0), ['1', '3'], '3–4 of 5'],
  ]) {
    const list = pagedList({ load: async () => answer, render: (r) => String(r.n), pageSize });
    await list.reload();
    if (page2) { list.element.querySelectorAll('.pager button')[1].click(); await settle(); }
    list.added(row, place);
    assert.deepEqual(all(list.element, '.list li'), want, what);
    if (where) assert.equal(list.element.querySelector('.pager span').textContent, where, what);
  }
});

test('an answer asked for before a row was added does not take it away again', async () => {
  let pending = null;
  const list = pagedList({ load: () => (pending ? pending.promise : Promise.resolve([{ n: 1 }])), render: (r) => String(r.n) });
  await list.reload();
  pending = held();
  const older = list.reload();
  list.added({ n: 2 }, (rows) => rows.length);
  pending.answer([{ n: 1 }]);
  await older;
  assert.deepEqual(all(list.element, '.list li'), ['1', '2']);
});

test('a new grocery item shows before the list is read again, at the end of what is still to buy', async () => {
  const items = [{ id: 'g0', name: 'Bread', checked: false }, { id: 'g1', name: 'Salt', checked: true }];
  let reading = null;
  const core = fakeCore({
    home_grocery_list: () => (reading ? reading.promise : items.map((i) => ({ ...i }))),
    home_grocery_create: ({ data }) => { const i = { quantity: 1, unit: '', checked: false, ...data, id: `g${items.length}` }; items.push(i); return i; },
  });
  const root = await mountView(grocery, core, 'grocery-list');
  reading = held();
  fill(root, { '#grocery-new-name': 'Milk' });
  submit(root.querySelector('#grocery-new'));
  await settle(10);
  assert.deepEqual(all(root, '#grocery-items .grocery-name'), ['Bread', 'Milk', 'Salt']);
  assert.equal(root.querySelector('#grocery-new-outcome').textContent, 'Added.');
  // The core's answer then stands as it is.
  reading.answer([...items].reverse().map((i) => ({ ...i, checked: false })));
  await settle(10);
  assert.deepEqual(all(root, '#grocery-items .grocery-name'), ['Milk', 'Salt', 'Bread']);
});

test('a new to-do shows at once unless the filters hide it or another business holds it', async () => {
  for (const [what, tab, filter, active, want] of [
    ['personal, no filter', 'personal', '', 'b1', ['Old', 'New']],
    ['personal, filtered to done', 'personal', 'done', 'b1', ['Old']],
    ['business, the one shown', 'business', '', 'b1', ['Old', 'New']],
    ['business, changed meanwhile', 'business', '', 'b2', ['Old']],
  ]) {
    let business = 'b1';
    const tasks = [{ id: 't0', title: 'Old', status: filter === 'done' ? 'done' : 'open', businessId: 'b1' }];
    let reading = null;
    const list = () => (reading ? reading.promise : tasks.map((t) => ({ ...t })));
    const core = fakeCore({
      get_home_dir: () => '/home/a',
      fs_read_text_file: () => JSON.stringify({ activeBusinessId: business }),
      list_businesses: () => JSON.stringify([{ id: 'b1', name: 'One' }, { id: 'b2', name: 'Two' }]),
      tasks_list: list,
      personal_tasks_list: list,
      task_create: ({ data, businessId }) => ({ id: 't1', status: 'open', ...data, businessId }),
      personal_task_create: ({ data }) => ({ id: 't1', status: 'open', ...data, businessId: '' }),
    });
    const root = await mountView(todo, core, 'todo', { tab });
    const prefix = `#todo-${tab}`;
    if (filter) { root.querySelector(`${prefix}-status`).value = filter; root.querySelector(`${prefix}-status`).dispatchEvent(new Event('change')); await settle(10); }
    business = active;
    reading = held();
    fill(root, { [`${prefix}-new-title`]: 'New' });
    submit(root.querySelector(`${prefix}-new`));
    await settle(10);
    assert.deepEqual(all(root, `${prefix}-list .task-title`), want, what);
  }
});

test('a new transaction shows on the first page by its date before the ledger is read again', async () => {
  const CHART = [{ id: 'office', code: '5100', name: 'Office expense', type: 'expense' }];
  const txs = [
    { id: 't2', date: '2026-03-20', description: 'Later', amount: '-1.00' },
    { id: 't1', date: '2026-03-10', description: 'Earlier', amount: '-2.00' },
  ];
  let reading = null;
  const core = fakeCore({
    acc_coa_list: () => CHART,
    acc_transactions_list: () => (reading ? reading.promise : { items: txs.slice(), total: txs.length }),
    acc_transaction_create: ({ data }) => ({ id: 't3', ...data }),
  });
  const root = await mountView(accounting, core, 'accounting');
  reading = held();
  fill(root, { '#acc-tx-form-date': '2026-03-14', '#acc-tx-form-description': 'Paper', '#acc-tx-form-amount': '-3' });
  submit(root.querySelector('#acc-tx-form'));
  await settle(10);
  assert.deepEqual(all(root, '#acc-tx-list .grow'), ['Later', 'Paper', 'Earlier']);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page, answerConfirm } from './support.mjs';

const { mount, amounts } = await import(page('views/home-budget.js'));

function budgetCore() {
  const budgets = [];
  const goals = [{ id: 'g1', name: 'Holiday', targetAmount: '1800.00', savedAmount: '300.00', dueDate: null }];
  return fakeCore({
    pf_budgets_list: () => budgets.slice(),
    pf_goals_list: () => goals.slice(),
    pf_budget_create: ({ data }) => { const b = { id: `b${budgets.length + 1}`, ...data }; budgets.push(b); return b; },
    pf_goal_update: ({ id, data }) => { Object.assign(goals.find((g) => g.id === id), data); return null; },
    pf_monthly_snapshot: ({ month }) => (month === '1999-13' ? Promise.reject('The month must be YYYY-MM: 1999-13') : {
      month, income: '2500.00', spending: '430.25', net: '2069.75', spendingByCategory: [{ category: 'FOOD_AND_DRINK', amount: '430.25' }],
      budgets: budgets.map((b) => ({ ...b, spent: '430.25', left: '-30.25' })),
      goals: goals.map((g) => ({ ...g, remaining: '1500.00', progressPercent: 16.67 })),
    }),
  });
}

test('typed budget and goal amounts go to the bundle as exact decimal text', () => {
  assert.deepEqual(amounts({ category: 'X', monthlyLimit: '1,200.5' }, ['monthlyLimit']), { category: 'X', monthlyLimit: '1200.50' });
  assert.deepEqual(amounts({ targetAmount: '10', savedAmount: '' }, ['targetAmount', 'savedAmount']), { targetAmount: '10.00' });
  assert.throws(() => amounts({ monthlyLimit: '-3' }, ['monthlyLimit']), (e) => /-3 is not an amount of at least 0/.test(e));
  assert.throws(() => amounts({ monthlyLimit: '0.001' }, ['monthlyLimit']));
});

test('a budget added shows in the list and in the month with what is left', async () => {
  const core = budgetCore();
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { month: '2026-03' } }));
  await settle();
  assert.equal(text(root, '#pf-income'), '$2,500.00');
  assert.equal(text(root, '#pf-net'), '$2,069.75');
  root.querySelector('#pf-budget-form-category').value = 'FOOD_AND_DRINK';
  root.querySelector('#pf-budget-form-monthlyLimit').value = '400';
  root.querySelector('#pf-budget-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'pf_budget_create').args, { data: { category: 'FOOD_AND_DRINK', monthlyLimit: '400.00' } });
  assert.match(text(root, '#pf-budgets li'), /Food and drink.*\$400\.00 a month/);
  assert.match(text(root, '#pf-snapshot-budgets li'), /\$430\.25 of \$400\.00.*-\$30\.25 left/);
  assert.ok(root.querySelector('#pf-snapshot-budgets li.over'));
  assert.ok(core.calls.filter((c) => c.name === 'pf_monthly_snapshot').every((c) => c.args.month === '2026-03'));
});

test('a goal is edited in place; a bad month shows the core sentence', async () => {
  const core = budgetCore();
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  const edit = [...root.querySelectorAll('#pf-goals button')].find((b) => b.textContent === 'Edit');
  edit.click();
  const form = root.querySelector('#pf-goals form');
  form.querySelector('[data-key="savedAmount"]').value = '450.10';
  form.dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'pf_goal_update').args,
    { id: 'g1', data: { name: 'Holiday', targetAmount: '1800.00', savedAmount: '450.10', dueDate: null } });
  assert.match(text(root, '#pf-goals li'), /\$450\.10 of \$1,800\.00/);
  const month = root.querySelector('#pf-month');
  month.value = '1999-13';
  month.dispatchEvent(new Event('change'));
  await settle();
  assert.equal(text(root, '[role="alert"]'), 'The month must be YYYY-MM: 1999-13');
});

test('categories are chosen by name and stored by the bank link\'s code; a code the page does not know stays as it is', async () => {
  const { SPENDING_CATEGORIES, categoryLabel } = await import(page('ui/spending-categories.js'));
  const codes = SPENDING_CATEGORIES.map(([code]) => code);
  assert.equal(new Set(codes).size, codes.length);
  assert.equal(categoryLabel('RENT_AND_UTILITIES'), 'Rent and utilities');
  assert.equal(categoryLabel('Food and Drink'), 'Food and Drink');

  const core = budgetCore();
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { month: '2026-03' } }));
  await settle();
  const select = root.querySelector('#pf-budget-form-category');
  assert.equal(select.tagName, 'SELECT');
  const options = [...select.options].map((o) => [o.value, o.textContent]);
  assert.deepEqual(options.find(([v]) => v === 'TRANSPORTATION'), ['TRANSPORTATION', 'Transport']);
  assert.ok(options.every(([v, label]) => label !== v || v === 'Uncategorized'), 'every code has a name');
  select.value = 'TRANSPORTATION';
  root.querySelector('#pf-budget-form-monthlyLimit').value = '150';
  root.querySelector('#pf-budget-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'pf_budget_create').args.data, { category: 'TRANSPORTATION', monthlyLimit: '150.00' });
  assert.match(text(root, '#pf-snapshot-budgets li'), /^Transport/);
  assert.match(text(root, '#pf-snapshot'), /Spending by category.*Food and drink\$430\.25/);
});

test('a budget stored under an older code edits without losing it', async () => {
  const updates = [];
  const core = fakeCore({
    pf_budgets_list: () => [{ id: 'b1', category: 'Food and Drink', monthlyLimit: '90.00' }],
    pf_goals_list: () => [],
    pf_budget_update: (args) => { updates.push(args); return null; },
    pf_monthly_snapshot: ({ month }) => ({ month, income: '0.00', spending: '0.00', net: '0.00', spendingByCategory: [], budgets: [], goals: [] }),
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  assert.match(text(root, '#pf-budgets li'), /^Food and Drink/);
  [...root.querySelectorAll('#pf-budgets button')].find((b) => b.textContent === 'Edit').click();
  const form = root.querySelector('#pf-budgets form');
  assert.equal(form.querySelector('[data-key="category"]').value, 'Food and Drink');
  form.querySelector('[data-key="monthlyLimit"]').value = '95';
  form.dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(updates, [{ id: 'b1', data: { category: 'Food and Drink', monthlyLimit: '95.00' } }]);
});

test('clearing the demo budgets and goals says what is left', async () => {
  const core = budgetCore();
  const cleared = [];
  const handlers = { pf_clear_demo: () => { cleared.push(true); return null; } };
  const invoke = core.invoke;
  core.invoke = (name, args) => (handlers[name] ? Promise.resolve(handlers[name](args)) : invoke(name, args));
  const root = document.createElement('div');
  document.body.append(root);
  await mount(root, fakeContext(core, { params: { month: '2026-03' } }));
  await settle();
  [...root.querySelectorAll('button')].find((b) => b.textContent === 'Clear demo budgets and goals').click();
  await answerConfirm(true);
  assert.equal(cleared.length, 1);
  assert.equal(text(root, '#pf-demo-cleared'), 'No demo budgets or goals are left; the ones you made or changed stay.');
  root.remove();
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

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
  assert.match(text(root, '#pf-budgets li'), /FOOD_AND_DRINK.*\$400\.00 a month/);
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

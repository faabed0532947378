// After an add, a tick or a removal the view says one thing, and says it
// truthfully: no older outcome stays beside it, and a record saved where the
// filters hide it is said to be hidden, not left to look lost.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mounted, settle, all, text, buttonOf, callsOf, answerConfirm } from './support.mjs';
import { page } from './support.mjs';

const grocery = await import(page('views/grocery-list.js'));
const todo = await import(page('views/todo.js'));
const accounting = await import(page('views/accounting.js'));

const submit = (form) => form.dispatchEvent(new Event('submit', { cancelable: true }));
const fill = (root, values) => { for (const [sel, v] of Object.entries(values)) root.querySelector(sel).value = v; };
// The outcome sentences shown on the grocery view, empty ones left out.
const said = (root) => [text(root, '#grocery-outcome'), text(root, '#grocery-new-outcome')].filter(Boolean);

test('the grocery list shows only the latest outcome of an add, a tick and a removal', async () => {
  const items = [{ id: 'g0', name: 'Bread', quantity: 1, unit: '', checked: false }];
  const { core, root } = await mounted(grocery, {
    home_grocery_list: () => items.map((i) => ({ ...i })),
    home_grocery_create: ({ data }) => { const i = { quantity: 1, unit: '', checked: false, ...data, id: `g${items.length}` }; items.push(i); return i; },
    home_grocery_update: ({ id, data }) => { Object.assign(items.find((i) => i.id === id), data); return items.find((i) => i.id === id); },
    home_grocery_delete: ({ id }) => { items.splice(items.findIndex((i) => i.id === id), 1); return null; },
  });
  const box = root.querySelector('#grocery-g0');
  box.checked = true;
  box.dispatchEvent(new Event('change'));
  await settle(10);
  assert.deepEqual(said(root), ['Bread ticked off.']);

  fill(root, { '#grocery-new-name': 'Eggs' });
  submit(root.querySelector('#grocery-new'));
  await settle(10);
  assert.deepEqual(said(root), ['Added.']);

  // A removal cancelled changes nothing and says nothing new.
  const removeOf = (name) => buttonOf([...root.querySelectorAll('#grocery-items li')].find((li) => li.textContent.includes(name)), 'Remove');
  removeOf('Eggs').click();
  await answerConfirm(false);
  assert.deepEqual(said(root), ['Added.']);
  assert.equal(callsOf(core, 'home_grocery_delete').length, 0);

  // The core answers a removal with nothing: the list is still read again.
  removeOf('Eggs').click();
  await answerConfirm(true);
  assert.deepEqual(said(root), ['Eggs removed.']);
  assert.deepEqual(all(root, '#grocery-items .grocery-name'), ['Bread']);
});

test('a to-do added while the filters hide it is said to be hidden', async () => {
  for (const [what, filter, want] of [
    ['shown', '', 'Added.'],
    ['hidden by the status filter', 'done', 'Added. The status or due date filter above hides it: choose All and Any due date to see it.'],
  ]) {
    const tasks = [];
    const { root } = await mounted(todo, {
      personal_tasks_list: () => tasks.map((t) => ({ ...t })),
      personal_task_create: ({ data }) => { const t = { id: `t${tasks.length}`, status: 'open', ...data }; tasks.push(t); return t; },
    }, { tab: 'personal' });
    const status = root.querySelector('#todo-personal-status');
    status.value = filter;
    status.dispatchEvent(new Event('change'));
    await settle(10);
    fill(root, { '#todo-personal-new-title': 'Pay rent' });
    submit(root.querySelector('#todo-personal-new'));
    await settle(10);
    assert.equal(text(root, '#todo-personal-new-outcome'), want, what);
    assert.deepEqual(all(root, '#todo-personal-list .task-title'), filter ? [] : ['Pay rent'], what);
  }
});

test('an empty to-do list says so, and "Added." goes once a row\'s button is used', async () => {
  const tasks = [];
  const { root } = await mounted(todo, {
    personal_tasks_list: () => tasks.map((t) => ({ ...t })),
    personal_task_create: ({ data }) => { const t = { id: `t${tasks.length}`, status: 'open', ...data }; tasks.push(t); return t; },
    task_workflow: ({ input }) => { Object.assign(tasks.find((t) => t.id === input.id), { status: input.status }); return tasks.find((t) => t.id === input.id); },
  }, { tab: 'personal' });
  assert.equal(text(root, '#todo-personal-list + .hint'), 'No personal to-dos yet.');
  const status = root.querySelector('#todo-personal-status');
  status.value = 'done';
  status.dispatchEvent(new Event('change'));
  await settle(10);
  assert.equal(text(root, '#todo-personal-list + .hint'), 'No to-dos match.');
  status.value = '';
  status.dispatchEvent(new Event('change'));
  await settle(10);
  fill(root, { '#todo-personal-new-title': 'Pay rent' });
  submit(root.querySelector('#todo-personal-new'));
  await settle(10);
  assert.equal(text(root, '#todo-personal-new-outcome'), 'Added.');
  buttonOf(root.querySelector('#todo-personal-list li'), 'Complete').click();
  await settle(10);
  assert.equal(text(root, '#todo-personal-new-outcome'), '');
});

test('a transaction saved while the search hides it is said to be hidden', async () => {
  for (const [what, search, want, rows] of [
    ['matching the search', 'co', 'Saved.', ['Cocoa', 'Coffee']],
    ['hidden by the search', 'co', 'Saved. The search or filters above hide it: clear them to see it.', ['Coffee']],
  ]) {
    const txs = [{ id: 't0', date: '2026-03-10', description: 'Coffee', amount: '-4.10' }];
    const { root } = await mounted(accounting, {
      acc_coa_list: () => [],
      acc_transactions_list: ({ offset }) => (offset === undefined ? txs.slice() : { items: txs.slice(), total: txs.length }),
      acc_transaction_create: ({ data }) => { const t = { id: `t${txs.length}`, ...data }; txs.unshift(t); return t; },
    });
    const box = root.querySelector('#acc-tx-search');
    box.value = search;
    box.dispatchEvent(new Event('input'));
    await settle(10);
    const description = rows.length === 2 ? 'Cocoa' : 'Tea';
    fill(root, { '#acc-tx-form-date': '2026-03-12', '#acc-tx-form-description': description, '#acc-tx-form-amount': '-3' });
    submit(root.querySelector('#acc-tx-form'));
    await settle(10);
    assert.equal(text(root, '#acc-tx-form-outcome'), want, what);
    assert.deepEqual(all(root, '#acc-tx-list .grow'), rows, what);
  }
});

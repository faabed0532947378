// Home budget: monthly budgets by category, savings goals, and the month's
// snapshot from the bank accounts that do not count for the books.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { parseCents, toWire, showWire } from '../ui/money.js';
import { categoryLabel, categoryOptions } from '../ui/spending-categories.js';

// Typed amounts to the bundle's text; a missing optional one stays out.
export function amounts(values, keys, required = []) {
  const out = { ...values };
  for (const key of keys) {
    const raw = values[key];
    if (raw === '' || raw === null || raw === undefined) {
      if (required.includes(key)) throw `${key} is required`;
      delete out[key];
      continue;
    }
    const cents = parseCents(raw);
    if (cents === null || cents < 0) throw `${raw} is not an amount of at least 0 with at most two decimal places`;
    out[key] = toWire(cents);
  }
  return out;
}

function thisMonth() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;
}

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const month = el('input', { type: 'month', id: 'pf-month', value: ctx.params.month || thisMonth(), 'aria-label': 'Month' });
  const snapshot = el('div', { id: 'pf-snapshot', 'aria-live': 'polite' });
  const snapError = el('p', { class: 'hint bad', role: 'alert' });

  async function loadSnapshot() {
    snapError.textContent = '';
    try {
      const s = await invoke('pf_monthly_snapshot', { month: month.value });
      snapshot.replaceChildren(
        el('dl', { class: 'totals' }, el('dt', {}, 'Income'), el('dd', { id: 'pf-income' }, showWire(s.income)),
          el('dt', {}, 'Spending'), el('dd', { id: 'pf-spending' }, showWire(s.spending)), el('dt', {}, 'Net'), el('dd', { id: 'pf-net' }, showWire(s.net))),
        el('h3', {}, 'Budgets this month'),
        s.budgets.length ? el('ul', { class: 'list', id: 'pf-snapshot-budgets' }, s.budgets.map((b) => {
          const limit = parseCents(b.monthlyLimit) || 0;
          const spent = parseCents(b.spent) || 0;
          return el('li', { class: `row${spent > limit ? ' over' : ''}` }, el('span', { class: 'grow' }, categoryLabel(b.category)),
            el('meter', { min: '0', max: String(Math.max(limit, 1)), value: String(Math.min(spent, Math.max(limit, 1))), 'aria-label': `${categoryLabel(b.category)} spent` }),
            el('span', {}, `${showWire(b.spent)} of ${showWire(b.monthlyLimit)}`), el('span', { class: 'hint' }, `${showWire(b.left)} left`));
        })) : el('p', { class: 'hint' }, 'No budgets yet.'),
        el('h3', {}, 'Goals'),
        s.goals.length ? el('ul', { class: 'list' }, s.goals.map((g) => el('li', { class: 'row' }, el('span', { class: 'grow' }, g.name),
          el('progress', { max: '100', value: String(g.progressPercent), 'aria-label': `${g.name} progress` }),
          el('span', {}, `${showWire(g.savedAmount)} of ${showWire(g.targetAmount)}`), el('span', { class: 'hint' }, `${showWire(g.remaining)} to go${g.dueDate ? ` by ${g.dueDate}` : ''}`)))) : el('p', { class: 'hint' }, 'No goals yet.'),
        el('div', { hidden: s.spendingByCategory.length === 0 }, el('h3', {}, 'Spending by category'), el('ul', { class: 'list' }, s.spendingByCategory.map((c) => el('li', { class: 'row' }, el('span', { class: 'grow' }, categoryLabel(c.category)), el('span', {}, showWire(c.amount)))))));
    } catch (e) {
      snapshot.replaceChildren();
      snapError.textContent = ctx.errorText(e);
    }
  }
  const reloadAll = () => Promise.all([budgets.reload(), goals.reload(), loadSnapshot()]);

  // A row with its own edit form, built when first opened.
  function editable(summary, fields, values, save, remove) {
    const box = el('div', { hidden: true });
    const button = el('button', { type: 'button', class: 'small', 'aria-expanded': 'false' }, 'Edit');
    button.addEventListener('click', () => {
      if (!box.firstChild) box.append(recordForm({ fields, values, submitLabel: 'Save', onSubmit: save, onDone: reloadAll }).element);
      box.hidden = !box.hidden;
      button.setAttribute('aria-expanded', String(!box.hidden));
    });
    return el('li', {}, el('div', { class: 'row' }, ...summary, button,
      actionButton({ label: 'Delete', small: true, run: async () => {
        if (!await confirmAction({ title: 'Delete this?', message: summary[0].textContent, confirmLabel: 'Delete' })) return;
        await remove();
        await reloadAll();
      } }).element), box);
  }

  const budgetFields = (current) => [{ key: 'category', label: 'Category', kind: 'select', required: true, options: categoryOptions(current) }, { key: 'monthlyLimit', label: 'Monthly limit', required: true, placeholder: 'e.g. 400.00' }];
  const goalFields = [{ key: 'name', label: 'Name', required: true }, { key: 'targetAmount', label: 'Target', required: true }, { key: 'savedAmount', label: 'Saved so far' }, { key: 'dueDate', label: 'Due date', kind: 'date' }];

  const budgets = pagedList({
    id: 'pf-budgets', label: 'Budgets', empty: 'No budgets yet.',
    load: () => invoke('pf_budgets_list', {}),
    render: (b) => editable([el('span', { class: 'grow' }, categoryLabel(b.category)), el('span', {}, `${showWire(b.monthlyLimit)} a month`)], budgetFields(b.category), b,
      (v) => invoke('pf_budget_update', { id: b.id, data: amounts(v, ['monthlyLimit'], ['monthlyLimit']) }),
      () => invoke('pf_budget_delete', { id: b.id })),
  });
  const goals = pagedList({
    id: 'pf-goals', label: 'Goals', empty: 'No goals yet.',
    load: () => invoke('pf_goals_list', {}),
    render: (g) => editable([el('span', { class: 'grow' }, g.name), el('span', {}, `${showWire(g.savedAmount)} of ${showWire(g.targetAmount)}`)], goalFields, { ...g, dueDate: g.dueDate || '' },
      (v) => invoke('pf_goal_update', { id: g.id, data: { ...amounts(v, ['targetAmount', 'savedAmount'], ['targetAmount']), dueDate: v.dueDate || null } }),
      () => invoke('pf_goal_delete', { id: g.id })),
  });
  const newBudget = recordForm({ id: 'pf-budget-form', fields: budgetFields(), submitLabel: 'Add budget',
    onSubmit: (v) => invoke('pf_budget_create', { data: amounts(v, ['monthlyLimit'], ['monthlyLimit']) }), onDone: () => { newBudget.set({}); return reloadAll(); } });
  const newGoal = recordForm({ id: 'pf-goal-form', fields: goalFields, submitLabel: 'Add goal',
    onSubmit: (v) => { const data = amounts(v, ['targetAmount', 'savedAmount'], ['targetAmount']); if (!data.dueDate) delete data.dueDate; return invoke('pf_goal_create', { data }); },
    onDone: () => { newGoal.set({}); return reloadAll(); } });
  const clear = actionButton({ label: 'Clear demo budgets and goals', small: true, run: async () => {
    if (!await confirmAction({ title: 'Clear the demo budgets and goals?', message: 'Those you made or changed stay.', confirmLabel: 'Clear' })) return;
    await invoke('pf_clear_demo', {});
    await reloadAll();
    cleared.textContent = 'No demo budgets or goals are left; the ones you made or changed stay.';
  } });
  const cleared = el('p', { id: 'pf-demo-cleared', class: 'hint', role: 'status', 'aria-live': 'polite' });
  month.addEventListener('change', loadSnapshot);

  root.replaceChildren(el('div', { class: 'budget-grid' },
    el('section', { class: 'card', 'aria-labelledby': 'pf-snap-title' }, el('div', { class: 'row' }, el('h3', { id: 'pf-snap-title', class: 'grow' }, 'Monthly snapshot'), month), snapError, snapshot),
    el('section', { class: 'card', 'aria-labelledby': 'pf-budgets-title' }, el('h3', { id: 'pf-budgets-title' }, 'Budgets'), budgets.element, newBudget.element),
    el('section', { class: 'card', 'aria-labelledby': 'pf-goals-title' }, el('h3', { id: 'pf-goals-title' }, 'Goals'), goals.element, newGoal.element),
    el('div', { class: 'row' }, clear.element, cleared)));
  await reloadAll();
}

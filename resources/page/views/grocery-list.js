// The grocery list: add items, tick them off, remove them. The list is the
// core's; every change reloads it, and a new item shows from the core's
// answer while that reload is on its way.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';

export function amount(item) {
  const q = item.quantity ?? '';
  return [q === 1 && !item.unit ? '' : q, item.unit || ''].join(' ').trim();
}

export function mount(root, ctx) {
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: 'grocery-outcome' });
  const list = pagedList({
    id: 'grocery-items', label: 'Grocery list', empty: 'The grocery list is empty.', pageSize: 100,
    load: async () => {
      const items = (await ctx.invoke('home_grocery_list', {})) || [];
      // Unticked first, in the order they were added.
      return [...items.filter((i) => !i.checked), ...items.filter((i) => i.checked)];
    },
    render: (item) => {
      const box = el('input', { type: 'checkbox', id: `grocery-${item.id}`, checked: Boolean(item.checked), 'data-item': item.id });
      box.addEventListener('change', async () => {
        box.disabled = true;
        outcome.className = 'hint';
        // One outcome at a time: the last add is old news now.
        form.outcome.textContent = '';
        try {
          await ctx.invoke('home_grocery_update', { id: item.id, data: { checked: box.checked } });
          outcome.textContent = `${item.name} ${box.checked ? 'ticked off' : 'back on the list'}.`;
          await list.reload();
        } catch (e) {
          box.checked = !box.checked;
          box.disabled = false;
          outcome.className = 'hint bad';
          outcome.textContent = ctx.errorText(e);
        }
      });
      const remove = actionButton({
        label: 'Remove', small: true,
        run: async () => {
          if (!(await confirmAction({ title: 'Remove this item?', message: `"${item.name}" leaves the list.`, confirmLabel: 'Remove' }))) return false;
          await ctx.invoke('home_grocery_delete', { id: item.id });
          return true;
        },
        onDone: (removed) => {
          // Cancelled: nothing changed, nothing to say.
          if (!removed) return null;
          form.outcome.textContent = '';
          outcome.className = 'hint';
          outcome.textContent = `${item.name} removed.`;
          return list.reload();
        },
      });
      return el('li', { class: item.checked ? 'grocery checked' : 'grocery' },
        el('label', { class: 'check', for: `grocery-${item.id}` }, box, el('span', { class: 'grocery-name' }, item.name), el('span', { class: 'hint' }, amount(item))),
        remove.element);
    },
  });
  const form = recordForm({
    id: 'grocery-new', submitLabel: 'Add to the list', busyText: 'Adding…', doneText: 'Added.',
    fields: [
      { key: 'name', label: 'Item', required: true },
      { key: 'quantity', label: 'Quantity', kind: 'number', value: 1 },
      { key: 'unit', label: 'Unit', placeholder: 'e.g. kg, packs' },
    ],
    onSubmit: (v) => {
      const data = { name: v.name };
      if (v.quantity !== null && v.quantity !== undefined) data.quantity = v.quantity;
      if (v.unit) data.unit = v.unit;
      return ctx.invoke('home_grocery_create', { data });
    },
    onDone: (created) => {
      form.set({});
      // One outcome at a time: a tick or a removal is old news now.
      outcome.textContent = '';
      // At the end of what is still to buy, as the list orders it.
      if (created && created.id) list.added(created, (rows) => { const i = rows.findIndex((r) => r.checked); return i < 0 ? rows.length : i; });
      return list.reload();
    },
  });
  root.replaceChildren(el('div', { class: 'home-lists' }, form.element, outcome, list.element));
  return list.reload();
}

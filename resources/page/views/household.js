// Household: the household's records kept by the core, each with how
// much there is and whether it is an essential; essentials show when they
// need restocking.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';

const FIELDS = [
  { key: 'name', label: 'Name', required: true },
  { key: 'quantity', label: 'Quantity', kind: 'number' },
  { key: 'unit', label: 'Unit' },
  { key: 'essential', label: 'Essential (keep in stock)', kind: 'checkbox' },
  { key: 'minQuantity', label: 'Restock below', kind: 'number' },
  { key: 'notes', label: 'Notes', kind: 'textarea', rows: 2 },
];

// The form's values as a record: empty numbers left out so the core's
// defaults apply.
export function recordOf(values, id) {
  const out = id ? { id } : {};
  for (const [k, v] of Object.entries(values)) {
    if (v === null || v === undefined || (v === '' && k !== 'notes')) continue;
    out[k] = v;
  }
  return out;
}

export function mount(root, ctx) {
  const essentials = el('ul', { class: 'list essentials', id: 'household-essentials', 'aria-label': 'Essentials to restock' });
  async function loadEssentials() {
    try {
      const rows = ((await ctx.invoke('home_essentials_list', {})) || []).filter((e) => e.needsRestock);
      essentials.replaceChildren(...(rows.length
        ? rows.map((e) => el('li', { class: 'restock' }, `${e.name}: ${e.quantity} ${e.unit || ''} (restock below ${e.minQuantity})`))
        : [el('li', { class: 'hint' }, 'Every essential is in stock.')]));
    } catch (e) {
      essentials.replaceChildren(el('li', { class: 'hint bad' }, ctx.errorText(e)));
    }
  }
  const list = pagedList({
    id: 'household-items', label: 'Household records', empty: 'Nothing recorded yet.',
    load: async () => { loadEssentials(); return (await ctx.invoke('home_household_list', {})) || []; },
    render: (item) => {
      const editor = el('div', { hidden: true });
      const edit = el('button', { type: 'button', class: 'small' }, 'Edit');
      edit.addEventListener('click', () => {
        if (!editor.hidden) { editor.hidden = true; return; }
        const f = recordForm({ id: `household-edit-${item.id}`, fields: FIELDS, values: item, onSubmit: (v) => ctx.invoke('home_household_upsert', { data: recordOf(v, item.id) }), onDone: () => list.reload() });
        editor.replaceChildren(f.element);
        editor.hidden = false;
      });
      const remove = actionButton({
        label: 'Delete', small: true,
        run: async () => {
          if (!(await confirmAction({ title: 'Delete this record?', message: `"${item.name}" cannot be brought back.`, confirmLabel: 'Delete' }))) return null;
          return ctx.invoke('home_household_delete', { id: item.id });
        },
        onDone: () => list.reload(),
      });
      return el('li', { 'data-item': item.id },
        el('div', { class: 'row' }, el('strong', {}, item.name), el('span', { class: 'hint' }, `${item.quantity ?? 0} ${item.unit || ''}`.trim()),
          item.essential ? el('span', { class: 'chip' }, 'essential') : null, edit, remove.element),
        item.notes ? el('p', { class: 'hint' }, item.notes) : null, editor);
    },
  });
  const form = recordForm({
    id: 'household-new', submitLabel: 'Add', fields: FIELDS,
    onSubmit: (v) => ctx.invoke('home_household_upsert', { data: recordOf(v) }),
    onDone: () => { form.set({}); return list.reload(); },
  });
  root.replaceChildren(el('div', { class: 'home-lists' },
    form.element, el('h3', {}, 'Records'), list.element, el('h3', {}, 'To restock'), essentials));
  return list.reload();
}

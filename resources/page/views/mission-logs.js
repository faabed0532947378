// Audit Log: what changed the backend's store, newest first, read with a
// limit; cleared only after confirmation.
import { el } from '../dom.js';
import { actionButton } from '../ui/action.js';
import { pagedList } from '../ui/list.js';
import { outcomeLine, box, confirmed, DECLINED } from '../ui/outcome.js';
import { when } from '../ui/units.js';

export const LIMITS = [50, 200, 1000, 10000];

export function mount(root, ctx) {
  const note = outcomeLine({ id: 'audit-outcome' });
  const limit = el('select', { id: 'audit-limit', 'aria-label': 'How many entries to read' },
    LIMITS.map((n) => el('option', { value: String(n), selected: n === 200 }, `last ${n}`)));
  const list = pagedList({
    id: 'audit-list', label: 'Audit log', empty: 'The audit log is empty.', pageSize: 100,
    load: () => ctx.invoke('audit_read', { limit: Number(limit.value) || 200 }),
    render: (e) => el('li', { class: `sys-row audit-${e.success ? 'ok' : 'failed'}`, 'data-operation': e.operation },
      el('span', { class: 'hint audit-time' }, when(e.timestamp)),
      el('span', { class: 'name' }, e.operation),
      el('span', { class: `chip ${e.success ? 'good' : 'bad'}` }, e.success ? 'done' : 'failed'),
      e.error ? el('span', { class: 'hint bad' }, e.error) : null),
  });
  limit.addEventListener('change', () => list.reload({ keepPage: false }));
  const clear = actionButton({
    label: 'Clear the log', id: 'audit-clear', small: true,
    run: () => confirmed({ title: 'Clear the audit log?', message: 'Every entry will be removed; this cannot be undone.', confirmLabel: 'Clear' },
      () => ctx.invoke('audit_clear', {})),
    onDone: (v) => { if (v !== DECLINED) { note.ok('The audit log was cleared.'); return list.reload({ keepPage: false }); } return undefined; },
  });
  root.replaceChildren(box('Changes to the store, newest first',
    el('div', { class: 'row' }, limit,
      actionButton({ label: 'Reload', id: 'audit-reload', small: true, run: () => list.reload() }).element, clear.element),
    note.element, list.element));
  list.reload();
}

// Primary products: the products the lifecycle events name, the events with
// the state of their sync, and the monetization goals of a business.
import { el } from '../dom.js';
import { when } from '../ui/units.js';
import { activeBusinessId } from '../ui/active-business.js';
import { pagedList } from '../ui/list.js';
import { recordForm, whenFilter, filterValues } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { pairsEditor } from '../ui/pairs.js';

const SYNC_STATES = ['pending', 'synced', 'failed'];

// The event's own members, beyond those every event has.
const COMMON = new Set(['id', 'event', 'at', 'syncStatus', 'syncedAt', 'syncError', 'createdAt', 'updatedAt']);
export function detailsOf(record) {
  return Object.keys(record).filter((k) => !COMMON.has(k)).sort().map((k) => `${k}: ${typeof record[k] === 'string' ? record[k] : JSON.stringify(record[k])}`).join(', ');
}

// Names a detail cannot take: the form's own fields, and what the core keeps.
export const TAKEN = {
  event: 'the event name has its own field above.', at: 'the time has its own field above.', product: 'the product has its own field above.',
  ...Object.fromEntries(['id', 'syncStatus', 'syncedAt', 'syncError', 'createdAt', 'updatedAt'].map((k) => [k, `"${k}" is kept by the program itself; choose another name.`])),
};

// A lifecycle event from the form: the event, its time and product, and the
// further details as members of their own, as the core stores them.
export function eventRow(values, details = {}) {
  const row = { ...details, event: values.event };
  if (values.product) row.product = values.product;
  if (values.at) row.at = new Date(values.at).toISOString();
  return row;
}

// The products the events name, the latest first: per product its events
// counted by sync state and its latest event. Events without a product are
// counted apart.
export function productsOf(events) {
  const by = new Map();
  let unnamed = 0;
  for (const ev of events || []) {
    const name = typeof ev.product === 'string' ? ev.product.trim() : '';
    if (!name) { unnamed += 1; continue; }
    const p = by.get(name) || { name, count: 0, pending: 0, synced: 0, failed: 0, last: null };
    p.count += 1;
    if (SYNC_STATES.includes(ev.syncStatus)) p[ev.syncStatus] += 1;
    if (!p.last || String(ev.at) >= String(p.last.at)) p.last = ev;
    by.set(name, p);
  }
  const products = [...by.values()].sort((a, b) => String(b.last.at).localeCompare(String(a.last.at)) || a.name.localeCompare(b.name));
  return { products, unnamed };
}

export async function mount(root, ctx) {
  const { invoke } = ctx;

  // ---- lifecycle events ------------------------------------------------------
  const eventName = el('input', { id: 'pl-filter-event', 'aria-label': 'Event name', placeholder: 'Event name' });
  const since = whenFilter({ type: 'date', id: 'pl-filter-since', 'aria-label': 'Since' }, 'Since');
  const sync = el('select', { id: 'pl-filter-sync', 'aria-label': 'Sync state' }, el('option', { value: '' }, 'Any sync state'), SYNC_STATES.map((s) => el('option', { value: s }, s)));
  const productFilter = el('select', { id: 'pl-filter-product', 'aria-label': 'Product' }, el('option', { value: '' }, 'Any product'));

  // Both lists ask for every event when no filter is set (as when the view
  // opens): one answer serves the two while it is on its way.
  let everyEvent = null;
  const allEvents = () => {
    if (!everyEvent) everyEvent = invoke('product_lifecycle_events_list', { filterJson: '{}' }).finally(() => { everyEvent = null; });
    return everyEvent;
  };

  // ---- products ---------------------------------------------------------------
  const unnamedNote = el('p', { class: 'hint', id: 'pl-products-unnamed' });
  const products = pagedList({
    id: 'pl-products', label: 'Products', empty: 'No products yet: record an event with a product below.',
    load: async () => {
      const all = await allEvents();
      const { products: rows, unnamed } = productsOf(all);
      unnamedNote.textContent = unnamed ? `${unnamed} ${unnamed === 1 ? 'event names' : 'events name'} no product.` : '';
      const chosen = productFilter.value;
      productFilter.replaceChildren(el('option', { value: '' }, 'Any product'), ...rows.map((p) => el('option', { value: p.name }, p.name)));
      if (rows.some((p) => p.name === chosen)) productFilter.value = chosen;
      return rows;
    },
    render: (p) => {
      const show = el('button', { type: 'button', class: 'small' }, 'Show its events');
      show.addEventListener('click', () => { productFilter.value = p.name; events.reload({ keepPage: false }); });
      return el('li', { class: 'row wrap product', 'data-product': p.name },
        el('strong', { class: 'product-name' }, p.name),
        el('span', { class: 'hint grow' }, `${p.count} ${p.count === 1 ? 'event' : 'events'} · last ${p.last.event} ${when(p.last.at)}`),
        p.pending ? el('span', { class: 'chip sync-pending' }, `${p.pending} pending`) : null,
        p.failed ? el('span', { class: 'chip sync-failed' }, `${p.failed} failed`) : null,
        show);
    },
  });

  const events = pagedList({
    id: 'pl-events', label: 'Lifecycle events', empty: 'No lifecycle events.',
    load: async () => {
      const filter = {};
      if (eventName.value.trim()) filter.event = eventName.value.trim();
      const [from] = filterValues([since]);
      if (from) filter.since = from;
      if (sync.value) filter.syncStatus = sync.value;
      const rows = await (Object.keys(filter).length ? invoke('product_lifecycle_events_list', { filterJson: JSON.stringify(filter) }) : allEvents());
      // The backend filters by event, time and sync state; the product is picked here.
      return productFilter.value ? (rows || []).filter((ev) => ev.product === productFilter.value) : rows;
    },
    render: (ev) => {
      const state = el('select', { 'aria-label': `Sync state of ${ev.event}` }, SYNC_STATES.map((s) => el('option', { value: s }, s)));
      state.value = ev.syncStatus;
      const why = el('input', { placeholder: 'Why it failed', 'aria-label': `Failure of ${ev.event}`, value: ev.syncError || '' });
      return el('li', { class: 'lifecycle', 'data-id': ev.id },
        el('div', { class: 'row' }, el('strong', {}, ev.event), el('span', { class: 'hint grow' }, detailsOf(ev)), el('span', { class: 'date' }, when(ev.at)),
          el('span', { class: `chip sync-${ev.syncStatus}` }, ev.syncStatus + (ev.syncError ? `: ${ev.syncError}` : ''))),
        el('div', { class: 'row' }, state, why,
          actionButton({ label: 'Set sync state', small: true, run: () => invoke('product_lifecycle_event_sync_status', { rowJson: JSON.stringify({ id: ev.id, syncStatus: state.value, error: why.value }) }), onDone: () => Promise.all([events.reload(), products.reload()]) }).element));
    },
  });
  for (const input of [since.input, sync, productFilter]) input.addEventListener('change', () => events.reload({ keepPage: false }));
  eventName.addEventListener('change', () => events.reload({ keepPage: false }));
  const details = pairsEditor({ id: 'pl-event-details', label: 'More details', nameLabel: 'Detail', valueLabel: 'Value', addLabel: 'Add a detail',
    namePlaceholder: 'e.g. plan', valuePlaceholder: 'e.g. Pro', refused: TAKEN });
  const record = recordForm({
    id: 'pl-event-form', submitLabel: 'Record event',
    fields: [{ key: 'event', label: 'Event', required: true, placeholder: 'e.g. launch' }, { key: 'product', label: 'Product', placeholder: 'e.g. Starter' },
      { key: 'at', label: 'When (now if empty)', kind: 'datetime' }],
    onSubmit: (v) => invoke('product_lifecycle_event_record', { rowJson: JSON.stringify(eventRow(v, details.read())) }),
    onDone: () => { record.set({}); details.set({}); return Promise.all([events.reload(), products.reload()]); },
  });
  // The details belong to the form: above its button, read with it.
  record.submit.parentNode.before(details.element);

  // ---- monetization goals ----------------------------------------------------
  const business = el('select', { id: 'pl-business', 'aria-label': 'Business' });
  const goals = pagedList({
    id: 'pl-goals', label: 'Monetization goals', empty: 'No goals for this business.',
    load: () => invoke('monetization_goals_list', { businessId: business.value }),
    render: (g) => {
      const now = typeof g.current === 'number' ? g.current : null;
      return el('li', { class: 'row wrap goal' }, el('strong', {}, g.metric), g.accountHandle ? el('span', { class: 'hint' }, `@${g.accountHandle}`) : null,
        el('span', { class: 'grow' }, now === null ? `target ${g.target}` : `${now} of ${g.target}`),
        now !== null && g.target > 0 ? el('progress', { max: String(g.target), value: String(Math.min(now, g.target)), 'aria-label': `${g.metric} progress` }) : null,
        g.deadline ? el('span', { class: 'hint' }, `by ${g.deadline}`) : null,
        actionButton({ label: 'Delete', small: true, run: async () => {
          if (!await confirmAction({ title: `Delete the goal ${g.metric}?`, confirmLabel: 'Delete' })) return;
          await invoke('monetization_goal_delete', { id: g.id });
          await goals.reload();
        } }).element);
    },
  });
  const goal = recordForm({
    id: 'pl-goal-form', submitLabel: 'Save goal',
    fields: [{ key: 'metric', label: 'Metric', required: true, placeholder: 'e.g. monthly_revenue' }, { key: 'target', label: 'Target', kind: 'number', required: true },
      { key: 'current', label: 'Where it stands', kind: 'number' }, { key: 'deadline', label: 'Deadline', kind: 'date' }],
    onSubmit: (v) => {
      const data = { businessId: business.value, metric: v.metric, target: v.target };
      if (v.current !== null) data.current = v.current;
      if (v.deadline) data.deadline = v.deadline;
      return invoke('monetization_goal_save', { goalJson: JSON.stringify(data) });
    },
    onDone: () => { goal.set({}); return goals.reload(); },
  });
  const forX = recordForm({
    id: 'pl-goal-x-form', submitLabel: 'Start a follower goal',
    fields: [{ key: 'accountHandle', label: 'X account (empty: the account handle in Settings → Connected services → X)', placeholder: 'e.g. @handle' }],
    onSubmit: (v) => invoke('monetization_goal_create_x', { businessId: business.value, accountHandle: v.accountHandle }),
    onDone: () => { forX.set({}); return goals.reload(); },
  });
  business.addEventListener('change', () => goals.reload({ keepPage: false }));

  root.replaceChildren(el('div', { class: 'products-grid' },
    el('section', { class: 'card products-card', 'aria-labelledby': 'pl-products-title' }, el('h3', { id: 'pl-products-title' }, 'Products'),
      products.element, unnamedNote),
    el('section', { class: 'card', 'aria-labelledby': 'pl-events-title' }, el('h3', { id: 'pl-events-title' }, 'Lifecycle events'),
      el('div', { class: 'row wrap filters', role: 'search' }, eventName, productFilter, since.input, since.error, sync), events.element, record.element),
    el('section', { class: 'card', 'aria-labelledby': 'pl-goals-title' }, el('div', { class: 'row' }, el('h3', { id: 'pl-goals-title', class: 'grow' }, 'Monetization goals'), business),
      goals.element, goal.element, el('h3', {}, 'From an X account'), forX.element)));

  // The businesses as the core lists them (JSON text), the active one first chosen.
  let list = [];
  let active = '';
  try { list = JSON.parse(await invoke('list_businesses', {})); } catch (e) { list = []; }
  try { active = await activeBusinessId(invoke); } catch (e) { active = ''; }
  if (!Array.isArray(list) || list.length === 0) list = [{ id: 'default', name: 'My Business' }];
  business.replaceChildren(...list.map((b) => el('option', { value: b.id }, b.name || b.id)));
  if (active && list.some((b) => b.id === active)) business.value = active;
  await Promise.all([products.reload(), events.reload(), goals.reload()]);
}

// Tasks: the active business's tasks and the personal to-dos, each with due
// dates and filters. Status changes go through the task workflow (which keeps
// each move in the task's history); a business task can move to another
// business. Everything is reloaded from the core after a change.
import { el } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm, today } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { activeBusiness } from '../ui/active-business.js';

export const STATES = [
  { value: 'open', label: 'Open' },
  { value: 'in_progress', label: 'In progress' },
  { value: 'blocked', label: 'Blocked' },
  { value: 'done', label: 'Done' },
];
// The moves the workflow allows, from each state.
const MOVES = {
  open: ['in_progress', 'blocked', 'done'],
  in_progress: ['open', 'blocked', 'done'],
  blocked: ['open', 'in_progress'],
  done: ['open'],
};
const stateLabel = (s) => (STATES.find((x) => x.value === s) || { label: s || 'Open' }).label;

// Today as YYYY-MM-DD in local time.
export { today };

// Filters: status ('' all, 'active' not done, or a state) and due ('' any,
// 'overdue', 'today', 'upcoming', 'none').
export function filterTasks(tasks, { status = '', due = '' } = {}, day = today()) {
  return tasks.filter((t) => {
    const s = t.status || 'open';
    if (status === 'active' && s === 'done') return false;
    if (status && status !== 'active' && s !== status) return false;
    const d = typeof t.dueDate === 'string' ? t.dueDate.slice(0, 10) : '';
    if (due === 'none') return d === '';
    if (due === 'overdue') return d !== '' && d < day && s !== 'done';
    if (due === 'today') return d === day;
    if (due === 'upcoming') return d !== '' && d > day;
    return true;
  });
}

// Each kind's calls, and the words its tab uses for its items.
const KINDS = {
  business: {
    words: { list: 'Business tasks', none: 'No tasks yet.', noMatch: 'No tasks match.', remove: 'Delete this task?', add: 'Add task' },
    list: (b) => ['tasks_list', { businessId: b }],
    create: (data, b) => ['task_create', { data, businessId: b }],
    update: (id, data) => ['task_update', { id, data }],
    remove: (id) => ['task_delete', { id }],
  },
  personal: {
    words: { list: 'Personal to-dos', none: 'No personal to-dos yet.', noMatch: 'No to-dos match.', remove: 'Delete this to-do?', add: 'Add to-do' },
    list: () => ['personal_tasks_list', {}],
    create: (data) => ['personal_task_create', { data }],
    update: (id, data) => ['personal_task_update', { id, data }],
    remove: (id) => ['personal_task_delete', { id }],
  },
};

function taskPanel(panel, ctx, kind) {
  const calls = KINDS[kind];
  const call = ([name, args]) => ctx.invoke(name, args);
  const prefix = `todo-${kind}`;
  const heading = el('p', { class: 'hint', id: `${prefix}-business`, 'aria-live': 'polite' });
  const status = el('select', { id: `${prefix}-status`, 'aria-label': 'Show tasks by status' },
    el('option', { value: '' }, 'All'), el('option', { value: 'active' }, 'Not done'),
    STATES.map((s) => el('option', { value: s.value }, s.label)));
  const due = el('select', { id: `${prefix}-due`, 'aria-label': 'Show tasks by due date' },
    [['', 'Any due date'], ['overdue', 'Overdue'], ['today', 'Due today'], ['upcoming', 'Upcoming'], ['none', 'No due date']]
      .map(([v, l]) => el('option', { value: v }, l)));
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: `${prefix}-outcome` });
  let business = null; // read on every load, used only until the next

  const list = pagedList({
    id: `${prefix}-list`,
    label: calls.words.list,
    // With no filter set an empty list has nothing to match.
    empty: () => (status.value || due.value ? calls.words.noMatch : calls.words.none),
    load: async () => {
      if (kind === 'business') {
        business = await activeBusiness(ctx.invoke);
        heading.textContent = `Tasks of ${business.name}`;
      }
      const tasks = await call(calls.list(business && business.id));
      return filterTasks(tasks || [], { status: status.value, due: due.value });
    },
    render: (t) => row(t),
  });
  const reload = () => list.reload();
  // What a row's button did is shown by the row itself; the form's "Added."
  // would read as about it.
  const rowDone = () => { form.outcome.textContent = ''; return reload(); };
  status.addEventListener('change', reload);
  due.addEventListener('change', reload);

  function row(t) {
    const s = t.status || 'open';
    const moves = (MOVES[s] || MOVES.open).filter((m) => m !== 'done');
    const buttons = [];
    if (s !== 'done') {
      buttons.push(actionButton({ label: 'Complete', small: true, run: () => ctx.invoke('task_workflow', { input: { id: t.id, status: 'done' } }), onDone: rowDone }).element);
    }
    if (moves.length) {
      const to = el('select', { 'aria-label': `Move "${t.title}" to`, class: 'small' }, moves.map((m) => el('option', { value: m }, stateLabel(m))));
      buttons.push(to, actionButton({ label: 'Move', small: true, run: () => ctx.invoke('task_workflow', { input: { id: t.id, status: to.value } }), onDone: rowDone }).element);
    }
    if (kind === 'business' && business) {
      const others = business.businesses.filter((b) => b.id !== business.id);
      if (others.length) {
        const to = el('select', { 'aria-label': `Business to move "${t.title}" to`, class: 'small', 'data-transfer': t.id },
          others.map((b) => el('option', { value: b.id }, b.name)));
        buttons.push(to, actionButton({ label: 'Move to business', small: true, run: () => ctx.invoke('task_transfer_business', { input: { id: t.id, businessId: to.value } }), onDone: rowDone }).element);
      }
    }
    const edit = el('button', { type: 'button', class: 'small' }, 'Edit');
    const editor = el('div', { class: 'task-editor', hidden: true });
    edit.addEventListener('click', () => {
      if (!editor.hidden) { editor.hidden = true; return; }
      const form = recordForm({
        id: `${prefix}-edit-${t.id}`,
        fields: [
          { key: 'title', label: 'Title', required: true },
          { key: 'dueDate', label: 'Due date', kind: 'date' },
          { key: 'notes', label: 'Notes', kind: 'textarea' },
        ],
        values: t,
        onSubmit: (v) => call(calls.update(t.id, v)),
        onDone: rowDone,
      });
      editor.replaceChildren(form.element);
      editor.hidden = false;
    });
    const remove = actionButton({
      label: 'Delete', small: true,
      run: async () => {
        if (!(await confirmAction({ title: calls.words.remove, message: `"${t.title}" cannot be brought back.`, confirmLabel: 'Delete' }))) return null;
        return call(calls.remove(t.id));
      },
      onDone: rowDone,
    });
    return el('li', { class: `task state-${s}`, 'data-task': t.id },
      el('div', { class: 'row' },
        el('span', { class: 'task-title' }, t.title),
        el('span', { class: 'chip', 'data-status': s }, stateLabel(s)),
        t.dueDate ? el('span', { class: 'hint' }, `due ${t.dueDate}`) : null),
      t.notes ? el('p', { class: 'hint' }, t.notes) : null,
      el('div', { class: 'row actions' }, buttons, edit, remove.element),
      editor);
  }

  const form = recordForm({
    id: `${prefix}-new`,
    submitLabel: calls.words.add, busyText: 'Adding…', doneText: 'Added.',
    fields: [
      { key: 'title', label: 'Title', required: true },
      { key: 'dueDate', label: 'Due date', kind: 'date' },
      { key: 'notes', label: 'Notes', kind: 'textarea', rows: 2 },
    ],
    onSubmit: async (v) => {
      const b = kind === 'business' ? (await activeBusiness(ctx.invoke)).id : undefined;
      const data = { title: v.title };
      if (v.dueDate) data.dueDate = v.dueDate;
      if (v.notes) data.notes = v.notes;
      return call(calls.create(data, b));
    },
    onDone: (created) => {
      form.set({});
      // The core lists tasks in the order they were made; one the filters
      // hide waits for the reload.
      const here = kind === 'personal' || (business && created && created.businessId === business.id);
      const shown = !created || filterTasks([created], { status: status.value, due: due.value }).length > 0;
      if (here && created && created.id && shown) list.added(created, (rows) => rows.length);
      // Otherwise "Added." over a list without it reads as lost.
      if (!shown) form.outcome.textContent = 'Added. The status or due date filter above hides it: choose All and Any due date to see it.';
      return reload();
    },
  });
  panel.append(heading, form.element, el('div', { class: 'row filters' }, status, due), outcome, list.element);
  return reload();
}

export async function mount(root, ctx) {
  const t = tabs({
    id: 'todo-tabs',
    selected: ctx.params.tab,
    items: [
      { key: 'business', label: 'Business tasks', build: (p) => taskPanel(p, ctx, 'business') },
      { key: 'personal', label: 'Personal to-dos', build: (p) => taskPanel(p, ctx, 'personal') },
    ],
  });
  root.replaceChildren(t.element);
}

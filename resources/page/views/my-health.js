// My Health: one entry per day (sleep, exercise, weight, mood, notes) and the
// exercise reminder (time of day and weekdays).
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm, whenInput, whenValue } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';

export const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MEASURES = [
  { key: 'sleepHours', label: 'Sleep (hours)', kind: 'number' },
  { key: 'exerciseMinutes', label: 'Exercise (minutes)', kind: 'integer' },
  { key: 'weightKg', label: 'Weight (kg)', kind: 'number' },
  { key: 'mood', label: 'Mood', kind: 'select', options: ['', 'great', 'good', 'okay', 'low', 'bad'] },
  { key: 'notes', label: 'Notes', kind: 'textarea', rows: 2 },
];

export function entryText(e) {
  const parts = [];
  if (e.sleepHours !== undefined && e.sleepHours !== null) parts.push(`slept ${e.sleepHours} h`);
  if (e.exerciseMinutes !== undefined && e.exerciseMinutes !== null) parts.push(`${e.exerciseMinutes} min exercise`);
  if (e.weightKg !== undefined && e.weightKg !== null) parts.push(`${e.weightKg} kg`);
  if (e.mood) parts.push(`mood ${e.mood}`);
  return parts.join(' · ');
}

function reminderPanel(ctx) {
  const box = el('div', { id: 'health-reminder' }, el('p', { class: 'hint' }, 'Loading the reminder…'));
  async function load() {
    try {
      const r = await ctx.invoke('home_health_exercise_reminder_get', {});
      const days = DAYS.map((d, i) => el('label', { class: 'check day' }, el('input', { type: 'checkbox', value: String(i), checked: (r.weekdays || []).includes(i), 'aria-label': d }), d));
      const enabled = el('input', { type: 'checkbox', id: 'health-reminder-on', checked: Boolean(r.enabled) });
      const time = whenInput({ type: 'time', id: 'health-reminder-time', value: r.time || '', 'aria-label': 'Reminder time' });
      const save = actionButton({
        id: 'health-reminder-save', label: 'Save reminder',
        run: () => ctx.invoke('home_health_exercise_reminder_set', { data: {
          enabled: enabled.checked, time: whenValue(time, 'Reminder time') || null,
          weekdays: days.map((d) => d.querySelector('input')).filter((i) => i.checked).map((i) => Number(i.value)),
        } }),
        onDone: load,
      });
      box.replaceChildren(
        el('p', { class: 'hint', 'aria-live': 'polite' }, r.enabled ? `On at ${r.time}, ${(r.weekdays || []).map((d) => DAYS[d]).join(', ') || 'no days chosen'}.` : 'The exercise reminder is off.'),
        el('div', { class: 'row' }, el('label', { class: 'check', for: 'health-reminder-on' }, enabled, 'Remind me to exercise'), time),
        el('div', { class: 'row days', role: 'group', 'aria-label': 'Weekdays' }, days),
        save.element);
    } catch (e) {
      box.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
    }
  }
  load();
  return box;
}

export function mount(root, ctx) {
  const list = pagedList({
    id: 'health-entries', label: 'Health log', empty: 'No entries yet.',
    load: async () => (await ctx.invoke('home_health_list', { limit: 60 })) || [],
    render: (e) => el('li', { 'data-date': e.date },
      el('div', { class: 'row' }, el('strong', {}, e.date), el('span', {}, entryText(e)),
        actionButton({
          label: 'Delete', small: true,
          run: async () => {
            if (!(await confirmAction({ title: 'Delete this entry?', message: `The entry of ${e.date} cannot be brought back.`, confirmLabel: 'Delete' }))) return null;
            return ctx.invoke('home_health_delete', { date: e.date });
          },
          onDone: () => list.reload(),
        }).element),
      e.notes ? el('p', { class: 'hint' }, e.notes) : null),
  });
  const form = recordForm({
    id: 'health-new', submitLabel: 'Save the day',
    fields: [{ key: 'date', label: 'Day', kind: 'date', required: true }, ...MEASURES],
    onSubmit: (v) => {
      const data = {};
      for (const [k, val] of Object.entries(v)) if (val !== null && val !== '') data[k] = val;
      // A day with nothing in it would list as a bare date.
      if (Object.keys(data).length < 2) throw 'Fill in at least one of sleep, exercise, weight, mood or notes for the day.';
      return ctx.invoke('home_health_upsert', { data });
    },
    onDone: () => { form.set({}); return list.reload(); },
  });
  root.replaceChildren(el('div', { class: 'home-lists' },
    el('section', { 'aria-labelledby': 'health-log-title' }, el('h3', { id: 'health-log-title' }, 'Health log'), form.element, list.element),
    el('section', { 'aria-labelledby': 'health-reminder-title' }, el('h3', { id: 'health-reminder-title' }, 'Exercise reminder'), reminderPanel(ctx))));
  return list.reload();
}

// Schedules: scheduled jobs (and their firing as it happens), calendar
// entries, the heartbeat with its checklist and passes, and continuous
// operations with the work that waits for the person.
import { el, put } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { actionButton } from '../ui/action.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { outcomeLine, box, field, confirmed, DECLINED } from '../ui/outcome.js';
import { keepTab, when, payloadOf } from '../ui/units.js';

export const SCHEDULE_HINT = 'For example "every 15 minutes", "every 2 hours", "every day at 07:30", "every weekday at 09:00" or "every monday at 10:00".';

// The prompt of a job as the backend lists it ("prompt: TEXT").
export function promptOf(job) {
  const text = String((job && job.action_text) || '');
  return text.startsWith('prompt: ') ? text.slice('prompt: '.length) : text;
}

// The scheduling tools the page runs for the person: no command of their own.
export const jobTool = (ctx, name, params) => ctx.invoke('tool_call_proxy', { name, params: JSON.stringify(params) });

function buildJobs(panel, ctx) {
  const note = outcomeLine({ id: 'jobs-outcome' });
  const fired = el('ol', { id: 'jobs-fired', class: 'list', 'aria-live': 'polite', 'aria-label': 'Jobs fired while this view was open' });
  const none = el('p', { class: 'hint', id: 'jobs-fired-none' }, 'No job has fired while this view is open.');
  const firedLine = (job) => { none.hidden = true; return fired.prepend(el('li', { 'data-fired': job.id || '' },
    el('span', { class: 'hint' }, new Date().toLocaleTimeString()), ' ',
    el('strong', {}, job.name || '?'), ' ',
    el('span', { class: `chip ${job.status === 'ok' ? 'good' : 'bad'}` }, job.status || ''),
    job.response ? el('span', { class: 'hint' }, ` ${job.response}`) : null)); };

  // The job's own form, in its row: name, schedule and prompt as they stand.
  function editor(j, item) {
    const form = recordForm({
      id: `job-edit-${j.id}`, submitLabel: 'Save changes',
      fields: [
        { key: 'name', label: 'Name', required: true },
        { key: 'schedule', label: 'When', required: true },
        { key: 'prompt', label: 'What the assistant does', kind: 'textarea', required: true },
      ],
      values: { name: j.name, schedule: j.schedule_text, prompt: promptOf(j) },
      onSubmit: (v) => jobTool(ctx, 'schedule_update', { id: j.id, name: v.name, schedule: v.schedule, prompt: v.prompt }),
      onDone: () => { note.ok(`Saved the changes to ${j.name}.`); return list.reload(); },
    });
    const cancel = el('button', { type: 'button', class: 'small' }, 'Cancel');
    cancel.addEventListener('click', () => { form.element.remove(); item.classList.remove('editing'); });
    form.submit.after(cancel);
    form.element.classList.add('job-editor');
    return form.element;
  }

  const list = pagedList({
    id: 'jobs-list', label: 'Scheduled jobs', empty: 'No scheduled jobs yet.',
    load: () => ctx.invoke('get_scheduled_jobs', {}),
    render: (j) => {
      const toggle = el('input', { type: 'checkbox', checked: j.enabled, 'aria-label': `Run ${j.name}` });
      const toggleError = el('span', { class: 'action-error', role: 'alert' });
      toggle.addEventListener('change', async () => {
        toggle.disabled = true;
        toggleError.textContent = '';
        try {
          await ctx.invoke('toggle_scheduled_job', { jobId: j.id, enabled: toggle.checked });
          await list.reload();
        } catch (e) {
          toggle.checked = !toggle.checked;
          toggleError.textContent = ctx.errorText(e);
        } finally { toggle.disabled = false; }
      });
      const item = el('li', { class: 'sys-item', 'data-job': j.id, 'data-name': j.name });
      const edit = el('button', { type: 'button', class: 'small', 'data-edit': j.id }, 'Edit');
      edit.addEventListener('click', () => {
        if (item.querySelector('.job-editor')) return;
        item.classList.add('editing');
        const form = editor(j, item);
        item.append(form);
        form.querySelector('input').focus();
      });
      const runNow = actionButton({
        label: 'Run now', small: true,
        run: () => { note.clear(); return jobTool(ctx, 'schedule_run', { id: j.id }); },
        onDone: (job) => { if (job) firedLine(job); return list.reload(); },
      });
      runNow.element.querySelector('button').dataset.run = j.id;
      item.append(
        el('div', { class: 'row' },
          el('label', { class: 'check' }, toggle, el('strong', { class: 'name' }, j.name)), toggleError,
          el('span', { class: 'hint' }, j.schedule_text),
          runNow.element, edit,
          actionButton({
            label: 'Delete', small: true,
            run: () => confirmed({ title: `Delete the job ${j.name}?` }, () => ctx.invoke('delete_scheduled_job', { jobId: j.id })),
            onDone: (v) => (v === DECLINED ? undefined : list.reload()),
          }).element),
        el('div', { class: 'row hint' },
          el('span', {}, j.action_text),
          el('span', { class: 'next-run' }, j.running_at_ms ? 'running now' : (j.enabled && j.next_run_ms ? `next ${when(j.next_run_ms)}` : 'not scheduled')),
          el('span', { class: 'last-status' }, j.last_status ? `last: ${j.last_status}` : 'not run yet')));
      return item;
    },
  });
  const form = recordForm({
    id: 'job-form', submitLabel: 'Create job',
    fields: [
      { key: 'name', label: 'Name', required: true },
      { key: 'schedule', label: 'When', required: true, placeholder: 'every day at 07:30' },
      { key: 'content', label: 'What the assistant does', kind: 'textarea', required: true },
    ],
    onSubmit: (v) => ctx.invoke('create_scheduled_job', {
      request: { name: v.name, schedule_str: v.schedule, action_kind: 'prompt', action_content: v.content, business_id: '', visibility: 'always' },
    }),
    onDone: () => { form.set({}); return list.reload(); },
  });
  const tick = actionButton({
    label: 'Run due jobs now', id: 'jobs-tick',
    run: () => ctx.invoke('force_schedule_tick', {}),
    onDone: () => note.ok('Asked the scheduler to run the jobs that are due.'),
  });
  ctx.listen('scheduler-fired', ({ payload }) => {
    firedLine(payloadOf(payload) || {});
    list.reload();
  });
  panel.append(
    box('Scheduled jobs', list.element, el('div', { class: 'row' }, tick.element), note.element),
    box('New job', el('p', { class: 'hint' }, SCHEDULE_HINT), form.element),
    box('Fired while this view is open', none, fired));
  list.reload();
}

// The entries live in the data folder's calendar-entries.json as the page
// last gave them; every change sends the whole list.
function buildEntries(panel, ctx) {
  const note = outcomeLine({ id: 'entries-outcome' });
  let file = null;
  async function current() {
    if (!file) file = `${await ctx.invoke('get_home_dir', {})}/.dravik/calendar-entries.json`;
    try {
      const parsed = JSON.parse(await ctx.invoke('fs_read_text_file', { path: file }));
      return Array.isArray(parsed) ? parsed : [];
    } catch (e) {
      // No file yet: no entries.
      return [];
    }
  }
  const list = pagedList({
    id: 'entries-list', label: 'Calendar entries', empty: 'No calendar entries.',
    load: async () => (await current()).slice().sort((a, b) => String(a.start).localeCompare(String(b.start))),
    render: (e) => el('li', { class: 'sys-row', 'data-entry': e.id },
      el('span', { class: 'name' }, e.title || ''), el('span', { class: 'hint' }, when(e.start)),
      el('span', { class: 'hint' }, e.notes || ''),
      actionButton({
        label: 'Delete', small: true,
        run: () => confirmed({ title: `Delete "${e.title}"?` }, async () =>
          ctx.invoke('sync_calendar_entries', { entries: (await current()).filter((x) => x.id !== e.id) })),
        onDone: (v) => (v === DECLINED ? undefined : list.reload()),
      }).element),
  });
  const form = recordForm({
    id: 'entry-form', submitLabel: 'Add entry',
    fields: [
      { key: 'title', label: 'Title', required: true },
      { key: 'start', label: 'When', kind: 'datetime', required: true },
      { key: 'notes', label: 'Notes', kind: 'textarea' },
    ],
    onSubmit: async (v) => {
      const entries = await current();
      entries.push({ id: `entry-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`, title: v.title, start: v.start, notes: v.notes });
      return ctx.invoke('sync_calendar_entries', { entries });
    },
    onDone: () => { form.set({}); return list.reload(); },
  });
  panel.append(box('Calendar entries', list.element, note.element), box('New entry', form.element));
  list.reload();
}

const CHECKLIST_PLACES = ['HEARTBEAT.md', '.dravik/HEARTBEAT.md', '.dovi/HEARTBEAT.md'];

// The checks of a HEARTBEAT.md: its "- [ ] text" items after any front matter.
export function checklistItems(text) {
  let body = String(text || '');
  const fm = /^---\r?\n[\s\S]*?\r?\n---\r?\n?/.exec(body);
  if (fm) body = body.slice(fm[0].length);
  const out = [];
  for (const line of body.split(/\r?\n/)) {
    const m = /^\s*[-*]\s+\[( |x|X)\]\s+(.*\S)\s*$/.exec(line);
    if (m) out.push({ done: m[1] !== ' ', text: m[2] });
  }
  return out;
}

function passView(pass) {
  if (!pass) return el('p', { class: 'hint' }, 'No pass yet.');
  const results = pass.results || [];
  return el('div', { class: 'heartbeat-pass', 'data-status': pass.status || '' },
    el('p', {}, el('strong', {}, pass.status === 'HEARTBEAT_OK' ? 'All checks ok' : (pass.status || '')),
      el('span', { class: 'hint' }, ` · ${when(pass.timestamp)}`)),
    pass.summary ? el('pre', { class: 'sys-code' }, pass.summary) : null,
    el('ul', { class: 'list' }, results.map((r) => el('li', { 'data-check': r.check_id },
      el('span', { class: `chip ${r.status === 'ok' ? 'good' : 'bad'}` }, r.status), ' ',
      el('span', { class: 'name' }, r.check_id), r.message ? el('span', { class: 'hint' }, ` ${r.message}`) : null))));
}

function buildHeartbeat(panel, ctx) {
  const folder = field('Workspace folder', { id: 'heartbeat-folder' });
  const status = el('div', { id: 'heartbeat-status', 'aria-live': 'polite' });
  const checks = el('ul', { id: 'heartbeat-checks', class: 'list', 'aria-label': 'Checks of the checklist' });
  const checksNote = outcomeLine({ id: 'heartbeat-checks-note' });
  const last = el('div', { id: 'heartbeat-last', 'aria-live': 'polite' });
  const note = outcomeLine({ id: 'heartbeat-outcome' });

  async function loadChecks() {
    const dir = folder.input.value.trim();
    checks.replaceChildren();
    checksNote.clear();
    if (!dir) return;
    for (const place of CHECKLIST_PLACES) {
      try {
        const text = await ctx.invoke('fs_read_text_file', { path: `${dir.replace(/\/+$/, '')}/${place}` });
        const items = checklistItems(text);
        checks.replaceChildren(...items.map((c) => el('li', {}, el('span', { class: 'chip' }, c.done ? 'off' : 'on'), ` ${c.text}`)));
        checksNote.element.textContent = `From ${place}${items.length ? '' : ': no checks in it'}.`;
        return;
      } catch (e) { /* the next place */ }
    }
    checksNote.element.textContent = `No HEARTBEAT.md in ${dir}.`;
  }
  async function loadStatus() {
    try {
      const s = await ctx.invoke('heartbeat_status', {});
      status.replaceChildren(el('p', {},
        el('span', { class: `chip ${s.running ? 'good' : ''}`, id: 'heartbeat-running' }, s.running ? 'running' : 'stopped'), ' ',
        el('span', { class: 'hint' }, `${s.enabled ? 'enabled' : 'disabled in its file'} · every ${s.interval} min · ${s.checksCount} checks · ${s.withinActiveHours ? 'within' : 'outside'} working hours`)));
      if (s.lastExecution) last.replaceChildren(passView(s.lastExecution.response));
      else if (!last.firstChild) last.replaceChildren(passView(null));
    } catch (e) { note.fail(e); }
  }
  const step = (label, id, name, args = () => ({})) => actionButton({
    label, id, small: true,
    run: () => ctx.invoke(name, args()),
    onDone: async (v) => { if (typeof v === 'string') note.ok(v); await loadStatus(); },
  }).element;
  const bind = actionButton({
    label: 'Use this folder', id: 'heartbeat-init',
    run: () => ctx.invoke('heartbeat_init', { workspaceDir: folder.input.value.trim() }),
    onDone: async (v) => { note.ok(String(v)); await loadChecks(); await loadStatus(); },
  });
  const trigger = actionButton({
    label: 'Run a pass now', id: 'heartbeat-trigger',
    run: () => { note.clear(); return ctx.invoke('heartbeat_trigger', {}); },
    onDone: async (pass) => { last.replaceChildren(passView(pass)); note.ok('Pass finished.'); await loadStatus(); },
  });
  ctx.listen('heartbeat-response', ({ payload }) => {
    last.replaceChildren(passView(payloadOf(payload)));
    loadStatus();
  });
  panel.append(
    box('Heartbeat', el('div', { class: 'row' }, folder.element, bind.element), status,
      el('div', { class: 'row' }, step('Start', 'heartbeat-start', 'heartbeat_start'), step('Stop', 'heartbeat-stop', 'heartbeat_stop'),
        step('Reload the checklist', 'heartbeat-reload', 'heartbeat_reload'), trigger.element), note.element),
    box('Checklist', checks, checksNote.element),
    box('Last pass', last));
  ctx.invoke('get_home_dir', {}).then((home) => {
    if (!folder.input.value) folder.input.value = home;
    loadChecks();
  }, () => {});
  loadStatus();
}

// Which moves each group of work items offers.
const MOVES = {
  waitingForYou: [['Approve', 'continuous_ops_approve_work_item'], ['Request changes', 'continuous_ops_request_work_item_changes', 'feedback'],
    ['Answer', 'continuous_ops_respond_to_owner_request', 'response'], ['Decline', 'continuous_ops_decline_work_item', 'reason?']],
  next: [['Retire', 'continuous_ops_retire_queued_work_item', 'reason?'], ['Cancel', 'continuous_ops_cancel_work_item', 'reason?']],
  workingNow: [['Cancel', 'continuous_ops_cancel_work_item', 'reason?']],
  blocked: [['Repair', 'continuous_ops_repair_blocked_work_item', 'reason?'], ['Retire', 'continuous_ops_retire_blocked_work_item', 'reason?']],
};
const GROUPS = [['waitingForYou', 'Waiting for you'], ['workingNow', 'Working now'], ['next', 'Next'], ['blocked', 'Blocked']];

function buildOperations(panel, ctx) {
  const note = outcomeLine({ id: 'ops-outcome' });
  const summary = el('div', { id: 'ops-summary', 'aria-live': 'polite' });
  const groups = el('div', { id: 'ops-groups' });
  const objectives = el('ul', { id: 'ops-objectives', class: 'list', 'aria-label': 'Objectives' });
  const progress = el('ol', { id: 'ops-progress', class: 'list', 'aria-live': 'polite', 'aria-label': 'Progress' });
  const enabled = el('input', { type: 'checkbox', id: 'ops-enabled' });
  const mode = el('select', { id: 'ops-mode', 'aria-label': 'Mode' }, ['observe', 'draft', 'governed'].map((m) => el('option', { value: m }, m)));
  const objectiveSelect = el('select', { 'aria-label': 'Objective of the work item' });

  function item(kind, w) {
    const words = el('input', { type: 'text', 'aria-label': `Words for ${w.title}`, placeholder: 'reason, answer or changes' });
    const buttons = (MOVES[kind] || []).map(([label, command, key]) => actionButton({
      label, small: true,
      run: () => {
        const args = { id: w.id };
        const text = words.value.trim();
        if (key && key.endsWith('?')) { if (text) args[key.slice(0, -1)] = text; } else if (key) args[key] = text;
        return ctx.invoke(command, args);
      },
      onDone: () => { note.ok(`${label}: ${w.title}`); return load(); },
    }).element);
    return el('li', { class: 'sys-item', 'data-work': w.id },
      el('div', { class: 'row' }, el('strong', {}, w.title || w.id), el('span', { class: 'chip' }, w.actionClass || ''), el('span', { class: 'hint' }, w.state || w.status || '')),
      w.details ? el('p', { class: 'hint' }, w.details) : null,
      w.approvalBrief && w.approvalBrief.question ? el('p', {}, w.approvalBrief.question) : null,
      buttons.length ? el('div', { class: 'row' }, words, ...buttons) : null);
  }

  async function load() {
    try {
      const s = await ctx.invoke('continuous_ops_snapshot', {});
      const settings = s.settings || {};
      enabled.checked = Boolean(settings.enabled);
      for (const o of mode.options) o.selected = o.value === settings.mode;
      summary.replaceChildren(el('p', {}, el('span', { class: 'chip' }, s.systemState || ''), ' ',
        el('span', { class: 'hint' }, `${(s.briefing && s.briefing.activeObjectiveCount) || 0} active objectives`)));
      groups.replaceChildren(...GROUPS.map(([key, title]) => {
        const rows = Array.isArray(s[key]) ? s[key] : [];
        return el('section', { class: 'ops-group', 'data-group': key },
          el('h4', {}, `${title} (${rows.length})`),
          rows.length ? el('ul', { class: 'list' }, rows.map((w) => item(key, w))) : el('p', { class: 'hint' }, 'Nothing.'));
      }));
      const objs = Array.isArray(s.objectives) ? s.objectives : [];
      put(objectives, ...objs.map((o) => el('li', { 'data-objective': o.id },
        el('strong', {}, o.title), ' ', el('span', { class: 'chip' }, o.status || ''), o.description ? el('span', { class: 'hint' }, ` ${o.description}`) : null,
        ' ', actionButton({
          label: o.status === 'paused' ? 'Resume' : 'Pause', small: true,
          run: () => ctx.invoke('continuous_ops_update_objective', { id: o.id, patch: { status: o.status === 'paused' ? 'active' : 'paused' } }),
          onDone: load,
        }).element)));
      objectiveSelect.replaceChildren(el('option', { value: '' }, 'no objective'), ...objs.map((o) => el('option', { value: o.id }, o.title)));
    } catch (e) { note.fail(e); }
  }

  const saveSettings = actionButton({
    label: 'Save', small: true, id: 'ops-settings-save',
    run: () => ctx.invoke('continuous_ops_update_settings', { patch: { enabled: enabled.checked, mode: mode.value } }),
    onDone: () => { note.ok('Settings saved.'); return load(); },
  });
  const objectiveForm = recordForm({
    id: 'objective-form', submitLabel: 'Add objective',
    fields: [{ key: 'title', label: 'Objective', required: true }, { key: 'description', label: 'Description', kind: 'textarea' }],
    onSubmit: (v) => ctx.invoke('continuous_ops_create_objective', { input: { title: v.title, description: v.description } }),
    onDone: () => { objectiveForm.set({}); return load(); },
  });
  const workForm = recordForm({
    id: 'work-form', submitLabel: 'Add work item',
    fields: [
      { key: 'title', label: 'Work item', required: true },
      { key: 'details', label: 'Details', kind: 'textarea' },
      { key: 'actionClass', label: 'Kind', kind: 'select', options: [
        { value: 'observe', label: 'observe' }, { value: 'internal_draft', label: 'internal draft' }, { value: 'external', label: 'external (waits for you)' }] },
      { key: 'needsApproval', label: 'Needs my approval', kind: 'checkbox' },
    ],
    onSubmit: (v) => ctx.invoke('continuous_ops_create_work_item', {
      input: { title: v.title, details: v.details, actionClass: v.actionClass || 'observe', needsApproval: v.needsApproval, ...(objectiveSelect.value ? { objectiveId: objectiveSelect.value } : {}) },
    }),
    onDone: () => { workForm.set({}); return load(); },
  });
  workForm.element.prepend(el('label', {}, 'Objective', objectiveSelect));
  const runNow = actionButton({ label: 'Run the next work now', small: true, id: 'ops-run-now', run: () => ctx.invoke('continuous_ops_run_now', {}), onDone: () => { note.ok('Worker cycle finished.'); return load(); } });
  const tick = actionButton({ label: 'Supervisor pass', small: true, id: 'ops-tick', run: () => ctx.invoke('continuous_ops_supervisor_tick', {}), onDone: load });

  const heard = (label) => ({ payload }) => {
    const p = payloadOf(payload);
    progress.prepend(el('li', {}, el('span', { class: 'hint' }, `${new Date().toLocaleTimeString()} ${label} `),
      typeof p === 'string' ? p : (p && (p.message || p.title || p.status)) || JSON.stringify(p)));
    load();
  };
  ctx.listen('continuous-ops-progress', heard('progress'));
  ctx.listen('continuous-ops-dialogue', heard('dialogue'));
  // An approval request: the item shows under "Waiting for you" with its moves.
  ctx.listen('auto-ops-approval', heard('approval asked'));

  panel.append(
    box('Continuous operations', summary,
      el('div', { class: 'row' }, el('label', { class: 'check' }, enabled, 'On'), mode, saveSettings.element, runNow.element, tick.element), note.element),
    box('Work', groups),
    box('Objectives', objectives, objectiveForm.element),
    box('New work item', workForm.element),
    box('Progress', progress));
  load();
}

export function mount(root, ctx) {
  const view = tabs({
    id: 'calendar-tabs',
    selected: ctx.params.tab || 'jobs',
    onChange: (key) => keepTab(ctx, key),
    items: [
      { key: 'jobs', label: 'Scheduled jobs', build: (p) => buildJobs(p, ctx) },
      { key: 'entries', label: 'Calendar', build: (p) => buildEntries(p, ctx) },
      { key: 'heartbeat', label: 'Heartbeat', build: (p) => buildHeartbeat(p, ctx) },
      { key: 'operations', label: 'Continuous operations', build: (p) => buildOperations(p, ctx) },
    ],
  });
  root.replaceChildren(view.element);
}

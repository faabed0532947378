import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, checklistItems } = await import(page('views/calendar.js'));

async function open(c, tab) {
  const root = document.createElement('div');
  document.body.append(root);
  mount(root, fakeContext(c, { view: { id: 'calendar' }, params: { tab } }));
  await settle();
  return root;
}
const submit = async (form) => { form.dispatchEvent(new Event('submit', { cancelable: true })); await settle(10); };
const deleteOf = (root, name) => [...root.querySelectorAll(`[data-name="${name}"] button`)].find((b) => b.textContent === 'Delete');
const setForm = (root, values) => { for (const [k, v] of Object.entries(values)) root.querySelector(`[data-key="${k}"]`).value = v; };

function jobsCore() {
  const jobs = [];
  return fakeCore({
    get_scheduled_jobs: () => jobs.map((j) => ({ ...j })),
    create_scheduled_job: ({ request }) => {
      if (!/^every /.test(request.schedule_str)) throw `Unknown schedule "${request.schedule_str}": use "every N minutes"`;
      jobs.push({ id: `j${jobs.length + 1}`, name: request.name, enabled: true, schedule_text: request.schedule_str, action_text: `prompt: ${request.action_content}`, next_run_ms: 1_800_000_000_000, running_at_ms: null, last_status: null });
      return jobs.at(-1).id;
    },
    toggle_scheduled_job: ({ jobId, enabled }) => { jobs.find((j) => j.id === jobId).enabled = enabled; return null; },
    delete_scheduled_job: ({ jobId }) => { jobs.splice(jobs.findIndex((j) => j.id === jobId), 1); return null; },
    force_schedule_tick: () => null,
    // The scheduling tools behind tool_call_proxy, as the backend runs them.
    tool_call_proxy: ({ name, params }) => {
      const p = JSON.parse(params);
      const job = jobs.find((j) => j.id === p.id);
      if (!job) throw `No scheduled job with id ${p.id}`;
      if (name === 'schedule_run') { job.last_status = 'ok'; return { id: job.id, name: job.name, status: 'ok', response: `Ran: ${job.action_text}` }; }
      if (name === 'schedule_update') {
        if (!/^every /.test(p.schedule)) throw `Unknown schedule "${p.schedule}": use "every N minutes"`;
        Object.assign(job, { name: p.name, schedule_text: p.schedule, action_text: `prompt: ${p.prompt}` });
        return job;
      }
      throw `Unknown tool "${name}"`;
    },
    _jobs: () => jobs,
  });
}

test('a job created from a sentence is listed with its next run, fires, toggles and is deleted', async () => {
  const c = jobsCore();
  const root = await open(c);
  setForm(root, { name: 'Morning note', schedule: 'every day at 07:30', content: 'Write the note' });
  await submit(root.querySelector('#job-form'));
  assert.deepEqual(c.calls.find((x) => x.name === 'create_scheduled_job').args, {
    request: { name: 'Morning note', schedule_str: 'every day at 07:30', action_kind: 'prompt', action_content: 'Write the note', business_id: '', visibility: 'always' },
  });
  assert.deepEqual(all(root, '#jobs-list .name'), ['Morning note']);
  assert.match(text(root, '[data-name="Morning note"] .next-run'), /^next /);
  assert.equal(text(root, '[data-name="Morning note"] .last-status'), 'not run yet');

  const before = c.calls.filter((x) => x.name === 'get_scheduled_jobs').length;
  c.emit('scheduler-fired', { id: 'j1', name: 'Morning note', status: 'ok', response: 'Done.' });
  await settle();
  assert.match(text(root, '#jobs-fired'), /Morning note ok Done\./);
  assert.equal(c.calls.filter((x) => x.name === 'get_scheduled_jobs').length, before + 1);

  const box = root.querySelector('[data-name="Morning note"] input[type=checkbox]');
  box.checked = false;
  box.dispatchEvent(new Event('change'));
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'toggle_scheduled_job').args, { jobId: 'j1', enabled: false });
  assert.equal(text(root, '[data-name="Morning note"] .next-run'), 'not scheduled');

  deleteOf(root, 'Morning note').click();
  await settle();
  document.querySelector('dialog [data-confirm="no"]').click();
  await settle();
  assert.ok(!c.calls.some((x) => x.name === 'delete_scheduled_job'));
  deleteOf(root, 'Morning note').click();
  await settle();
  document.querySelector('dialog [data-confirm="yes"]').click();
  await settle(10);
  assert.deepEqual(all(root, '#jobs-list .name'), []);
});

test('a job runs now and is edited in its row, keeping its id; a refused schedule shows its sentence there', async () => {
  const c = jobsCore();
  const root = await open(c);
  setForm(root, { name: 'Morning note', schedule: 'every day at 07:30', content: 'Write the note' });
  await submit(root.querySelector('#job-form'));
  root.querySelector('[data-run="j1"]').click();
  await settle(10);
  assert.deepEqual(c.calls.find((x) => x.name === 'tool_call_proxy').args, { name: 'schedule_run', params: '{"id":"j1"}' });
  assert.match(text(root, '#jobs-fired'), /Morning note ok Ran: prompt: Write the note/);
  assert.equal(text(root, '[data-name="Morning note"] .last-status'), 'last: ok');

  root.querySelector('[data-edit="j1"]').click();
  const form = root.querySelector('#job-edit-j1');
  assert.deepEqual(['name', 'schedule', 'prompt'].map((k) => form.querySelector(`[data-key="${k}"]`).value), ['Morning note', 'every day at 07:30', 'Write the note']);
  form.querySelector('[data-key="schedule"]').value = 'daily';
  await submit(form);
  assert.equal(text(root, '#job-edit-j1-outcome'), 'Unknown schedule "daily": use "every N minutes"');
  form.querySelector('[data-key="schedule"]').value = 'every day at 08:00';
  form.querySelector('[data-key="name"]').value = 'Later note';
  await submit(form);
  assert.deepEqual(JSON.parse(c.calls.filter((x) => x.name === 'tool_call_proxy').at(-1).args.params),
    { id: 'j1', name: 'Later note', schedule: 'every day at 08:00', prompt: 'Write the note' });
  assert.deepEqual(all(root, '#jobs-list .name'), ['Later note']);
  assert.equal(root.querySelector('[data-job="j1"] .hint').textContent, 'every day at 08:00');
  assert.equal(root.querySelector('#job-edit-j1'), null, 'the list shows the job as saved');
  assert.equal(c.calls.filter((x) => x.name === 'create_scheduled_job' || x.name === 'delete_scheduled_job').length, 1, 'changed in place');
});

test('a schedule the backend refuses shows its sentence', async () => {
  const c = jobsCore();
  const root = await open(c);
  setForm(root, { name: 'x', schedule: 'daily', content: 'y' });
  await submit(root.querySelector('#job-form'));
  assert.equal(text(root, '#job-form-outcome'), 'Unknown schedule "daily": use "every N minutes"');
});

test('calendar entries are sent whole on every change', async () => {
  let file = null;
  const c = fakeCore({
    get_home_dir: () => '/home/u',
    fs_read_text_file: ({ path }) => { assert.equal(path, '/home/u/.dravik/calendar-entries.json'); if (file === null) throw 'No such file'; return file; },
    sync_calendar_entries: ({ entries }) => { file = JSON.stringify(entries); return null; },
  });
  const root = await open(c, 'entries');
  assert.equal(text(root, '#entries-list + .hint'), 'No calendar entries.');
  setForm(root, { title: 'Dentist', start: '2027-01-05T09:30', notes: '' });
  await submit(root.querySelector('#entry-form'));
  setForm(root, { title: 'Call Ana', start: '2027-01-04T10:00', notes: 'about the offer' });
  await submit(root.querySelector('#entry-form'));
  const sent = c.calls.filter((x) => x.name === 'sync_calendar_entries').map((x) => x.args.entries.map((e) => e.title));
  assert.deepEqual(sent, [['Dentist'], ['Dentist', 'Call Ana']]);
  assert.deepEqual(all(root, '#entries-list .name'), ['Call Ana', 'Dentist']);
});

test('the checklist items of a HEARTBEAT.md, after its front matter', () => {
  const cases = [
    ['', []],
    ['- [ ] Inbox is empty\n* [x] Backups ran\nplain text\n-[ ] not an item', [{ done: false, text: 'Inbox is empty' }, { done: true, text: 'Backups ran' }]],
    ['---\ninterval: 5\n---\n- [ ] Disk has room  \n', [{ done: false, text: 'Disk has room' }]],
  ];
  for (const [input, expected] of cases) assert.deepEqual(checklistItems(input), expected, input);
});

test('the heartbeat binds a folder, shows its checks, runs a pass and shows passes as they come', async () => {
  const pass = { timestamp: 1, status: 'HEARTBEAT_ALERT', summary: 'disk: full', results: [{ check_id: 'disk', status: 'alert', message: 'full', timestamp: 1 }] };
  const c = fakeCore({
    get_home_dir: () => '/home/u',
    fs_read_text_file: ({ path }) => { if (path === '/home/u/HEARTBEAT.md') return '- [ ] Disk has room\n'; throw 'No such file'; },
    heartbeat_init: () => 'Heartbeat initialized',
    heartbeat_status: () => ({ running: false, enabled: true, interval: 30, checksCount: 1, withinActiveHours: true, lastExecution: null }),
    heartbeat_trigger: () => pass,
  });
  const root = await open(c, 'heartbeat');
  assert.equal(root.querySelector('#heartbeat-folder').value, '/home/u');
  assert.deepEqual(all(root, '#heartbeat-checks li'), ['on Disk has room']);
  assert.match(text(root, '#heartbeat-status'), /stopped.*1 checks/);
  root.querySelector('#heartbeat-init').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'heartbeat_init').args, { workspaceDir: '/home/u' });
  root.querySelector('#heartbeat-trigger').click();
  await settle();
  assert.match(text(root, '#heartbeat-last'), /HEARTBEAT_ALERT/);
  assert.match(text(root, '#heartbeat-last [data-check="disk"]'), /alert disk full/);
  c.emit('heartbeat-response', JSON.stringify({ timestamp: 2, status: 'HEARTBEAT_OK', results: [{ check_id: 'disk', status: 'ok' }] }));
  await settle();
  assert.match(text(root, '#heartbeat-last'), /All checks ok/);
});

test('work waiting for the person is approved, declined with or without a reason, and objectives are added', async () => {
  const snapshot = {
    settings: { enabled: true, mode: 'governed', maxConcurrency: 1 }, systemState: 'ready', briefing: { activeObjectiveCount: 1 },
    objectives: [{ id: 'o1', title: 'Grow', status: 'active' }],
    waitingForYou: [{ id: 'w1', title: 'Send the offer', actionClass: 'external', status: 'waiting_for_owner' }],
    next: [], workingNow: [], blocked: [{ id: 'b1', title: 'Stuck', status: 'blocked' }],
  };
  const c = fakeCore({
    continuous_ops_snapshot: () => snapshot,
    continuous_ops_approve_work_item: () => ({}),
    continuous_ops_decline_work_item: () => ({}),
    continuous_ops_repair_blocked_work_item: () => ({}),
    continuous_ops_create_objective: ({ input }) => ({ id: 'o2', ...input }),
  });
  const root = await open(c, 'operations');
  assert.match(text(root, '[data-group="waitingForYou"] h4'), /Waiting for you \(1\)/);
  const button = (id, label) => [...root.querySelectorAll(`[data-work="${id}"] button`)].find((b) => b.textContent === label);
  button('w1', 'Approve').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'continuous_ops_approve_work_item').args, { id: 'w1' });
  button('w1', 'Decline').click();
  await settle();
  root.querySelector('[data-work="w1"] input').value = 'not now';
  button('w1', 'Decline').click();
  await settle();
  assert.deepEqual(c.calls.filter((x) => x.name === 'continuous_ops_decline_work_item').map((x) => x.args), [{ id: 'w1' }, { id: 'w1', reason: 'not now' }]);
  button('b1', 'Repair').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'continuous_ops_repair_blocked_work_item').args, { id: 'b1' });
  setForm(root.querySelector('#objective-form'), { title: 'Save costs', description: '' });
  await submit(root.querySelector('#objective-form'));
  assert.deepEqual(c.calls.find((x) => x.name === 'continuous_ops_create_objective').args, { input: { title: 'Save costs', description: '' } });
  const snapshots = c.calls.filter((x) => x.name === 'continuous_ops_snapshot').length;
  c.emit('auto-ops-approval', { workItemId: 'w1', status: 'waiting_for_owner' });
  await settle();
  assert.equal(c.calls.filter((x) => x.name === 'continuous_ops_snapshot').length, snapshots + 1);
});

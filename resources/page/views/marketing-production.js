// Campaigns: the growth campaigns (create, pause, daily limit, channels), a
// daily run that shows its plan by a dry run before anything is drafted, the
// artefacts with their versions and the run history, and the e-mail
// campaigns with the contact-list sync.
import { el } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { campaignPicker, rowArgs, filterArgs, when, splitList } from '../ui/campaigns.js';

const status = (id) => el('p', { id, class: 'hint', role: 'status', 'aria-live': 'polite' });

function campaignsTab(panel, ctx) {
  const { invoke } = ctx;
  const editor = el('div', { id: 'mp-edit', class: 'card', hidden: true });
  const list = pagedList({
    id: 'mp-campaigns',
    label: 'Campaigns',
    empty: 'No campaigns yet. Create one above.',
    load: () => invoke('growth_campaigns_list', filterArgs({})),
    render: (c) => {
      const paused = c.status === 'paused';
      const toggle = actionButton({
        label: paused ? 'Resume' : 'Pause', small: true,
        run: () => invoke('growth_campaign_save', rowArgs({ id: c.id, status: paused ? 'active' : 'paused' })),
        onDone: () => list.reload(),
      });
      const edit = el('button', { type: 'button', class: 'small', onclick: () => openEditor(c) }, 'Edit');
      const remove = actionButton({
        label: 'Delete', small: true,
        run: async () => {
          const yes = await confirmAction({ title: `Delete ${c.name}?`, message: 'Its events, artefacts, review items and snapshots go with it. Its source materials stay in the library.', confirmLabel: 'Delete' });
          return yes ? invoke('growth_campaign_delete', { id: c.id }) : null;
        },
        onDone: (done) => { if (done) { editor.hidden = true; list.reload(); } },
      });
      return el('li', { class: 'record', 'data-id': c.id },
        el('div', { class: 'record-main' },
          el('strong', {}, c.name),
          el('span', { class: `badge ${c.status}` }, c.status),
          el('span', { class: 'hint' }, `${c.dailyLimit} a day · ${(c.channels || []).join(', ') || 'post'}`)),
        el('div', { class: 'row' }, toggle.element, edit, remove.element));
    },
  });

  function openEditor(c) {
    const form = recordForm({
      id: 'mp-edit-form',
      submitLabel: 'Save changes',
      fields: [
        { key: 'dailyLimit', label: 'Drafts a day', kind: 'integer', required: true },
        { key: 'channels', label: 'Channels (comma-separated)' },
        { key: 'status', label: 'Status', kind: 'select', options: ['active', 'paused'] },
      ],
      values: { dailyLimit: c.dailyLimit, channels: (c.channels || []).join(', '), status: c.status === 'paused' ? 'paused' : 'active' },
      onSubmit: (v) => invoke('growth_campaign_save', rowArgs({ id: c.id, dailyLimit: v.dailyLimit, channels: splitList(v.channels), status: v.status })),
      onDone: () => list.reload(),
    });
    editor.hidden = false;
    editor.replaceChildren(el('h3', {}, `Edit ${c.name}`), form.element);
  }

  const create = recordForm({
    id: 'mp-new',
    submitLabel: 'Create campaign',
    fields: [
      { key: 'name', label: 'Name', required: true },
      { key: 'dailyLimit', label: 'Drafts a day', kind: 'integer', value: 1 },
      { key: 'channels', label: 'Channels (comma-separated)', placeholder: 'x, blog, newsletter' },
      { key: 'goal', label: 'Goal' },
    ],
    onSubmit: (v) => {
      const row = { name: v.name, channels: splitList(v.channels), goal: v.goal };
      if (v.dailyLimit !== null) row.dailyLimit = v.dailyLimit;
      return invoke('growth_campaign_save', rowArgs(row));
    },
    onDone: () => { create.set({}); list.reload(); },
  });
  panel.append(
    el('section', { class: 'card', 'aria-labelledby': 'mp-new-title' }, el('h3', { id: 'mp-new-title' }, 'New campaign'), create.element),
    el('section', { 'aria-labelledby': 'mp-list-title' }, el('h3', { id: 'mp-list-title' }, 'Campaigns'), list.element),
    editor);
  return list.reload();
}

// The plan a dry run answered, as the person reads it.
export function planView(answer) {
  const material = answer.sourceMaterial;
  const steps = answer.plan || [];
  return el('div', { class: 'plan' },
    el('p', {}, steps.length
      ? `${steps.length} draft${steps.length === 1 ? '' : 's'} ${material ? `from “${material.title || material.url || material.id}”` : 'without a source material'}:`
      : 'Nothing to draft: the campaign asks for no drafts.'),
    el('ol', { id: 'run-plan-steps' }, steps.map((s) => el('li', {},
      el('strong', {}, s.kind),
      el('details', {}, el('summary', {}, 'Prompt'), el('pre', { class: 'prompt' }, s.prompt))))));
}

function runTab(panel, ctx) {
  const { invoke } = ctx;
  let campaigns = [];
  const material = el('select', { id: 'run-material', 'aria-label': 'Source material' });
  const max = el('input', { id: 'run-max', type: 'number', min: '0', max: '50', step: '1', placeholder: 'daily limit' });
  const plan = el('div', { id: 'run-plan', 'aria-live': 'polite' });
  const outcome = status('run-outcome');
  let planned = null; // the choices the shown plan was made for

  const choice = () => ({ campaignId: picker.value, max: max.value.trim(), material: material.value });
  const same = (a, b) => a && b && a.campaignId === b.campaignId && a.max === b.max && a.material === b.material;

  function args(mode) {
    const c = choice();
    const out = { campaignId: c.campaignId, reason: 'manual', mode };
    if (c.max !== '') out.maxAssets = Number.parseInt(c.max, 10);
    if (c.material !== '') out.sourceMaterialId = c.material;
    return out;
  }

  function stale() {
    if (planned && !same(planned, choice())) { planned = null; plan.replaceChildren(); }
    run.block(planned ? null : 'Make a dry run of this choice first.');
  }

  async function loadMaterials() {
    const campaign = campaigns.find((c) => c.id === picker.value);
    let rows = [];
    if (campaign) {
      try {
        rows = (await invoke('growth_source_materials_list', filterArgs({})))
          .filter((m) => m.status !== 'archived' && (m.campaignId === campaign.id || (m.campaignId === '' && m.businessId === campaign.businessId)));
      } catch (e) { outcome.textContent = ctx.errorText(e); }
    }
    material.replaceChildren(el('option', { value: '' }, 'Next in the rotation'),
      ...rows.map((m) => el('option', { value: m.id }, m.title || m.url || m.id)));
    stale();
  }

  const picker = campaignPicker({ invoke, id: 'run-campaign', onChange: loadMaterials });
  const dry = actionButton({
    id: 'run-dry', label: 'Dry run',
    run: () => invoke('growth_campaign_daily_run', args('dry-run')),
    onDone: (answer) => {
      planned = choice();
      plan.replaceChildren(planView(answer));
      outcome.textContent = 'This is the plan; nothing was drafted. Run it to draft.';
      // The plan shown is of this choice: the run is free, and says nothing against it.
      run.block(null);
    },
  });
  const run = actionButton({
    id: 'run-now', label: 'Run now', busyLabel: 'Drafting…',
    run: () => {
      // Nothing is drafted that the person has not seen planned.
      if (!same(planned, choice())) return Promise.reject('Make a dry run first: it shows what this run will draft.');
      return invoke('growth_campaign_daily_run', args('draft'));
    },
    onDone: (answer) => {
      const n = (answer.artifacts || []).length;
      planned = null;
      // The button's own busy state ends after this; the gate closes then.
      setTimeout(stale, 0);
      plan.replaceChildren(el('ul', { id: 'run-drafts' }, (answer.artifacts || []).map((a) => el('li', {}, el('strong', {}, a.kind), ' ', a.body))));
      outcome.replaceChildren(`Drafted ${n} artefact${n === 1 ? '' : 's'}; they wait in the `,
        el('a', { href: ctx.address('review-queue') }, 'review queue'), '.');
      loadMaterials();
    },
  });
  run.button.disabled = true;
  max.addEventListener('input', stale);
  material.addEventListener('change', stale);
  panel.append(
    el('div', { class: 'row wrap' }, picker.element,
      el('label', { for: 'run-material' }, 'Source material', material),
      el('label', { for: 'run-max' }, 'Drafts (0–50)', max)),
    el('div', { class: 'row' }, dry.element, run.element),
    outcome, plan);
  const load = () => picker.reload().then((list) => { campaigns = list; return loadMaterials(); });
  load();
  // Opened again, the tab asks again: a campaign made meanwhile is offered.
  return load;
}

// A key of the store as words: "reviewItems" and "daily-run" read
// "review items" and "daily run".
export function words(key) {
  return String(key).replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[-_]+/g, ' ').toLowerCase().trim();
}

const EVENT_TITLES = { 'daily-run': 'Daily run', 'evidence-handoff': 'Evidence hand-off' };
export function eventTitle(type) {
  if (EVENT_TITLES[type]) return EVENT_TITLES[type];
  const w = words(type || 'event');
  return w.charAt(0).toUpperCase() + w.slice(1);
}

const COUNT_WORDS = {
  drafted: (n) => `${n} drafted`,
  reviewItems: (n) => `${n} for review`,
  approvedArtifacts: (n) => `${n} approved artefact${n === 1 ? '' : 's'}`,
  events: (n) => `${n} event${n === 1 ? '' : 's'}`,
};
export function countsText(counts) {
  return Object.entries(counts).map(([k, n]) => (COUNT_WORDS[k] ? COUNT_WORDS[k](n) : `${words(k)}: ${n}`)).join(', ');
}

function artefactsTab(panel, ctx) {
  const { invoke } = ctx;
  const history = pagedList({
    id: 'mp-events', label: 'Run history', empty: 'No runs or events yet.', pageSize: 20,
    load: () => (picker.value ? invoke('growth_campaign_events_list', filterArgs({ campaignId: picker.value })) : []),
    render: (e) => el('span', {}, el('strong', {}, eventTitle(e.type)), ' ', el('span', { class: 'time' }, when(e.at)),
      e.counts ? el('span', { class: 'hint' }, ` ${countsText(e.counts)}`) : null,
      e.mode ? el('span', { class: 'hint' }, ` (${words(e.mode)})`) : null),
  });
  const list = pagedList({
    id: 'mp-artefacts', label: 'Artefacts', empty: 'No artefacts yet: a daily run drafts them.', pageSize: 20,
    load: () => (picker.value ? invoke('growth_campaign_artifacts_list', filterArgs({ campaignId: picker.value })) : []),
    render: (a) => {
      const more = el('div', { class: 'versions', hidden: true });
      const versions = actionButton({
        label: 'Versions', small: true,
        run: () => invoke('growth_campaign_artifact_versions', { id: a.id }),
        onDone: (rows) => {
          more.hidden = false;
          more.replaceChildren(el('ol', { class: 'version-list' }, rows.map((v) => el('li', {},
            el('span', { class: 'badge' }, `v${v.version}`), ' ', el('span', { class: 'badge' }, v.status), ' ',
            el('span', { class: 'time' }, when(v.updatedAt)), el('p', { class: 'body' }, v.body)))));
        },
      });
      const edit = el('button', { type: 'button', class: 'small', onclick: () => {
        const form = recordForm({
          id: `mp-artefact-${a.id}`, submitLabel: 'Save as a new version',
          fields: [{ key: 'title', label: 'Title' }, { key: 'body', label: 'Text', kind: 'textarea', rows: 5 }],
          values: { title: a.title, body: a.body },
          onSubmit: (v) => invoke('growth_campaign_artifact_save', rowArgs({ id: a.id, title: v.title, body: v.body })),
          onDone: () => list.reload(),
        });
        more.hidden = false;
        more.replaceChildren(form.element);
      } }, 'Edit');
      return el('li', { class: 'record', 'data-id': a.id },
        el('div', { class: 'record-main' }, el('strong', {}, a.title || a.kind),
          el('span', { class: `badge ${a.status}` }, a.status), el('span', { class: 'badge' }, `v${a.version}`)),
        el('p', { class: 'body' }, a.body),
        el('div', { class: 'row' }, versions.element, edit), more);
    },
  });
  const picker = campaignPicker({ invoke, id: 'art-campaign', onChange: () => { list.reload({ keepPage: false }); history.reload({ keepPage: false }); } });
  panel.append(picker.element, el('h3', {}, 'Artefacts'), list.element, el('h3', {}, 'Run history'), history.element);
  const load = () => picker.reload().then(() => Promise.all([list.reload(), history.reload()]));
  load();
  return load;
}

function emailTab(panel, ctx) {
  const { invoke } = ctx;
  const campaignId = el('input', { id: 'mail-campaign-id', type: 'text', placeholder: 'made above, or its id', autocomplete: 'off' });
  const testTo = el('input', { id: 'mail-test-to', type: 'text', placeholder: 'you@example.com', autocomplete: 'off' });
  const sent = status('mail-outcome');
  const create = recordForm({
    id: 'mail-new', submitLabel: 'Create e-mail campaign',
    fields: [
      { key: 'name', label: 'Name', required: true },
      { key: 'subject', label: 'Subject', required: true },
      { key: 'senderEmail', label: 'Sender e-mail', kind: 'email', required: true },
      { key: 'senderName', label: 'Sender name' },
      { key: 'listName', label: 'Contact list (optional)' },
      { key: 'text', label: 'Message', kind: 'textarea', rows: 6, required: true },
    ],
    onSubmit: (v) => {
      const data = { name: v.name, subject: v.subject, senderEmail: v.senderEmail, senderName: v.senderName, text: v.text };
      if (v.listName) data.listName = v.listName;
      return invoke('marketing_brevo_create_campaign', { data });
    },
    onDone: (c) => {
      campaignId.value = String(c.campaignId ?? c.id);
      create.outcome.textContent = `Made “${c.name}” (campaign ${c.campaignId}, ${c.status}).`;
    },
  });
  const test = actionButton({
    id: 'mail-send-test', label: 'Send a test',
    run: () => invoke('marketing_brevo_send_test', { data: { campaignId: campaignId.value.trim(), emailTo: testTo.value } }),
    onDone: (r) => { sent.textContent = `Test sent to ${r.sentTo.join(', ')}.`; },
  });
  const now = actionButton({
    id: 'mail-send-now', label: 'Send to the list now',
    run: async () => {
      const yes = await confirmAction({ title: 'Send this campaign now?', message: 'Every contact on its list gets it; a sent campaign cannot be called back.', confirmLabel: 'Send' });
      return yes ? invoke('marketing_brevo_send_now', { data: { campaignId: campaignId.value.trim() } }) : null;
    },
    onDone: (c) => { if (c) sent.textContent = `“${c.name}” is ${c.status}.`; },
  });

  const listName = el('input', { id: 'mail-list-name', type: 'text', value: 'Quorvel Users', autocomplete: 'off' });
  const listState = status('mail-list-state');
  const check = actionButton({
    id: 'mail-list-check', label: 'Check the list', small: true,
    run: () => invoke('crm_brevo_list_status', { listName: listName.value.trim() }),
    onDone: (s) => {
      const last = s.lastSync ? ` Last sync ${when(s.lastSync.at)}: ${s.lastSync.contacts} contacts, ${s.lastSync.skipped} without an address.` : ' Never synced from here.';
      listState.textContent = (s.exists ? `“${s.listName}” has ${s.size} subscribers.` : `There is no list “${s.listName}” yet.`) + last;
    },
  });
  const sync = actionButton({
    id: 'mail-list-sync', label: 'Sync CRM contacts',
    run: () => invoke('crm_brevo_sync_contacts', { data: { listName: listName.value.trim() } }),
    onDone: (r) => { listState.textContent = `Synced ${r.contacts} contacts to “${r.listName}”${r.listCreated ? ' (new list)' : ''}; ${r.skipped} had no usable address.`; },
  });
  panel.append(
    el('section', { class: 'card', 'aria-labelledby': 'mail-new-title' }, el('h3', { id: 'mail-new-title' }, 'New e-mail campaign'), create.element),
    el('section', { class: 'card', 'aria-labelledby': 'mail-send-title' }, el('h3', { id: 'mail-send-title' }, 'Send'),
      el('div', { class: 'row wrap' }, el('label', { for: 'mail-campaign-id' }, 'Campaign', campaignId),
        el('label', { for: 'mail-test-to' }, 'Test recipients', testTo)),
      el('div', { class: 'row' }, test.element, now.element), sent),
    el('section', { class: 'card', 'aria-labelledby': 'mail-list-title' }, el('h3', { id: 'mail-list-title' }, 'Contact list'),
      el('label', { for: 'mail-list-name' }, 'List name', listName),
      el('div', { class: 'row' }, check.element, sync.element), listState));
}

export async function mount(root, ctx) {
  const t = tabs({
    id: 'mp-tabs',
    selected: ctx.params.tab,
    items: [
      { key: 'campaigns', label: 'Campaigns', build: (p) => campaignsTab(p, ctx) },
      { key: 'run', label: 'Daily run', build: (p) => runTab(p, ctx) },
      { key: 'artefacts', label: 'Artefacts', build: (p) => artefactsTab(p, ctx) },
      { key: 'email', label: 'E-mail', build: (p) => emailTab(p, ctx) },
    ],
  });
  root.replaceChildren(el('div', { class: 'marketing' }, t.element));
}

// Marketing strategy: a campaign's goal, audience, tone and brief (what the
// daily run tells the model), and the library of source materials the runs
// draw on, least recently used first.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { outsideLink } from '../ui/links.js';
import { campaignPicker, rowArgs, filterArgs, when } from '../ui/campaigns.js';

const PLAN_FIELDS = [
  { key: 'goal', label: 'Goal' },
  { key: 'audience', label: 'Audience' },
  { key: 'tone', label: 'Tone' },
  { key: 'brief', label: 'Brief', kind: 'textarea', rows: 6 },
];

export async function mount(root, ctx) {
  const { invoke } = ctx;
  let campaigns = [];
  const planBox = el('div', { id: 'plan-box' });
  const current = () => campaigns.find((c) => c.id === picker.value);

  function showPlan() {
    const c = current();
    if (!c) { planBox.replaceChildren(el('p', { class: 'hint' }, 'Create a campaign under Campaigns first.')); return; }
    const form = recordForm({
      id: 'plan-form', submitLabel: 'Save the plan', fields: PLAN_FIELDS, values: c,
      onSubmit: (v) => invoke('growth_campaign_save', rowArgs({ id: c.id, ...v })),
      // Shown again from the stored campaign.
      onDone: async () => { campaigns = await picker.reload(); },
    });
    planBox.replaceChildren(form.element);
  }

  const picker = campaignPicker({ invoke, id: 'plan-campaign', onChange: () => { showPlan(); library.reload({ keepPage: false }); } });

  // The materials this campaign draws on: its own and its business's library.
  const library = pagedList({
    id: 'plan-materials', label: 'Source materials', empty: 'No source materials yet.', pageSize: 25,
    load: async () => {
      const rows = await invoke('growth_source_materials_list', filterArgs({}));
      const c = current();
      return c ? rows.filter((m) => m.campaignId === c.id || (m.campaignId === '' && m.businessId === c.businessId)) : rows;
    },
    render: (m) => {
      const used = actionButton({
        label: m.used ? 'Mark unused' : 'Mark used', small: true,
        run: () => invoke('growth_source_material_mark_used', { id: m.id, used: !m.used }),
        onDone: () => library.reload(),
      });
      const remove = actionButton({
        label: 'Delete', small: true,
        run: async () => (await confirmAction({ title: 'Delete this material?', message: m.title || m.url, confirmLabel: 'Delete' }))
          ? invoke('growth_source_material_delete', { id: m.id }) : null,
        onDone: () => library.reload(),
      });
      return el('li', { class: 'record', 'data-id': m.id },
        el('div', { class: 'record-main' }, el('strong', {}, m.title || m.url || '(untitled)'),
          el('span', { class: 'badge' }, m.campaignId ? 'this campaign' : 'library'),
          el('span', { class: 'hint' }, m.used ? `used ${m.useCount} × · last ${when(m.usedAt)}` : 'not used yet')),
        m.url ? outsideLink(m.url) : null,
        m.content ? el('p', { class: 'body clip' }, m.content) : null,
        el('div', { class: 'row' }, used.element, remove.element));
    },
  });

  const add = recordForm({
    id: 'plan-material', submitLabel: 'Add to the library',
    fields: [
      { key: 'title', label: 'Title' },
      { key: 'url', label: 'Link', kind: 'url' },
      { key: 'content', label: 'Content', kind: 'textarea', rows: 4 },
      { key: 'scope', label: 'For', kind: 'select', value: 'campaign', options: [{ value: 'campaign', label: 'This campaign only' }, { value: 'library', label: "The business's library" }] },
    ],
    onSubmit: (v) => {
      const c = current();
      const row = { title: v.title, url: v.url, content: v.content };
      if (v.scope === 'campaign' && c) row.campaignId = c.id;
      else if (c) row.businessId = c.businessId;
      return invoke('growth_source_material_save', rowArgs(row));
    },
    onDone: () => { add.set({}); library.reload(); },
  });

  root.replaceChildren(el('div', { class: 'marketing' },
    picker.element,
    el('div', { class: 'split' },
      el('section', { class: 'card', 'aria-labelledby': 'plan-title' }, el('h3', { id: 'plan-title' }, 'Plan'), planBox),
      el('section', { class: 'card', 'aria-labelledby': 'lib-title' }, el('h3', { id: 'lib-title' }, 'Source materials'),
        library.element, el('h3', {}, 'Add a material'), add.element))));
  campaigns = await picker.reload();
  showPlan();
  await library.reload();
}

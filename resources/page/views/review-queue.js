// Review queue: what the daily runs drafted, waiting for a person. Each item
// shows its artefact; approve, reject, send it by e-mail for a second
// opinion, schedule an approved one as a post, or delete it. Harvest turns a campaign's approved items into
// ready artefacts.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { campaignPicker, rowArgs, filterArgs, when } from '../ui/campaigns.js';
import { whenInput, whenValue } from '../ui/form.js';
import { NETWORKS, instant } from './social-hub.js';

const STATES = [
  { value: 'pending', label: 'Waiting' },
  { value: 'approved', label: 'Approved' },
  { value: 'rejected', label: 'Rejected' },
  { value: '', label: 'All' },
];

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const state = el('select', { id: 'rq-status', 'aria-label': 'Show' }, STATES.map((s) => el('option', { value: s.value }, s.label)));
  state.value = STATES.some((s) => s.value === ctx.params.status) ? ctx.params.status : 'pending';
  const said = el('p', { id: 'rq-outcome', class: 'hint', role: 'status', 'aria-live': 'polite' });
  const recipients = el('input', { id: 'rq-recipients', type: 'text', placeholder: 'reviewer@example.com', autocomplete: 'off' });
  const sender = el('input', { id: 'rq-sender', type: 'email', placeholder: 'you@example.com', autocomplete: 'off' });

  const filter = () => {
    const f = {};
    if (picker.value) f.campaignId = picker.value;
    if (state.value) f.status = state.value;
    return f;
  };

  const decide = (item, next, words) => actionButton({
    label: words, small: next !== 'approved',
    run: () => invoke('growth_review_item_save', rowArgs({ id: item.id, status: next })),
    onDone: () => { said.textContent = `${next === 'approved' ? 'Approved' : 'Rejected'}: ${item.title}.`; list.reload(); },
  });

  // An approved item goes to the posting queue as a post at a time chosen here.
  const schedulePost = (item) => {
    const network = el('select', { 'aria-label': 'Network', class: 'rq-post-network' }, NETWORKS.map((n) => el('option', { value: n }, n)));
    if (NETWORKS.includes(item.kind)) network.value = item.kind;
    const at = whenInput({ type: 'datetime-local', 'aria-label': 'Post at', class: 'when rq-post-at' });
    const go = actionButton({
      label: 'Schedule as post', small: true,
      run: () => {
        const instantAt = instant(whenValue(at, 'Post at'));
        if (!instantAt) throw 'Choose when the post goes out first.';
        return invoke('social_posts_save', rowArgs({ network: network.value, text: item.body, scheduledAt: instantAt, status: 'scheduled' }));
      },
      onDone: (p) => { said.textContent = `Scheduled “${item.title}” on ${p.network} for ${when(p.scheduledAt)}.`; },
    });
    return el('span', { class: 'row rq-post' }, network, at, go.element);
  };

  const list = pagedList({
    id: 'rq-items', label: 'Review items', empty: 'Nothing waits for review.', pageSize: 20,
    load: async () => {
      const [items, artefacts] = await Promise.all([
        invoke('growth_review_items_list', filterArgs(filter())),
        invoke('growth_campaign_artifacts_list', filterArgs(picker.value ? { campaignId: picker.value } : {})),
      ]);
      const byId = new Map(artefacts.map((a) => [a.id, a]));
      return items.map((i) => {
        const a = byId.get(i.artifactId);
        return { ...i, title: a ? a.title || a.kind : i.title || '(no artefact)', body: a ? a.body : i.body || '', kind: a ? a.kind : '', version: a ? a.version : null };
      });
    },
    render: (item) => {
      const send = actionButton({
        label: 'Send by e-mail', small: true,
        run: () => invoke('marketing_brevo_send_review_item', {
          data: { item: { id: item.id, title: item.title, body: item.body }, recipients: recipients.value, senderEmail: sender.value.trim() },
        }),
        onDone: (r) => { said.textContent = `Sent “${item.title}” to ${r.sentTo.join(', ')}.`; },
      });
      const remove = actionButton({
        label: 'Delete', small: true,
        run: async () => ((await confirmAction({ title: 'Delete this review item?', message: item.title, confirmLabel: 'Delete' }))
          ? invoke('growth_review_item_delete', { id: item.id }) : null),
        onDone: (done) => { if (done) list.reload(); },
      });
      const buttons = [];
      if (item.status === 'approved') buttons.push(schedulePost(item));
      if (item.status !== 'approved') buttons.push(decide(item, 'approved', 'Approve').element);
      if (item.status !== 'rejected') buttons.push(decide(item, 'rejected', 'Reject').element);
      return el('li', { class: 'record review', 'data-id': item.id },
        el('div', { class: 'record-main' }, el('strong', {}, item.title),
          el('span', { class: `badge ${item.status}` }, item.status),
          item.version ? el('span', { class: 'badge' }, `v${item.version}`) : null,
          el('span', { class: 'time' }, when(item.createdAt))),
        el('p', { class: 'body' }, item.body),
        el('div', { class: 'row' }, ...buttons, send.element, remove.element));
    },
  });

  const harvest = actionButton({
    id: 'rq-harvest', label: 'Harvest approved',
    run: () => invoke('growth_campaign_harvest', { campaignId: picker.value }),
    onDone: (r) => { said.textContent = `${r.harvested.length} artefact${r.harvested.length === 1 ? ' is' : 's are'} ready; the counts were kept as a snapshot.`; list.reload(); },
  });
  const blockHarvest = () => harvest.block(picker.value ? null : 'Choose one campaign to harvest.');
  const picker = campaignPicker({
    invoke, id: 'rq-campaign', all: true,
    onChange: () => { blockHarvest(); list.reload({ keepPage: false }); },
  });
  state.addEventListener('change', () => list.reload({ keepPage: false }));

  root.replaceChildren(el('div', { class: 'marketing' },
    el('div', { class: 'row wrap' }, picker.element, el('label', { for: 'rq-status' }, 'Show', state), harvest.element),
    el('details', { class: 'card' }, el('summary', {}, 'E-mail for review'),
      el('div', { class: 'row wrap' }, el('label', { for: 'rq-recipients' }, 'Recipients', recipients), el('label', { for: 'rq-sender' }, 'Sender', sender))),
    said, list.element));
  await picker.reload();
  blockHarvest();
  await list.reload();
}

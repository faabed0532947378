// Posting queue: the business's posts (write, schedule, cancel, send, delete,
// counts by state), drafts composed by the model, and which networks have
// the keys they need (only the names of missing keys are shown).
import { el, put } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm, whenInput, whenValue } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { rowArgs, filterArgs, when } from '../ui/campaigns.js';
import { placeLink } from '../ui/places.js';
import { serviceOf, keyOf, serviceForm } from './connected-services.js';

export const NETWORKS = ['x', 'discord', 'telegram', 'linkedin', 'facebook', 'instagram', 'youtube', 'tiktok'];
const STATES = ['scheduled', 'draft', 'sent', 'failed', 'cancelled'];

// A datetime-local value (the person's own clock) as the instant the bundle
// stores; '' stays '' and what is not a time is passed on for the bundle to refuse.
export function instant(local) {
  const v = String(local || '').trim();
  if (v === '') return '';
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? v : d.toISOString();
}

// Posts in the order of their dates, the earliest first.
export const postDate = (p) => p.scheduledAt || p.sentAt || p.createdAt || '';
export function byDate(posts) {
  return [...(posts || [])].sort((a, b) => (Date.parse(postDate(a)) || 0) - (Date.parse(postDate(b)) || 0));
}

function postsTab(panel, ctx) {
  const { invoke } = ctx;
  const state = el('select', { id: 'sh-status', 'aria-label': 'Show' },
    el('option', { value: '' }, 'All posts'), STATES.map((s) => el('option', { value: s }, s)));
  const counts = el('div', { id: 'sh-counts', class: 'row wrap', 'aria-live': 'polite' });
  const said = el('p', { id: 'sh-outcome', class: 'hint', role: 'status', 'aria-live': 'polite' });

  async function loadCounts() {
    try {
      const c = await invoke('social_posts_counts', filterArgs({}));
      counts.replaceChildren(...[...STATES, 'total'].map((k) => el('span', { class: 'chip', 'data-count': k }, `${k}: ${c[k] ?? 0}`)));
    } catch (e) {
      counts.replaceChildren(el('span', { class: 'hint bad' }, ctx.errorText(e)));
    }
  }
  const changed = () => Promise.all([list.reload(), loadCounts()]);

  const list = pagedList({
    id: 'sh-posts', label: 'Posts', empty: 'No posts here.', pageSize: 25,
    // By date: when a post goes or went out, else when it was written.
    load: async () => byDate(await invoke('social_posts_list', filterArgs(state.value ? { status: state.value } : {}))),
    render: (p) => {
      const buttons = [];
      if (p.status === 'scheduled') {
        buttons.push(actionButton({ label: 'Cancel', small: true, run: () => invoke('social_posts_cancel', { id: p.id }),
          onDone: (ok) => { said.textContent = ok ? 'The post is cancelled.' : 'The post could not be cancelled: it is no longer waiting.'; changed(); } }).element);
      }
      if (p.status !== 'sent') {
        const at = whenInput({ type: 'datetime-local', 'aria-label': 'Send at', class: 'when' });
        buttons.push(el('span', { class: 'row' }, at, actionButton({ label: p.status === 'scheduled' ? 'Move' : 'Schedule', small: true,
          run: () => invoke('social_posts_save', rowArgs({ id: p.id, scheduledAt: instant(whenValue(at, 'Send at')), status: 'scheduled' })),
          onDone: () => { said.textContent = 'The post is scheduled.'; changed(); } }).element));
        buttons.push(actionButton({ label: 'Send now', small: true,
          run: async () => ((await confirmAction({ title: `Send this ${p.network} post now?`, message: p.text, confirmLabel: 'Send' }))
            ? invoke('social_posts_send_now', { id: p.id }) : null),
          onDone: (ok) => { if (ok) said.textContent = 'The post is sent.'; changed(); } }).element);
      }
      buttons.push(actionButton({ label: 'Delete', small: true,
        run: async () => ((await confirmAction({ title: 'Delete this post?', message: p.text, confirmLabel: 'Delete' }))
          ? invoke('social_posts_delete', { id: p.id }) : null),
        onDone: (ok) => { if (ok) changed(); } }).element);
      return el('li', { class: 'record', 'data-id': p.id, 'data-status': p.status },
        el('div', { class: 'record-main' }, el('span', { class: 'badge' }, p.network), el('span', { class: `badge ${p.status}` }, p.status),
          p.scheduledAt ? el('span', { class: 'time' }, `for ${when(p.scheduledAt)}`) : null,
          p.sentAt ? el('span', { class: 'time' }, `sent ${when(p.sentAt)}`) : null,
          !p.scheduledAt && !p.sentAt && p.createdAt ? el('span', { class: 'time' }, `written ${when(p.createdAt)}`) : null,
          p.target ? el('span', { class: 'hint' }, `to ${p.target}`) : null),
        el('p', { class: 'body' }, p.text),
        p.error ? el('p', { class: 'hint bad' }, p.error) : null,
        el('div', { class: 'row wrap' }, buttons));
    },
  });
  state.addEventListener('change', () => list.reload({ keepPage: false }));

  const write = recordForm({
    id: 'sh-new', submitLabel: 'Save post',
    fields: [
      { key: 'network', label: 'Network', kind: 'select', options: NETWORKS, required: true, value: 'x' },
      { key: 'text', label: 'Text', kind: 'textarea', rows: 4, required: true },
      { key: 'target', label: 'Channel or chat (discord, telegram)' },
      { key: 'scheduledAt', label: 'Send at (empty keeps it a draft)', kind: 'datetime' },
    ],
    onSubmit: (v) => {
      const row = { network: v.network, text: v.text, target: v.target };
      const at = instant(v.scheduledAt);
      if (at) { row.scheduledAt = at; row.status = 'scheduled'; } else row.status = 'draft';
      return invoke('social_posts_save', rowArgs(row));
    },
    onDone: (p) => { write.set({}); write.outcome.textContent = p.status === 'scheduled' ? `Scheduled for ${when(p.scheduledAt)}.` : 'Saved as a draft.'; changed(); },
  });
  panel.append(
    el('section', { class: 'card', 'aria-labelledby': 'sh-new-title' }, el('h3', { id: 'sh-new-title' }, 'New post'), write.element),
    el('div', { class: 'row wrap' }, el('label', { for: 'sh-status' }, 'Show', state), counts),
    said, list.element);
  changed();
  // Opened again, the tab asks again: drafts composed meanwhile are posts too.
  return changed;
}

function composeTab(panel, ctx) {
  const { invoke } = ctx;
  const boxes = NETWORKS.map((n) => el('input', { type: 'checkbox', value: n, id: `sh-compose-${n}`, checked: n === 'x' }));
  const prompt = el('textarea', { id: 'sh-compose-prompt', rows: 4 });
  const language = el('input', { id: 'sh-compose-language', type: 'text', placeholder: 'en', autocomplete: 'off' });
  const result = el('ul', { id: 'sh-composed', class: 'list', 'aria-live': 'polite' });
  const go = actionButton({
    id: 'sh-compose-go', label: 'Write drafts', busyLabel: 'Writing…',
    run: () => invoke('social_posts_compose', { requestJson: JSON.stringify({
      prompt: prompt.value, networks: boxes.filter((b) => b.checked).map((b) => b.value), languageCode: language.value.trim(),
    }) }),
    onDone: (r) => result.replaceChildren(...r.posts.map((p) => el('li', { class: 'record' }, el('span', { class: 'badge' }, p.network), el('p', { class: 'body' }, p.text)))),
  });
  panel.append(
    el('label', { for: 'sh-compose-prompt' }, 'What the posts are about', prompt),
    el('fieldset', {}, el('legend', {}, 'Networks'), el('div', { class: 'row wrap' }, boxes.map((b) => el('label', { class: 'check', for: b.id }, b, b.value)))),
    el('label', { for: 'sh-compose-language' }, 'Language code (optional)', language),
    go.element,
    el('p', { class: 'hint' }, 'Drafts are saved to the posting queue, where they can be scheduled.'),
    result);
}

// A network whose keys are missing offers the form that stores them, with
// the keys by their names in Settings → Connected services.
function connectionsTab(panel, ctx) {
  const box = el('div', { id: 'sh-connections', 'aria-live': 'polite' });
  panel.append(box, el('p', { class: 'hint' }, 'Keys are stored in ',
    placeLink('core-settings', { tab: 'services' }, 'Settings → Connected services'), '; this page never reads them.'));
  const load = () => ctx.invoke('social_connections', {}).then((r) => {
    box.replaceChildren(el('ul', { class: 'list' }, r.networks.map((n) => {
      const service = serviceOf(n.network);
      const labels = n.missing.map((k) => { const hit = keyOf(k); return hit ? hit.key.label.replace(/^[A-Z](?=[a-z])/, (c) => c.toLowerCase()) : k; });
      const fill = service && n.missing.length ? serviceForm(ctx, service, { only: n.missing, onStored: load }) : null;
      return el('li', { class: 'record', 'data-network': n.network },
        el('strong', {}, service ? service.name : n.network), ' ',
        el('span', { class: `badge ${n.connected ? 'good' : 'bad'}` }, n.connected ? 'connected' : 'not connected'), ' ',
        n.sendingSupported ? null : el('span', { class: 'hint' }, 'posts are kept, not sent, from here'), ' ',
        n.missing.length ? el('span', { class: 'hint' }, `needs its ${labels.join(', ')}`) : null,
        fill ? el('details', { class: 'fill' }, el('summary', {}, 'Store them'), fill.element) : null);
    })));
  }, (e) => box.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e))));
  return load();
}

export async function mount(root, ctx) {
  const t = tabs({
    id: 'sh-tabs', selected: ctx.params.tab,
    items: [
      { key: 'posts', label: 'Posts', build: (p) => postsTab(p, ctx) },
      { key: 'compose', label: 'Compose', build: (p) => composeTab(p, ctx) },
      { key: 'connections', label: 'Connections', build: (p) => connectionsTab(p, ctx) },
    ],
  });
  root.replaceChildren(el('div', { class: 'marketing' }, t.element));
}

// Analytics: every campaign's insights, a campaign's metric snapshots drawn
// as a chart (one line per numeric metric), the post counts, and the public
// follower and karma counts of an account.
import { el, put } from '../dom.js';
import { lineChart } from '../ui/chart.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { campaignPicker, rowArgs, filterArgs, when } from '../ui/campaigns.js';

// Snapshots (any order) as chart data: x in seconds since the epoch, one
// series per metric that is a number in at least one snapshot.
export function snapshotSeries(snapshots) {
  const rows = snapshots
    .map((s) => ({ s, t: Date.parse(s.at || s.createdAt) }))
    .filter((r) => Number.isFinite(r.t))
    .sort((a, b) => a.t - b.t);
  const keys = [];
  for (const { s } of rows) {
    for (const [k, v] of Object.entries(s.metrics || {})) {
      if (typeof v === 'number' && Number.isFinite(v) && !keys.includes(k)) keys.push(k);
    }
  }
  keys.sort();
  return {
    x: rows.map((r) => r.t / 1000),
    series: keys.map((k) => ({ label: k, values: rows.map(({ s }) => (typeof (s.metrics || {})[k] === 'number' ? s.metrics[k] : null)) })),
  };
}

// The widgets: which command counts which network's public number.
export const COUNTERS = [
  { key: 'x', label: 'X followers', command: 'x_public_follower_count' },
  { key: 'tiktok', label: 'TikTok followers', command: 'tiktok_public_follower_count' },
  { key: 'twitch', label: 'Twitch followers', command: 'twitch_public_follower_count' },
  { key: 'reddit', label: 'Reddit karma', command: 'reddit_public_user_karma' },
];

const number = (n) => (typeof n === 'number' ? n.toLocaleString() : String(n ?? ''));

function table(caption, head, rows) {
  return el('table', { class: 'data' }, el('caption', {}, caption),
    el('thead', {}, el('tr', {}, head.map((h) => el('th', { scope: 'col' }, h)))),
    el('tbody', {}, rows.map((r) => el('tr', {}, r.map((c) => el('td', {}, c))))));
}

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const insightsBox = el('div', { id: 'an-insights', 'aria-live': 'polite' });
  const chartBox = el('div', { id: 'an-chart' });
  const snapshotsBox = el('div', { id: 'an-snapshots' });
  const countsBox = el('div', { id: 'an-counts', class: 'row wrap', 'aria-live': 'polite' });
  let chart = null;
  let serial = 0; // the latest snapshot load wins

  async function loadInsights() {
    try {
      const r = await invoke('growth_campaign_insights', filterArgs({}));
      const t = r.totals || {};
      put(insightsBox, 
        el('div', { class: 'row wrap' }, ['campaigns', 'dailyRuns', 'drafted', 'events', 'snapshots'].map((k) =>
          el('span', { class: 'chip', 'data-total': k }, `${{ campaigns: 'Campaigns', dailyRuns: 'Daily runs', drafted: 'Drafted', events: 'Events', snapshots: 'Snapshots' }[k]}: ${number(t[k] ?? 0)}`))),
        (r.campaigns || []).length ? table('By campaign', ['Campaign', 'Status', 'Runs', 'Drafted', 'Last run', 'Change since the first snapshot'],
          r.campaigns.map((c) => [c.name, c.status, number(c.dailyRuns), number(c.drafted), when(c.lastRunAt) || '—',
            Object.entries(c.metricChange || {}).map(([k, v]) => `${k} ${v >= 0 ? '+' : ''}${v}`).join(', ') || '—'])) : null);
    } catch (e) {
      insightsBox.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
    }
  }

  async function loadSnapshots() {
    const mine = ++serial;
    if (chart) { chart.destroy(); chart = null; }
    chartBox.replaceChildren();
    snapshotsBox.replaceChildren();
    if (!picker.value) return;
    let snapshots;
    try {
      snapshots = await invoke('growth_metric_snapshots_list', filterArgs({ campaignId: picker.value }));
    } catch (e) {
      if (mine === serial) chartBox.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
      return;
    }
    if (mine !== serial) return;
    const data = snapshotSeries(snapshots);
    if (!data.series.length) {
      chartBox.replaceChildren(el('p', { class: 'hint' }, 'No metric snapshots with numbers yet: record one below, or harvest the campaign.'));
    } else {
      try {
        const drawn = await lineChart({ ...data, time: true, title: `Metrics of ${picker.select.selectedOptions[0]?.textContent || 'the campaign'}`, width: 720, height: 260 });
        if (mine !== serial) { drawn.destroy(); return; }
        chart = drawn;
        chartBox.replaceChildren(chart.element);
      } catch (e) {
        chartBox.replaceChildren(el('p', { class: 'hint bad' }, `The chart could not be drawn: ${ctx.errorText(e && e.message ? e.message : e)}`));
      }
    }
    snapshotsBox.replaceChildren(el('ul', { class: 'list', id: 'an-snapshot-list', 'aria-label': 'Metric snapshots' }, snapshots.map((s) => {
      const remove = actionButton({
        label: 'Delete', small: true,
        run: async () => ((await confirmAction({ title: 'Delete this snapshot?', message: when(s.at), confirmLabel: 'Delete' }))
          ? invoke('growth_metric_snapshot_delete', { id: s.id }) : null),
        onDone: (done) => { if (done) { loadSnapshots(); loadInsights(); } },
      });
      const numbers = Object.entries(s.metrics || {}).filter(([, v]) => typeof v === 'number').map(([k, v]) => `${k} ${number(v)}`).join(' · ');
      return el('li', { class: 'record', 'data-id': s.id },
        el('span', { class: 'time' }, when(s.at)), ' ', el('span', { class: 'badge' }, s.source || 'manual'), ' ',
        el('span', {}, numbers || '(no numbers)'), remove.element);
    })));
  }

  const record = recordForm({
    id: 'an-snapshot', submitLabel: 'Record snapshot',
    fields: [
      { key: 'metric', label: 'Metric', required: true, placeholder: 'e.g. followers' },
      { key: 'value', label: 'Value', kind: 'number', required: true },
    ],
    onSubmit: (v) => invoke('growth_metric_snapshot_save', rowArgs({ campaignId: picker.chosen(), source: 'manual', metrics: { [v.metric]: v.value } })),
    onDone: () => { record.set({}); loadSnapshots(); loadInsights(); },
  });

  async function loadCounts() {
    try {
      const c = await invoke('social_posts_counts', filterArgs({}));
      countsBox.replaceChildren(...['scheduled', 'draft', 'sent', 'failed', 'cancelled', 'total'].map((k) =>
        el('span', { class: 'chip', 'data-count': k }, `${k}: ${number(c[k] ?? 0)}`)));
    } catch (e) {
      countsBox.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
    }
  }

  const network = el('select', { id: 'an-network', 'aria-label': 'Network' }, COUNTERS.map((c) => el('option', { value: c.key }, c.label)));
  const handle = el('input', { id: 'an-handle', type: 'text', placeholder: 'account name', autocomplete: 'off', spellcheck: 'false' });
  const counted = el('p', { id: 'an-follower', class: 'hint', role: 'status', 'aria-live': 'polite' });
  const look = actionButton({
    id: 'an-look', label: 'Look up',
    run: () => invoke(COUNTERS.find((c) => c.key === network.value).command, { username: handle.value.trim() }),
    onDone: (r) => {
      const what = COUNTERS.find((c) => c.key === network.value);
      counted.textContent = `${what.label} of ${handle.value.trim()}: ${number(r.followers)}${typeof r.subscribers === 'number' ? ` (${number(r.subscribers)} subscribers)` : ''}`;
    },
  });

  const picker = campaignPicker({ invoke, id: 'an-campaign', onChange: loadSnapshots });
  root.replaceChildren(el('div', { class: 'marketing' },
    el('section', { class: 'card', 'aria-labelledby': 'an-i-title' }, el('h3', { id: 'an-i-title' }, 'Insights'), insightsBox),
    el('section', { class: 'card', 'aria-labelledby': 'an-s-title' }, el('h3', { id: 'an-s-title' }, 'Metric snapshots'),
      picker.element, chartBox, record.element, snapshotsBox),
    el('section', { class: 'card', 'aria-labelledby': 'an-c-title' }, el('h3', { id: 'an-c-title' }, 'Posts'), countsBox),
    el('section', { class: 'card', 'aria-labelledby': 'an-f-title' }, el('h3', { id: 'an-f-title' }, 'Followers and karma'),
      el('div', { class: 'row wrap' }, el('label', { for: 'an-network' }, 'Count', network), el('label', { for: 'an-handle' }, 'Account', handle), look.element),
      counted)));
  await picker.reload();
  await Promise.all([loadInsights(), loadSnapshots(), loadCounts()]);
  return () => { if (chart) chart.destroy(); };
}

import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { chartOptions, valueRange, niceCeil } = await import(page('ui/chart.js'));
const accounting = await import(page('views/accounting.js'));
const analytics = await import(page('views/analytics.js'));

const DAY = 86400;
const xRangeOf = (o) => (o.scales.x.range ? o.scales.x.range() : 'fitted');
const yRangeOf = (o, min, max) => (o.scales.y && o.scales.y.range ? o.scales.y.range(null, min, max) : 'fitted');

test('charts: bars stand on zero and are whole at the edges, one snapshot spans two days', () => {
  const t = Date.parse('2026-03-14T10:00:00Z') / 1000;
  const cases = [
    // name, spec, x range, y range for the data's min and max
    ['two P&L bars', { x: [1, 2], bars: true, xLabels: ['4000', '5100'] }, [0.5, 2.5], [[70030, 120000], [0, 150000]]],
    ['one bar', { x: [1], bars: true, xLabels: ['4000'] }, [0.5, 1.5], [[500, 500], [0, 600]]],
    ['a refund below zero', { x: [1, 2], bars: true }, [0.5, 2.5], [[-2000, 9000], [-2500, 10000]]],
    ['nothing but zero', { x: [1], bars: true }, [0.5, 1.5], [[0, 0], [0, 1]]],
    ['one snapshot', { x: [t], time: true }, [t - DAY, t + DAY], [[10, 10], 'fitted']],
    ['snapshots a week apart', { x: [t, t + 7 * DAY], time: true }, 'fitted', [[10, 30], 'fitted']],
    ['one numbered point', { x: [3] }, [2, 4], [[1, 1], 'fitted']],
  ];
  for (const [name, spec, xr, [[min, max], yr]] of cases) {
    const o = chartOptions({ series: [{ label: 'A', values: spec.x.map(() => 1) }], ...spec });
    assert.deepEqual(xRangeOf(o), xr, name);
    assert.deepEqual(yRangeOf(o, min, max), yr, name);
  }
  assert.deepEqual([1, 7, 101, 0.3, 2600, 0].map(niceCeil), [1, 8, 120, 0.3, 3000, 0]);
  assert.deepEqual(valueRange(NaN, NaN), [0, 1]);
});

test('charts: bars show a key of named colours, lines the values under the cursor', () => {
  const bars = chartOptions({ ...accounting.plChart([
    { code: '4000', name: 'Sales', type: 'income', amount: '1200.00' },
    { code: '5100', name: 'Office expense', type: 'expense', amount: '700.30' },
  ]), bars: true, format: (v) => `$${v / 100}` });
  assert.equal(bars.legend.live, false, 'no empty "Value:" readout beside the bars');
  assert.deepEqual(bars.series.slice(1).map((s) => s.label), ['Income', 'Expenses']);
  assert.deepEqual(bars.axes[0].values(null, [1, 2]), ['4000', '5100']);
  const lines = chartOptions({ x: [1, 2], time: true, series: [{ label: 'followers', values: [10, null] }] });
  assert.equal(lines.legend.live, true);
  assert.equal(lines.series[0].label, 'Time');
  assert.equal(lines.series[1].spanGaps, true, 'a metric missing from a snapshot is not a gap in its line');
  assert.equal(lines.series[1].value(null, null), null, 'no value under the cursor reads as the plot\'s dash, not as blank');
  assert.equal(lines.series[1].value(null, 12), '12');
});

test('charts: the P&L draws income and expenses as their own series, in cents', () => {
  const data = accounting.plChart([
    { code: '4000', type: 'income', amount: '1200.00' },
    { code: '5100', type: 'expense', amount: '700.30' },
    { code: '5200', type: 'expense', amount: '-15.00' },
  ]);
  assert.deepEqual(data.x, [1, 2, 3]);
  assert.deepEqual(data.xLabels, ['4000', '5100', '5200']);
  assert.deepEqual(data.series.map((s) => [s.label, s.values]), [['Income', [120000, null, null]], ['Expenses', [null, 70030, -1500]]]);
});

test('analytics: snapshots chart each metric over time and the change is shown per metric', async () => {
  const snaps = [
    { id: 's2', at: '2026-03-02T00:00:00Z', metrics: { followers: 25 } },
    { id: 's1', at: '2026-03-01T00:00:00Z', metrics: { artifacts: 2, followers: 10, label: 'x' } },
  ];
  const data = analytics.snapshotSeries(snaps);
  assert.deepEqual(data.x, [Date.parse('2026-03-01T00:00:00Z') / 1000, Date.parse('2026-03-02T00:00:00Z') / 1000]);
  assert.deepEqual(data.series.map((s) => [s.label, s.values]), [['artifacts', [2, null]], ['followers', [10, 25]]]);

  const core = fakeCore({
    growth_campaigns_list: () => [{ id: 'c1', name: 'Spring', status: 'active' }],
    growth_campaign_insights: () => ({ totals: {}, campaigns: [{ name: 'Spring', status: 'active', dailyRuns: 0, drafted: 0, metricChange: { artifacts: 0, followers: 15, reach: -4 } }] }),
    growth_metric_snapshots_list: () => [],
    social_posts_counts: () => ({}),
  });
  const root = document.createElement('div');
  await analytics.mount(root, fakeContext(core));
  await settle();
  assert.deepEqual(all(root, '#an-insights tbody td:last-child'), ['artifacts +0, followers +15, reach -4']);
});

test('the journal heads its debit and credit columns, fixed so entries line up', async () => {
  const core = fakeCore({
    acc_coa_list: () => [{ id: 'bank', code: '1000', name: 'Bank', type: 'asset', active: true }, { id: 'sales', code: '4000', name: 'Sales', type: 'income', active: true }],
    acc_transactions_list: () => [],
    acc_je_list: () => [
      { id: 'e1', date: '2026-03-01', memo: 'Sale', sourceType: 'manual', lines: [{ accountId: 'bank', debit: '100.00', credit: '0.00' }, { accountId: 'sales', debit: '0.00', credit: '100.00' }] },
      { id: 'e2', date: '2026-03-02', memo: 'Big sale', sourceType: 'manual', lines: [{ accountId: 'bank', debit: '12345.67', credit: '0.00' }, { accountId: 'sales', debit: '0.00', credit: '12345.67' }] },
    ],
  });
  const root = document.createElement('div');
  await accounting.mount(root, fakeContext(core, { params: { tab: 'journal' } }));
  await settle(10);
  const tables = [...root.querySelectorAll('#acc-journal table.lines')];
  assert.equal(tables.length, 2);
  for (const table of tables) {
    assert.deepEqual([...table.querySelectorAll('thead th')].map((th) => th.textContent), ['Account', 'Debit', 'Credit']);
    assert.deepEqual([...table.querySelectorAll('col')].map((c) => c.className), ['account', 'amount', 'amount']);
  }
  assert.deepEqual([...tables[1].querySelectorAll('tbody tr')].map((r) => [...r.children].map((c) => c.textContent)),
    [['1000 Bank', '$12,345.67', ''], ['4000 Sales', '', '$12,345.67']]);
  assert.equal(text(root, '#acc-journal .entry strong'), 'Sale');
});

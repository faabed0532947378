// Charts on the embedded uPlot. `series` are { label, values } over shared
// x values (numbers; dates as seconds since the epoch with `time: true`).
import { el } from '../dom.js';

let loading = null;
function uplot() {
  if (!loading) {
    document.head.append(el('link', { rel: 'stylesheet', href: 'vendor/uplot/uPlot.min.css' }));
    loading = import('../vendor/uplot/uPlot.esm.js').then((m) => m.default);
  }
  return loading;
}

const COLOURS = ['#6aa8ff', '#4cc38a', '#e0b44c', '#ff6b6b', '#b48cff', '#5fd4d4'];
const DAY = 24 * 60 * 60;

// The smallest round number (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8 times a power
// of ten) at or above `v`, for a value axis that ends on a tick.
export function niceCeil(v) {
  if (!(v > 0)) return 0;
  const power = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8, 10]) {
    if (m * power >= v * (1 - 1e-12)) return Number((m * power).toPrecision(12));
  }
  return 10 * power;
}

// A value axis that always holds zero, so a bar's length is its value; a
// little room above (and below) the largest bar.
export function valueRange(min, max) {
  const lo = Math.min(0, Number.isFinite(min) ? min : 0);
  const hi = Math.max(0, Number.isFinite(max) ? max : 0);
  if (lo === 0 && hi === 0) return [0, 1];
  return [lo < 0 ? -niceCeil(-lo * 1.05) : 0, hi > 0 ? niceCeil(hi * 1.05) : 0];
}

// The x range a chart needs, or null to let the plot fit its data: bars get
// half a slot on each side so the outer ones are whole, and a single x value
// (one snapshot) gets a day (or one unit) on each side instead of the
// plot's default of years.
export function xRange(x, { time = false, bars = false } = {}) {
  const xs = x.filter(Number.isFinite);
  if (!xs.length) return null;
  const lo = Math.min(...xs);
  const hi = Math.max(...xs);
  if (bars) return [lo - 0.5, hi + 0.5];
  if (lo === hi) return time ? [lo - DAY, hi + DAY] : [lo - 1, hi + 1];
  return null;
}

// The plot's options. `bars` draws columns from zero with a key of the
// series' colours; lines show the values under the cursor in the legend
// and join a metric's points across snapshots that lack it. `xLabels`
// names the whole x values 1, 2, ... (one tick each); `ySize` widens the
// value axis for long labels. `paths` is the plot's bar path builder.
export function chartOptions({ x, series, time = false, bars = false, width = 640, height = 240, title, format = (v) => String(v), xLabels, ySize, paths }) {
  const range = xRange(x, { time, bars });
  const shown = (v) => (v === null || v === undefined ? null : format(v));
  const xSeries = xLabels ? { label: '', value: (u, v) => (v === null || v === undefined ? null : xLabels[v - 1] ?? null) } : { label: time ? 'Time' : 'Value' };
  return {
    title, width, height,
    scales: {
      x: { time, ...(range ? { range: () => range } : {}) },
      ...(bars ? { y: { range: (u, min, max) => valueRange(min, max) } } : {}),
    },
    legend: { live: !bars },
    axes: [{ stroke: '#8b95a3', grid: { stroke: '#2a313b' }, ...(xLabels ? { incrs: [1], values: (u, ticks) => ticks.map((t) => xLabels[t - 1] ?? '') } : {}) },
      { stroke: '#8b95a3', grid: { stroke: '#2a313b' }, values: (u, ticks) => ticks.map(format), ...(ySize ? { size: ySize } : {}) }],
    series: [xSeries, ...series.map((s, i) => ({
      label: s.label, stroke: COLOURS[i % COLOURS.length], fill: bars ? COLOURS[i % COLOURS.length] + '88' : undefined,
      width: 2, value: (u, v) => shown(v),
      ...(bars ? { paths } : { spanGaps: true, points: { show: s.values.filter((v) => v !== null && v !== undefined).length <= 60, size: 6 } }),
    }))],
  };
}

// Resolves to { element, destroy() }.
export async function lineChart(spec) {
  const element = el('div', { class: 'chart', role: 'img', 'aria-label': spec.title || 'Chart' });
  const UPlot = await uplot();
  const paths = spec.bars && UPlot.paths && UPlot.paths.bars ? UPlot.paths.bars({ size: [0.6, 60] }) : undefined;
  const options = chartOptions({ ...spec, paths });
  // The drawn ranges stay on the element ("min max"), for the window tests.
  options.hooks = { setScale: [(u, key) => { element.dataset[`${key}Range`] = `${u.scales[key].min} ${u.scales[key].max}`; }] };
  const plot = new UPlot(options, [spec.x, ...spec.series.map((s) => s.values)], element);
  return { element, destroy: () => plot.destroy() };
}

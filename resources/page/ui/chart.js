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

// Resolves to { element, destroy() }; `bars` draws columns instead of lines.
// `xLabels` names the whole x values 1, 2, ... (one tick each); `ySize` widens
// the value axis for long labels.
export async function lineChart({ x, series, time = false, bars = false, width = 640, height = 240, title, format = (v) => String(v), xLabels, ySize }) {
  const element = el('div', { class: 'chart', role: 'img', 'aria-label': title || 'Chart' });
  const UPlot = await uplot();
  const paths = bars && UPlot.paths && UPlot.paths.bars ? UPlot.paths.bars({ size: [0.6, 60] }) : undefined;
  const plot = new UPlot({
    title, width, height,
    scales: { x: { time } },
    axes: [{ stroke: '#8b95a3', grid: { stroke: '#2a313b' }, ...(xLabels ? { incrs: [1], values: (u, ticks) => ticks.map((t) => xLabels[t - 1] ?? '') } : {}) },
      { stroke: '#8b95a3', grid: { stroke: '#2a313b' }, values: (u, ticks) => ticks.map(format), ...(ySize ? { size: ySize } : {}) }],
    series: [xLabels ? { label: '', value: (u, v) => (v === null || v === undefined ? '' : xLabels[v - 1] ?? '') } : {}, ...series.map((s, i) => ({ label: s.label, stroke: COLOURS[i % COLOURS.length], fill: bars ? COLOURS[i % COLOURS.length] + '88' : undefined, paths, width: 2, value: (u, v) => (v === null || v === undefined ? '' : format(v)) }))],
  }, [x, ...series.map((s) => s.values)], element);
  return { element, destroy: () => plot.destroy() };
}

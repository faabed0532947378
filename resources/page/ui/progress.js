// A progress bar fed by one event. `pick(payload)` turns a payload into
// { done, total } (or { percent }), with an optional `text`; null ignores it.
import { el } from '../dom.js';

export function progressBar({ listen, event, pick, label = 'Progress' }) {
  const bar = el('progress', { max: '100', 'aria-label': label });
  bar.removeAttribute('value'); // indeterminate until the first event
  const text = el('span', { class: 'hint', 'aria-live': 'polite' });
  const element = el('div', { class: 'progress', hidden: true }, bar, text);
  function update(payload) {
    const p = pick(payload);
    if (!p) return;
    element.hidden = false;
    let percent = p.percent;
    if (percent === undefined && p.total > 0) percent = (100 * p.done) / p.total;
    if (typeof percent === 'number' && Number.isFinite(percent)) {
      bar.value = Math.max(0, Math.min(100, percent));
      text.textContent = p.text || `${Math.round(bar.value)}%`;
    } else {
      bar.removeAttribute('value');
      text.textContent = p.text || '';
    }
  }
  function reset() { element.hidden = true; bar.removeAttribute('value'); text.textContent = ''; }
  const off = listen(event, ({ payload }) => update(payload));
  return {
    element,
    update,
    reset,
    // The bar of a step that failed says nothing more: the step's own
    // sentence tells why, and no stale line stays as if it still ran.
    async during(work) {
      reset();
      try { return await work(); } catch (e) { reset(); throw e; }
    },
    stop() { if (typeof off === 'function') off(); },
  };
}

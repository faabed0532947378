// Tabs within a view: one button per tab, one panel shown at a time. A tab's
// panel is built the first time it opens; a tab with `refresh(panel)`, or
// whose build returned a function, is refreshed by it each time it opens
// again (another tab may have changed what it shows); `onChange(key)` lets
// the view keep the tab in the address.
import { el } from '../dom.js';

let counter = 0;

export function tabs({ items, selected, onChange = () => {}, id }) {
  const prefix = id || `tabs-${++counter}`;
  const list = el('div', { class: 'tabs', role: 'tablist', id: prefix });
  const panels = el('div', { class: 'tab-panels' });
  const element = el('div', { class: 'tabbed' }, list, panels);
  const built = new Map();
  const again = new Map(); // key -> the refresh its build returned
  const buttons = new Map();

  function select(key, { quiet = false } = {}) {
    const item = items.find((t) => t.key === key) || items[0];
    for (const [k, b] of buttons) {
      b.setAttribute('aria-selected', String(k === item.key));
      b.tabIndex = k === item.key ? 0 : -1;
    }
    if (!built.has(item.key)) {
      const panel = el('div', { class: 'tab-panel', role: 'tabpanel', id: `${prefix}-${item.key}`, 'aria-labelledby': `${prefix}-tab-${item.key}` });
      panels.append(panel);
      built.set(item.key, panel);
      const made = item.build(panel);
      if (typeof made === 'function') again.set(item.key, made);
    } else if (!quiet) {
      const refresh = item.refresh || again.get(item.key);
      if (refresh) refresh(built.get(item.key));
    }
    for (const [k, p] of built) p.hidden = k !== item.key;
    if (!quiet) onChange(item.key);
    return item.key;
  }

  for (const item of items) {
    const b = el('button', { type: 'button', role: 'tab', class: 'tab', id: `${prefix}-tab-${item.key}`, 'aria-controls': `${prefix}-${item.key}`, 'data-tab': item.key }, item.label);
    b.addEventListener('click', () => select(item.key));
    b.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      const i = items.findIndex((t) => t.key === item.key);
      const next = items[(i + (e.key === 'ArrowRight' ? 1 : items.length - 1)) % items.length];
      select(next.key);
      buttons.get(next.key).focus();
    });
    buttons.set(item.key, b);
    list.append(b);
  }
  select(selected, { quiet: true });
  return { element, select };
}

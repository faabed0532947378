// Diagnostics: the command console and today's event log.
import { el } from '../dom.js';

export function mount(root, ctx) {
  root.replaceChildren(
    el('div', { class: 'diag-grid' },
      el('section', { class: 'panel console', 'aria-labelledby': 'console-title' },
        el('h3', { id: 'console-title' }, 'Commands'), ctx.panels.console),
      el('section', { class: 'panel events', 'aria-labelledby': 'events-title' },
        el('h3', { id: 'events-title' }, 'Events'), ctx.panels.events)));
}

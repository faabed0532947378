// Home: the assistant's chat and every section with its places.
import { el } from '../dom.js';
import { SECTIONS, findSection, viewsOf } from './registry.js';

export function mount(root, ctx) {
  const wanted = ctx.params.section || '';
  const unknown = wanted && !findSection(wanted) ? `There is no section named "${wanted}".` : '';
  const sections = el('div', { class: 'sections', id: 'home-sections' },
    SECTIONS.map((s) => {
      const box = el('details', { class: 'home-section', 'data-section': s.id, open: s.id === wanted },
        el('summary', {}, s.title),
        el('ul', { class: 'links' }, viewsOf(s.id).map((v) =>
          el('li', {}, el('a', { href: ctx.address(v.id), 'data-view-link': v.id }, v.title)))));
      return box;
    }));
  root.replaceChildren(
    el('p', { class: 'hint bad', role: 'status', id: 'home-notice', hidden: !unknown }, unknown),
    el('div', { class: 'home-grid' },
      el('section', { class: 'panel chat', 'aria-labelledby': 'chat-title' },
        el('h3', { id: 'chat-title' }, 'Chat'), ctx.panels.chat),
      sections));
  if (wanted && !unknown) {
    const open = root.querySelector(`[data-section="${wanted}"] summary`);
    if (open) open.focus();
  }
}

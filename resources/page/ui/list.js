// A list with paging and an empty state (a text, or a function giving it
// when shown). `load({ offset, limit })` asks the
// core and resolves to an array (the whole answer, paged here) or to
// { items, total } (one page, paged by the core). Nothing is kept after a
// reload but the answer on screen.
import { el } from '../dom.js';
import { showFailure } from './places.js';

export function pagedList({ load, render, empty = 'Nothing here yet.', pageSize = 50, id, label }) {
  const items = el('ul', { class: 'list', id, 'aria-label': label });
  const status = el('p', { class: 'hint', 'aria-live': 'polite' });
  const prev = el('button', { type: 'button', class: 'small' }, 'Previous');
  const next = el('button', { type: 'button', class: 'small' }, 'Next');
  const where = el('span', { class: 'hint' });
  const pager = el('div', { class: 'row pager', hidden: true }, prev, where, next);
  const element = el('div', { class: 'paged-list' }, items, status, pager);
  let offset = 0;
  let whole = null; // the last whole-list answer, shown page by page
  let shown = { rows: [], total: 0 }; // the page on screen
  let serial = 0;

  function show(rows, total) {
    shown = { rows, total };
    items.replaceChildren(...rows.map((row, i) => {
      const node = render(row, offset + i);
      return node instanceof Node && node.tagName === 'LI' ? node : el('li', {}, node);
    }));
    status.classList.remove('bad');
    status.textContent = total === 0 ? (typeof empty === 'function' ? empty() : empty) : '';
    const known = typeof total === 'number';
    pager.hidden = known ? total <= pageSize : offset === 0 && rows.length < pageSize;
    prev.disabled = offset === 0;
    next.disabled = known ? offset + rows.length >= total : rows.length < pageSize;
    where.textContent = rows.length
      ? `${offset + 1}–${offset + rows.length}${known ? ` of ${total}` : ''}`
      : '';
  }

  async function fetchPage() {
    const mine = ++serial;
    status.textContent = 'Loading…';
    try {
      const answer = await load({ offset, limit: pageSize });
      if (mine !== serial) return;
      if (Array.isArray(answer)) {
        whole = answer;
        showWhole();
      } else {
        whole = null;
        const rows = (answer && answer.items) || [];
        const total = answer && typeof answer.total === 'number' ? answer.total : (offset === 0 && rows.length === 0 ? 0 : undefined);
        // The last page emptied (its rows deleted): show the one that is last now.
        if (!rows.length && offset > 0 && total > 0) {
          offset = Math.min(offset - pageSize, Math.floor((total - 1) / pageSize) * pageSize);
          return fetchPage();
        }
        show(rows, total);
      }
    } catch (e) {
      if (mine !== serial) return;
      items.replaceChildren();
      pager.hidden = true;
      status.classList.add('bad');
      showFailure(status, e);
    }
  }

  function showWhole() {
    if (offset >= whole.length) offset = Math.max(0, whole.length - pageSize - ((whole.length - pageSize) % pageSize));
    show(whole.slice(offset, offset + pageSize), whole.length);
  }

  function move(delta) {
    offset = Math.max(0, offset + delta);
    if (whole) showWhole();
    else fetchPage();
  }
  prev.addEventListener('click', () => move(-pageSize));
  next.addEventListener('click', () => move(pageSize));

  // A record the core has just answered with (one it made) shows at once,
  // before the reload that follows it brings the core's whole answer.
  // `at(rows)` says where it goes among the rows (the whole answer when the
  // list has one, else the first page on screen), or -1 when not there.
  function added(row, at) {
    // An answer asked for before the record was made is older than it.
    serial++;
    if (!whole && offset !== 0) return;
    const rows = whole || shown.rows;
    const i = at(rows);
    if (i < 0) return;
    const next = [...rows.slice(0, i), row, ...rows.slice(i)];
    if (whole) {
      whole = next;
      showWhole();
    } else {
      show(next.slice(0, pageSize), typeof shown.total === 'number' ? shown.total + 1 : undefined);
    }
  }

  return {
    element,
    reload({ keepPage = true } = {}) { if (!keepPage) offset = 0; return fetchPage(); },
    added,
  };
}

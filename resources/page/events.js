// The live event log: every event the core emits, newest first.
import { listen } from './core.js';
import { el, pretty, clock } from './dom.js';

const LIMIT = 500;
const PREVIEW = 160;

export function mountEvents(root, model) {
  const filter = el('input', { type: 'search', placeholder: 'Filter by event name', 'aria-label': 'Filter events', spellcheck: 'false' });
  const pause = el('button', { type: 'button', class: 'small', 'aria-pressed': 'false' }, 'Pause');
  const clear = el('button', { type: 'button', class: 'small' }, 'Clear');
  const summary = el('div', { class: 'hint' });
  const log = el('ol', { id: 'event-log', class: 'event-log' });
  root.replaceChildren(el('div', { class: 'row' }, filter, pause, clear), summary, log);

  let total = 0;
  let paused = false;
  let held = 0;

  function matches(item) {
    const needle = filter.value.trim().toLowerCase();
    return !needle || item.dataset.event.toLowerCase().includes(needle);
  }

  function renderSummary() {
    summary.textContent = `${total} received${paused ? ` · paused, ${held} not shown` : ''}`;
  }

  function add({ event, payload }) {
    total += 1;
    model.setEventCount(total);
    if (paused) {
      held += 1;
      renderSummary();
      return;
    }
    const text = pretty(payload);
    const preview = text.length > PREVIEW ? `${text.slice(0, PREVIEW).replace(/\s+/g, ' ')}…` : text.replace(/\s+/g, ' ');
    const body = el('pre', { class: 'payload', hidden: true }, text);
    const item = el('li', {},
      el('span', { class: 'time' }, clock()), ' ',
      el('code', { class: 'name' }, event), ' ',
      el('span', { class: 'preview' }, preview), body);
    item.dataset.event = event;
    item.addEventListener('click', () => { body.hidden = !body.hidden; });
    item.hidden = !matches(item);
    log.prepend(item);
    while (log.children.length > LIMIT) log.lastElementChild.remove();
    renderSummary();
  }

  filter.addEventListener('input', () => {
    for (const item of log.children) item.hidden = !matches(item);
  });
  pause.addEventListener('click', () => {
    paused = !paused;
    held = 0;
    pause.textContent = paused ? 'Resume' : 'Pause';
    pause.setAttribute('aria-pressed', String(paused));
    renderSummary();
  });
  clear.addEventListener('click', () => {
    log.replaceChildren();
    renderSummary();
  });

  listen('*', add);
  renderSummary();
}

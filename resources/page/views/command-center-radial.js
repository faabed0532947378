// Home: the assistant's last exchange, what waits today (tasks, reviews, the
// heartbeat), the chat, and every section with its places.
import { el } from '../dom.js';
import { SECTIONS, findSection, viewsOf } from './registry.js';
import { activeBusinessId } from '../ui/active-business.js';

const today = () => new Date().toISOString().slice(0, 10);

function open(task) { return task && task.status !== 'done'; }
function dueToday(task) {
  const due = String((task && (task.dueDate || task.due || task.dueAt)) || '');
  return due.slice(0, 10) === today();
}

// What each card asks and how its answer reads; a failure shows the
// core's sentence on the card.
export const CARDS = [
  {
    key: 'tasks', title: "Today's tasks", view: 'todo',
    async load(invoke) {
      // The active business's tasks, as To-Do lists them.
      const businessId = await activeBusinessId(invoke);
      const [business, personal] = await Promise.all([invoke('tasks_list', { businessId }), invoke('personal_tasks_list', {})]);
      const all = [...(business || []), ...(personal || [])].filter(open);
      const due = all.filter(dueToday).length;
      return all.length ? `${all.length} open${due ? `, ${due} due today` : ''}` : 'Nothing open';
    },
  },
  {
    key: 'reviews', title: 'Pending reviews', view: 'review-queue',
    async load(invoke) {
      const items = await invoke('growth_review_items_list', { filterJson: JSON.stringify({ status: 'pending' }) });
      const n = (items || []).length;
      return n ? `${n} waiting for you` : 'None waiting';
    },
  },
  {
    key: 'heartbeat', title: 'Heartbeat', view: 'calendar',
    async load(invoke) {
      const h = await invoke('heartbeat_status', {});
      if (!h) return 'Unknown';
      const checks = `${h.checksCount} check${h.checksCount === 1 ? '' : 's'}`;
      return h.running ? `Running every ${h.interval} min · ${checks}` : `Stopped · ${checks}`;
    },
  },
];

// Picks a project of the chat by name (a place with no tools of its own
// sends the person here with ?project=NAME).
function chooseProject(chat, name) {
  const select = chat.querySelector('#chat-project');
  if (!select) return false;
  const option = [...select.options].find((o) => o.textContent === name);
  if (!option) return false;
  if (select.value !== option.value) {
    select.value = option.value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }
  return true;
}

export function mount(root, ctx) {
  const wanted = ctx.params.section || '';
  const unknown = wanted && !findSection(wanted) ? `There is no section named "${wanted}".` : '';

  const heard = el('p', { id: 'home-heard', class: 'exchange-you' });
  const reply = el('p', { id: 'home-reply', class: 'exchange-reply' });
  // What became of the changes the answer asked for, decided in the chat.
  const outcome = el('p', { id: 'home-outcome', class: 'hint', hidden: true });
  const speaking = el('span', { id: 'home-speaking', class: 'chip', hidden: true }, 'Speaking…');
  const exchange = el('section', { class: 'panel home-assistant', 'aria-labelledby': 'home-assistant-title', 'aria-live': 'polite' },
    el('h3', { id: 'home-assistant-title' }, 'Assistant ', speaking),
    heard, reply, outcome);
  function showExchange(you, answer) {
    heard.textContent = you ? `You: ${you}` : '';
    reply.textContent = answer || '';
    outcome.replaceChildren();
    outcome.hidden = true;
    exchange.classList.toggle('empty', !you && !answer);
  }
  const onOutcome = (e) => {
    const text = e.detail && typeof e.detail.text === 'string' ? e.detail.text : '';
    if (!text) return;
    outcome.append(el('span', { class: 'home-outcome-line' }, text), el('br'));
    outcome.hidden = false;
    // An approved change may have added or removed a task.
    loadCards();
  };
  window.addEventListener('qv-chat-outcome', onOutcome);
  showExchange('', 'Nothing said yet. Press Listen in the top bar, or type in the chat below.');
  ctx.listen('voice-transcript', ({ payload }) => { if (typeof payload === 'string') showExchange(payload, '…'); });
  ctx.listen('voice-chat-message', ({ payload }) => {
    if (payload && typeof payload === 'object') showExchange(payload.userMessage || '', payload.aiResponse || '');
  });
  // A typed exchange in the chat is the assistant's last exchange too.
  if (ctx.after) {
    ctx.after('send_agent_message_stream', ({ args, value }) => {
      if (value && typeof value === 'object') showExchange(String((args && args.message) || ''), String(value.response || ''));
    }, { replay: true });
  }
  ctx.listen('speaking-started', () => { speaking.hidden = false; });
  ctx.listen('speaking-ended', () => { speaking.hidden = true; });

  const loaders = [];
  const cards = el('div', { class: 'home-cards', id: 'home-cards' }, CARDS.map((c) => {
    const value = el('p', { class: 'card-value', id: `home-${c.key}`, 'aria-live': 'polite' }, '…');
    const card = el('a', { class: 'card home-card', href: ctx.address(c.view), 'data-card': c.key, 'data-view-link': c.view },
      el('h3', {}, c.title), value);
    loaders.push(() => c.load(ctx.invoke).then((t) => {
      value.textContent = t;
      value.classList.remove('bad');
    }, (e) => {
      value.textContent = ctx.errorText(e);
      value.classList.add('bad');
    }));
    return card;
  }));
  const loadCards = () => { for (const load of loaders) load(); };
  loadCards();

  const sections = el('div', { class: 'sections', id: 'home-sections' },
    SECTIONS.map((s) => el('details', { class: 'home-section', 'data-section': s.id, open: s.id === wanted },
      el('summary', {}, s.title, el('span', { class: 'hint' }, ` · ${viewsOf(s.id).length} places`)),
      el('ul', { class: 'links' }, viewsOf(s.id).map((v) =>
        el('li', {}, el('a', { href: ctx.address(v.id), 'data-view-link': v.id }, v.title)))))));

  root.replaceChildren(
    el('p', { class: 'hint bad', role: 'status', id: 'home-notice', hidden: !unknown }, unknown),
    el('div', { class: 'home-top' }, exchange, cards),
    el('div', { class: 'home-grid' },
      el('section', { class: 'panel chat', 'aria-labelledby': 'chat-title' },
        el('h3', { id: 'chat-title' }, 'Chat'), ctx.panels.chat),
      sections));

  let timer = null;
  if (ctx.params.project && ctx.panels.chat) {
    // The chat may still be loading its projects.
    const name = ctx.params.project;
    let tries = 0;
    timer = setInterval(() => {
      if (chooseProject(ctx.panels.chat, name) || ++tries > 100) clearInterval(timer);
    }, 50);
  }
  if (wanted && !unknown) {
    const summary = root.querySelector(`[data-section="${wanted}"] summary`);
    if (summary) summary.focus();
  }
  return () => {
    if (timer) clearInterval(timer);
    window.removeEventListener('qv-chat-outcome', onOutcome);
  };
}

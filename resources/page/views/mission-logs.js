// Audit Log: what changed the backend's store, newest first, read with a
// limit; cleared only after confirmation.
import { el } from '../dom.js';
import { actionButton } from '../ui/action.js';
import { pagedList } from '../ui/list.js';
import { outcomeLine, box, confirmed, DECLINED } from '../ui/outcome.js';
import { when } from '../ui/units.js';

export const LIMITS = [50, 200, 1000, 10000];

// The log keeps the backend's name of each change ("crm-contact-create");
// a person reads the place it belongs to and what was done there, to what
// (the place's own kind of item when the name says none), and for a change
// that failed what was tried ("CRM: add contact"). A place may word a verb
// its own way. Longest prefixes first where one begins another.
const PLACES = [
  ['continuous-ops-', 'Schedules → Continuous operations'], ['crm-brevo-', 'CRM'], ['crm-', 'CRM'],
  ['acc-', 'Accounting'], ['pf-', 'Home Budget'], ['plaid-', 'Bank link'],
  ['home-grocery-', 'Grocery List', 'item', { delete: ['removed', 'remove'], update: ['changed or ticked off', 'change or tick off'] }],
  ['home-health-', 'My Health', 'entry'], ['home-household-', 'Household', 'entry'],
  ['personal-task-', 'To-Do List', 'personal to-do'], ['task-', 'To-Do List', 'business task'], ['schedule-', 'Schedules', 'job'],
  ['agents-', 'AI Bot Team'], ['agent-', 'AI Bot Team', 'agent'], ['growth-', 'Marketing Strategy'],
  ['marketing-', 'Campaigns'], ['social-', 'Posting Queue'], ['community-', 'Community Manager'],
  ['monetization-', 'Primary Products'], ['product-lifecycle-', 'Primary Products'],
  ['news-', 'News Center', 'item'], ['support-desk-', 'Bug Reports'], ['reference-files-', 'Project Files', 'file'],
  ['settings-', 'Settings'], ['oauth-', 'Settings'], ['mcp-', 'Skills → MCP servers'], ['skill-rag-', 'Skills'],
  ['memory-health', 'Settings'], ['team-store-', 'Team', 'connection'], ['bridge-', 'Bridge'],
  ['heygen-', 'AI Influencers'], ['runway-', 'Cinematic Studio'], ['video-research', 'Video Studio'],
  ['cb-', 'Trading'], ['coinbase-trade-', 'Trading'], ['weekly-bot-receipts-', 'AI Bot Team'],
  ['chat-', 'Chat'], ['web-fetch-', 'Web'], ['read-log-file', 'Diagnostics'],
];
// Names that read best as a whole: what was done, and what was tried.
const WHOLE = {
  'create-project': ['Chat: project added', 'Chat: add project'],
  'create-topic': ['Chat: topic added', 'Chat: add topic'],
  'delete-topic': ['Chat: topic deleted', 'Chat: delete topic'],
  'send-message': ['Chat: message sent', 'Chat: send message'],
  'send-agent-message': ['Chat: message sent to the assistant', 'Chat: send message to the assistant'],
  'ensure-default-topics': ['News Center: topics set up', 'News Center: set up topics'],
  // Both kinds of to-do move (and complete) this way.
  'task-workflow': ['To-Do List: to-do moved or completed', 'To-Do List: move or complete to-do'],
  'task-transfer-business': ['To-Do List: business task moved to another business', 'To-Do List: move business task to another business'],
  // The tick itself: a job it started that failed says so in Schedules.
  'schedule-tick': ['Schedules: checked for due jobs', 'Schedules: check for due jobs'],
  // What the page's tools do through the assistant's table ("Run now" of a job, among others).
  'tool-call-proxy': ['Assistant: tool run', 'Assistant: run tool'],
};
// Each verb as done and as tried.
const VERBS = {
  create: ['added', 'add'], add: ['added', 'add'], upsert: ['saved', 'save'], save: ['saved', 'save'],
  write: ['saved', 'save'], record: ['recorded', 'record'], update: ['changed', 'change'],
  rename: ['renamed', 'rename'], set: ['set', 'set'], toggle: ['switched on or off', 'switch on or off'],
  delete: ['deleted', 'delete'], remove: ['removed', 'remove'], clear: ['cleared', 'clear'],
  prune: ['pruned', 'prune'], apply: ['applied', 'apply'], dismiss: ['dismissed', 'dismiss'],
  approve: ['approved', 'approve'], decline: ['declined', 'decline'], cancel: ['cancelled', 'cancel'],
  send: ['sent', 'send'], sync: ['synced', 'sync'], tick: ['checked', 'check'], run: ['run', 'run'],
  cycle: ['run', 'run'], reload: ['reloaded', 'reload'], init: ['prepared', 'prepare'], switch: ['switched', 'switch'],
};
const SHORT = { tx: 'transaction', coa: 'account', kv: 'value', ai: 'AI', crm: 'CRM', x: 'X' };

export function operationWords(operation, succeeded = true) {
  const name = String(operation || '');
  const form = succeeded ? 0 : 1;
  if (WHOLE[name]) return WHOLE[name][form];
  const found = PLACES.find(([prefix]) => name.startsWith(prefix));
  const [, place = '', item = '', own = {}] = found || [];
  let words = (found ? name.slice(found[0].length) : name).split('-').filter(Boolean).map((w) => SHORT[w] || w);
  // "run-now" and "send-now": the change was made at once.
  if (words.length > 1 && words[words.length - 1] === 'now') words = words.slice(0, -1);
  const verb = words.findIndex((w) => VERBS[w]);
  let what;
  if (verb >= 0) {
    const object = [...words.slice(0, verb), ...words.slice(verb + 1)].join(' ') || item;
    const said = (own[words[verb]] || VERBS[words[verb]])[form];
    if (!object) what = said;
    else what = succeeded ? `${object} ${said}` : `${said} ${object}`;
  } else {
    what = words.join(' ');
  }
  if (!place) return what ? what[0].toUpperCase() + what.slice(1) : name;
  return what ? `${place}: ${what}` : place;
}

export function mount(root, ctx) {
  const note = outcomeLine({ id: 'audit-outcome' });
  const limit = el('select', { id: 'audit-limit', 'aria-label': 'How many entries to read' },
    LIMITS.map((n) => el('option', { value: String(n), selected: n === 200 }, `last ${n}`)));
  const list = pagedList({
    id: 'audit-list', label: 'Audit log', empty: 'The audit log is empty.', pageSize: 100,
    load: () => ctx.invoke('audit_read', { limit: Number(limit.value) || 200 }),
    render: (e) => el('li', { class: `sys-row audit-${e.success ? 'ok' : 'failed'}`, 'data-operation': e.operation },
      el('span', { class: 'hint audit-time' }, when(e.timestamp)),
      el('span', { class: 'name' }, operationWords(e.operation, e.success)),
      el('span', { class: `chip ${e.success ? 'good' : 'bad'}` }, e.success ? 'done' : 'failed'),
      e.error ? el('span', { class: 'hint bad' }, e.error) : null),
  });
  limit.addEventListener('change', () => { note.clear(); list.reload({ keepPage: false }); });
  const clear = actionButton({
    label: 'Clear the log', id: 'audit-clear', small: true,
    run: () => confirmed({ title: 'Clear the audit log?', message: 'Every entry will be removed; this cannot be undone.', confirmLabel: 'Clear' },
      () => ctx.invoke('audit_clear', {})),
    onDone: (v) => { if (v !== DECLINED) { note.ok('The audit log was cleared.'); return list.reload({ keepPage: false }); } return undefined; },
  });
  root.replaceChildren(box('Changes to your data, newest first',
    el('div', { class: 'row' }, limit,
      actionButton({ label: 'Reload', id: 'audit-reload', small: true, run: () => { note.clear(); return list.reload(); } }).element, clear.element),
    note.element, list.element));
  list.reload();
}

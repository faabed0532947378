'use strict';
// What a change an agent asks for will do, in the words a person knows the
// items by: a task by its title and due date, a contact by its name, a file
// by its path and size, a transaction by its amount and accounts. Answers
// {summary, details}: one sentence, and a line per value the change sets.
// Ids the store does not know are said to be unknown, never guessed at.

const SHOWN_CHARS = 200;

function cut(text) {
  const s = String(text);
  return s.length <= SHOWN_CHARS ? s : `${s.slice(0, SHOWN_CHARS)}… (${s.length} characters)`;
}

const q = (s) => `“${cut(s)}”`;

function size(bytes) {
  if (bytes < 1024) return bytes === 1 ? '1 byte' : `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function recordOf(db, sql, id) {
  if (typeof id !== 'string') return null;
  const row = db.prepare(sql).get(id);
  if (!row) return null;
  try {
    return row.record === undefined ? row : JSON.parse(row.record);
  } catch {
    return null;
  }
}

// "priority high": a task's priority as it reads in a sentence.
function priorityOf(r) {
  return typeof r.priority === 'string' && r.priority.trim() ? `priority ${cut(r.priority.trim())}` : '';
}

// Each kind of item: where it is kept and how a person names it.
const KINDS = {
  task: {
    noun: 'task',
    find: (db, id) => recordOf(db, "SELECT record FROM tasks WHERE id = ? AND kind = 'business'", id),
    name: (r) => {
      const marks = [r.dueDate ? `due ${r.dueDate}` : '', priorityOf(r)].filter(Boolean);
      return `${q(r.title || '')}${marks.length ? ` (${marks.join(', ')})` : ''}`;
    },
  },
  todo: {
    noun: 'to-do',
    find: (db, id) => recordOf(db, "SELECT record FROM tasks WHERE id = ? AND kind = 'personal'", id),
    name: (r) => `${q(r.title || '')}${r.dueDate ? ` (due ${r.dueDate})` : ''}`,
  },
  grocery: {
    noun: 'grocery item',
    find: (db, id) => recordOf(db, 'SELECT record FROM home_grocery WHERE id = ?', id),
    name: (r) => `${q(r.name || '')}${r.quantity !== undefined && r.quantity !== null ? ` (${r.quantity}${r.unit ? ` ${r.unit}` : ''})` : ''}`,
  },
  household: {
    noun: 'household supply',
    find: (db, id) => recordOf(db, 'SELECT record FROM home_household WHERE id = ?', id),
    name: (r) => q(r.name || ''),
  },
  contact: {
    noun: 'contact',
    find: (db, id) => recordOf(db, 'SELECT record FROM crm_contacts WHERE id = ?', id),
    name: (r) => `${q(r.name || r.email || '')}${r.email && r.name ? ` (${r.email})` : ''}`,
  },
  deal: {
    noun: 'deal',
    find: (db, id) => recordOf(db, 'SELECT record FROM crm_deals WHERE id = ?', id),
    name: (r) => `${q(r.title || '')}${r.value !== undefined ? ` (worth ${r.value}${r.stage ? `, ${r.stage}` : ''})` : ''}`,
  },
  job: {
    noun: 'scheduled job',
    find: (db, id) => recordOf(db, 'SELECT name, schedule_text FROM scheduled_jobs WHERE id = ?', id),
    name: (r) => `${q(r.name)} (${r.schedule_text})`,
  },
};

// "the task “Buy milk” (due 2025-06-01)", or what is known of an unknown id.
function item(env, kind, id) {
  const k = KINDS[kind];
  let found = null;
  try {
    found = k.find(env.db, id);
  } catch {
    found = null;
  }
  return found ? `the ${k.noun} ${k.name(found)}` : `a ${k.noun} that is not found (id ${cut(id)})`;
}

function account(env, id) {
  if (typeof id !== 'string' || id === '') return null;
  let row = null;
  try {
    row = env.db.prepare('SELECT code, name FROM acc_accounts WHERE id = ?').get(id);
  } catch {
    row = null;
  }
  return row ? `${q(row.name)} (${row.code})` : `an account that is not found (id ${cut(id)})`;
}

const LABELS = {
  title: 'title',
  name: 'name',
  description: 'description',
  dueDate: 'due date',
  priority: 'priority',
  status: 'status',
  note: 'note',
  notes: 'notes',
  quantity: 'quantity',
  unit: 'unit',
  checked: 'ticked off',
  essential: 'essential',
  minQuantity: 'least quantity',
  email: 'e-mail',
  company: 'company',
  phone: 'phone',
  tags: 'tags',
  type: 'kind',
  followUpDate: 'follow-up date',
  value: 'value',
  stage: 'stage',
  schedule: 'schedule',
  prompt: 'prompt',
  enabled: 'on',
  date: 'date',
  amount: 'amount',
  customerName: 'customer',
  customerEmail: 'customer e-mail',
  issueDate: 'issue date',
};

function valueText(v) {
  if (typeof v === 'string') return q(v);
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
  if (Array.isArray(v) && v.every((x) => typeof x === 'string')) return v.length ? v.map(q).join(', ') : 'none';
  return cut(JSON.stringify(v));
}

// A line per value the change sets, ids and the business left out.
function detailsOf(params, leave = []) {
  const out = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null || ['id', 'businessId', ...leave].includes(k)) continue;
    out.push(`${LABELS[k] || k}: ${valueText(v)}`);
  }
  return out;
}

function inBusiness(env) {
  return env.businessId && env.businessId !== env.activeBusinessId ? ` in the business ${q(env.businessId)}` : '';
}

// A file tool's entry as a person sees it: "the file notes/a.txt (1.2 KB)".
function entry(env, p) {
  const d = env.entry(p);
  if (!d) return `${cut(p)}, which cannot be looked at`;
  if (!d.exists) return `${cut(d.path)}, which does not exist yet`;
  if (d.kind === 'file') return `the file ${cut(d.path)} (${size(d.size)})`;
  if (d.kind === 'folder') return `the folder ${cut(d.path)} with ${d.entries} ${d.entries === 1 ? 'entry' : 'entries'} in it`;
  if (d.kind === 'link') return `the link ${cut(d.path)} (the link itself, not what it points to)`;
  return `${cut(d.path)}`;
}

function invoiceTotal(lines) {
  if (!Array.isArray(lines)) return null;
  let cents = 0;
  for (const l of lines) {
    const n = Number(l && l.quantity !== undefined ? l.quantity : 1) * Number(l && l.unitPrice);
    if (!Number.isFinite(n)) return null;
    cents += Math.round(n * 100);
  }
  return (cents / 100).toFixed(2);
}

// Per tool: the sentence; `p` the parameters, `env` {db, businessId, activeBusinessId, entry}.
const SUMMARIES = {
  schedule_create: (p) => `Schedule ${q(p.name)} (${cut(p.schedule)}) to run a prompt for the agent`,
  schedule_toggle: (p, env) => `Turn ${p.enabled ? 'on' : 'off'} ${item(env, 'job', p.id)}`,
  schedule_delete: (p, env) => `Delete ${item(env, 'job', p.id)}`,
  schedule_update: (p, env) => `Change ${item(env, 'job', p.id)}`,
  schedule_run: (p, env) => `Run ${item(env, 'job', p.id)} now`,
  task_create: (p, env) => `Create the task ${q(p.title)}${p.dueDate ? `, due ${p.dueDate}` : ''}${priorityOf(p) ? `, ${priorityOf(p)}` : ''}${inBusiness(env)}`,
  task_update: (p, env) => `Change ${item(env, 'task', p.id)}`,
  task_set_status: (p, env) => `Move ${item(env, 'task', p.id)} to ${cut(String(p.status).replace('_', ' '))}`,
  task_delete: (p, env) => `Delete ${item(env, 'task', p.id)}`,
  todo_create: (p) => `Add the to-do ${q(p.title)}${p.dueDate ? `, due ${p.dueDate}` : ''}`,
  todo_update: (p, env) => `Change ${item(env, 'todo', p.id)}`,
  todo_delete: (p, env) => `Delete ${item(env, 'todo', p.id)}`,
  grocery_add: (p) => `Add ${q(p.name)}${p.quantity !== undefined ? ` (${p.quantity}${p.unit ? ` ${cut(p.unit)}` : ''})` : ''} to the grocery list`,
  grocery_update: (p, env) => (p.checked === true && Object.keys(p).length === 2 ? `Tick off ${item(env, 'grocery', p.id)}` : `Change ${item(env, 'grocery', p.id)}`),
  grocery_delete: (p, env) => `Remove ${item(env, 'grocery', p.id)} from the grocery list`,
  household_save: (p, env) => (p.id ? `Change ${item(env, 'household', p.id)}` : `Add the household supply ${q(p.name)}`),
  household_delete: (p, env) => `Remove ${item(env, 'household', p.id)}`,
  crm_contact_create: (p, env) => `Add the contact ${q(p.name || p.email || '')}${p.email && p.name ? ` (${cut(p.email)})` : ''}${inBusiness(env)}`,
  crm_contact_update: (p, env) => `Change ${item(env, 'contact', p.id)}`,
  crm_activity_create: (p, env) => `Record ${p.type ? `a ${cut(p.type)}` : 'an activity'} with ${item(env, 'contact', p.contactId)}`,
  crm_deal_create: (p, env) =>
    `Add the deal ${q(p.title)}${p.value !== undefined ? ` worth ${p.value}` : ''}${p.contactId ? ` with ${item(env, 'contact', p.contactId)}` : ''}${inBusiness(env)}`,
  crm_deal_update: (p, env) => `Change ${item(env, 'deal', p.id)}`,
  transaction_post: (p, env) => {
    const parts = [`Post a transaction of ${cut(p.amount)} on ${cut(p.date)}, ${q(p.description)}`];
    const category = account(env, p.categoryAccountId);
    const money = account(env, p.accountId);
    if (category) parts.push(`booked to ${category}`);
    if (money) parts.push(`${String(p.amount).trim().startsWith('-') ? 'paid from' : 'paid into'} ${money}`);
    return `${parts.join(', ')}${inBusiness(env)}`;
  },
  invoice_create: (p, env) => {
    const n = Array.isArray(p.lines) ? p.lines.length : 0;
    const total = invoiceTotal(p.lines);
    return `Create a draft invoice for ${q(p.customerName)} with ${n} ${n === 1 ? 'line' : 'lines'}${total ? ` totalling ${total}` : ''}${inBusiness(env)}`;
  },
  file_write: (p, env) => {
    const d = env.entry(p.path);
    const bytes = Buffer.byteLength(String(p.content));
    const now = d && d.exists && d.kind === 'file' ? `, replacing the file there now (${size(d.size)})` : d && !d.exists ? ' as a new file' : '';
    return `Write ${size(bytes)} of text to ${cut(p.path)}${now}`;
  },
  file_move: (p, env) => `Move ${entry(env, p.from)} to ${cut(p.to)}`,
  file_delete: (p, env) => `Delete ${entry(env, p.path)}`,
};

const LEFT_OUT = { file_write: ['path', 'content'], file_move: ['from', 'to'], file_delete: ['path'] };

// {summary, details} of the tool `name` with `params`; a tool without words
// of its own (an MCP server's) is named with what it is given.
function describeChange(name, params, env, fallback) {
  const summarise = SUMMARIES[name];
  let summary;
  try {
    summary = summarise ? summarise(params, env) : fallback;
  } catch {
    summary = fallback;
  }
  const details = detailsOf(params, LEFT_OUT[name] || []);
  if (name === 'file_write') {
    const text = String(params.content);
    details.push(`text: ${q(text.length > SHOWN_CHARS ? text.slice(0, SHOWN_CHARS) : text)}${text.length > SHOWN_CHARS ? ' and more' : ''}`);
  }
  return { summary, details };
}

// The summary's verb as done: "Create the task …" -> "Created the task …".
const PAST = [
  ['Tick off', 'Ticked off'], ['Create', 'Created'], ['Change', 'Changed'], ['Move', 'Moved'], ['Delete', 'Deleted'],
  ['Add', 'Added'], ['Remove', 'Removed'], ['Turn', 'Turned'], ['Record', 'Recorded'], ['Post', 'Posted'],
  ['Schedule', 'Scheduled'], ['Write', 'Wrote'],
];

function sentence(s) {
  const t = String(s).trim();
  return /[.!?…]$/.test(t) ? t : `${t}.`;
}

// What became of a change that waited, as one line for the conversation:
// `outcome` is {result}, {error}, {declined: true} or {notRun: why, because}. A tool
// without words of its own (an MCP server's) is "the action".
function outcomeWords(name, summary, outcome) {
  const own = Boolean(SUMMARIES[name]) && typeof summary === 'string' && summary !== '';
  if (outcome.declined) return own ? `Declined: ${sentence(summary)} Nothing was changed.` : 'Declined: nothing was changed.';
  // Ended by the person's own next message: said as that, plainly.
  if (outcome.because === 'moved-on') {
    return own ? `Cancelled because you sent a new message: ${sentence(summary)}` : 'Cancelled because you sent a new message: the action was not run.';
  }
  if (outcome.notRun) return `Not run: ${sentence(own ? summary : 'the action')} ${sentence(outcome.notRun.replace(/^./, (c) => c.toUpperCase()))}`;
  if (outcome.error !== undefined) {
    const what = own ? summary.replace(/^./, (c) => c.toLowerCase()) : 'run the action';
    return `Failed to ${what}: ${sentence(outcome.error)}`;
  }
  const r = outcome.result;
  if (name === 'file_write' && r && typeof r.path === 'string' && Number.isFinite(r.bytes)) return `Wrote ${cut(r.path)} (${size(r.bytes)}).`;
  if (!own) return 'Done: the action was run.';
  const verb = PAST.find(([now]) => summary.startsWith(`${now} `));
  return sentence(verb ? `${verb[1]}${summary.slice(verb[0].length)}` : `Done: ${summary}`);
}

module.exports = { describeChange, outcomeWords, size };

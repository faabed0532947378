'use strict';
// The tools a model with little context is offered. The whole table goes
// when it fits the tools' share of the room; otherwise the tools the
// conversation makes likely go first: the read tools of every area the
// message, the last messages or the retrieved skills speak of (always, even
// past the share), then the changes of the areas the message names, then
// the other tools in table order while they fit.
const { estimateTokens } = require('./history');

// The words that make an area of the tool table likely.
const AREA_WORDS = {
  schedule: /\bschedul|\bremind|\brecurr|\bevery (?:day|week|month|morning|evening|hour)|\bdaily\b|\bweekly\b|\bjobs?\b/i,
  tasks: /\btasks?\b|\bdeadlines?\b|\bdue\b|\bworkflow/i,
  todos: /\bto-?dos?\b|\bpersonal tasks?\b/i,
  household: /\bgrocer|\bshopping\b|\bhousehold\b|\bsupplies\b|\bpantry\b/i,
  calendar: /\bcalendar\b|\bappointments?\b|\bmeetings?\b|\bevents?\b/i,
  crm: /\bcontacts?\b|\bcustomers?\b|\bclients?\b|\bleads?\b|\bdeals?\b|\bpipeline\b|\bcrm\b|\bfollow-?ups?\b/i,
  bookkeeping: /\binvoices?\b|\btransactions?\b|\baccounts?\b|\bbookkeep|\bexpenses?\b|\bincome\b|\bpayments?\b|\bpaid\b|\bspent\b|\bledger\b|\bbooks\b/i,
  news: /\bnews\b|\bheadlines?\b|\barticles?\b/i,
  business: /\bbusiness(?:es)?\b|\bcompany\b/i,
  files: /\bfiles?\b|\bfolders?\b|\bdocuments?\b|\bdirector(?:y|ies)\b|\.[a-z]{2,4}\b/i,
};

// An MCP server's area is likely when its name is said.
function spoken(area, text) {
  if (!text) return false;
  const words = AREA_WORDS[area];
  if (words) return words.test(text);
  const m = /^mcp__(.+)$/.exec(area);
  return Boolean(m) && text.toLowerCase().includes(m[1].replace(/_/g, ' ').toLowerCase());
}

const cost = (t) => estimateTokens([t.name, t.description, t.parameters]);

// tools: [{name, group, change, ...}]; room: tokens the tools may take;
// message, recent ([{role, content}] newest last) and skills (text) say what
// the conversation is about. Answers {tools, cut}.
function toolsForRoom(tools, room, { message = '', recent = [], skills = '' } = {}) {
  const costs = new Map(tools.map((t) => [t, cost(t)]));
  const total = tools.reduce((n, t) => n + costs.get(t), 0);
  if (total <= room) return { tools, cut: false };
  const earlier = recent.filter((m) => m.role === 'user').slice(-4).map((m) => m.content).join('\n');
  const usedBefore = new Set();
  for (const m of recent) {
    if (m.role !== 'tool_call') continue;
    for (const t of tools) if (m.content.includes(`"name":"${t.name}"`)) usedBefore.add(t.group);
  }
  const areas = new Set(tools.map((t) => t.group));
  const inMessage = new Set([...areas].filter((a) => spoken(a, message)));
  const about = new Set([...areas].filter((a) => inMessage.has(a) || usedBefore.has(a) || spoken(a, earlier) || spoken(a, skills)));
  const named = (t) => message.includes(t.name) || skills.includes(t.name);

  const chosen = new Set();
  let used = 0;
  const take = (t, always) => {
    if (chosen.has(t)) return;
    if (!always && used + costs.get(t) > room) return;
    chosen.add(t);
    used += costs.get(t);
  };
  for (const t of tools) if ((about.has(t.group) && !t.change) || named(t)) take(t, true);
  for (const t of tools) if (inMessage.has(t.group)) take(t, false);
  for (const t of tools) if (about.has(t.group)) take(t, false);
  for (const t of tools) if (!t.change) take(t, false);
  for (const t of tools) take(t, false);
  return { tools: tools.filter((t) => chosen.has(t)), cut: true };
}

module.exports = { toolsForRoom };

// A change an agent asks for, in words: its summary, a line per value it
// sets, a warning if any, the agent's reason, and the exact request folded
// away. And what became of it once decided, in the same words.
import { el } from '../dom.js';

// "Create the task …" as a sentence: it ends with a stop.
export function sentence(s) {
  const t = String(s).trim();
  return /[.!?…]$/.test(t) ? t : `${t}.`;
}

// The parts of one waiting change; `prefix` names their classes.
export function changeParts(ask, { prefix, fallback = 'The agent asks to make a change' }) {
  const params = ask.params && typeof ask.params === 'object' ? ask.params : {};
  const details = Array.isArray(ask.details) ? ask.details.filter((d) => typeof d === 'string') : [];
  return [
    el('div', { class: `who ${prefix}-summary` }, ask.summary || fallback),
    details.length ? el('ul', { class: `${prefix}-details` }, ...details.map((d) => el('li', {}, d))) : null,
    ask.warning ? el('div', { class: `hint bad ${prefix}-warning`, role: 'note' }, ask.warning) : null,
    el('div', { class: `hint ${prefix}-reason` }, ask.reason || ''),
    el('details', {}, el('summary', {}, 'Exact request'),
      el('pre', { class: `${prefix}-params` }, JSON.stringify(params, null, 2))),
  ];
}

// The summary's verb as done, as the conversation says it: "Create the
// task …" -> "Created the task …".
const PAST = [
  ['Tick off', 'Ticked off'], ['Create', 'Created'], ['Change', 'Changed'], ['Move', 'Moved'], ['Delete', 'Deleted'],
  ['Add', 'Added'], ['Remove', 'Removed'], ['Turn', 'Turned'], ['Record', 'Recorded'], ['Post', 'Posted'],
  ['Schedule', 'Scheduled'], ['Write', 'Wrote'],
];

// The line for a decided change: approved (it ran) or declined. Never the
// record the tool answered.
export function decidedWords(ask, { declined = false } = {}) {
  const summary = typeof ask.summary === 'string' ? ask.summary.trim() : '';
  if (declined) return summary ? `Declined: ${sentence(summary)} Nothing was changed.` : 'Declined: nothing was changed.';
  const verb = PAST.find(([now]) => summary.startsWith(`${now} `));
  return verb ? sentence(`${verb[1]}${summary.slice(verb[0].length)}`) : 'Done: the action was run.';
}

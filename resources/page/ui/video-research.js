// Pieces the video views share: the research command (an action and its
// payload as JSON text) and a test of a video service's stored key, whose
// refusal is an answer to show, not a failure.
import { el } from '../dom.js';
import { actionButton } from './action.js';

export function videoResearch(invoke, action, payload = {}) {
  return invoke('video_research', { operation: action, payloadJson: JSON.stringify(payload) });
}

const SERVICES = { heygen: 'HeyGen', runway: 'Runway' };

export function keyVerdict(r) {
  const name = SERVICES[r.service] || r.service;
  if (r.ok) {
    const extra = r.remainingQuota != null ? ` (${r.remainingQuota} quota left)` : r.creditBalance != null ? ` (${r.creditBalance} credits)` : '';
    return `The ${name} key works${extra}.`;
  }
  return `${name} refused the key (HTTP ${r.status}): ${r.message}`;
}

export function keyTest({ invoke, command, id, label }) {
  const verdict = el('p', { id: `${id}-verdict`, class: 'hint', role: 'status', 'aria-live': 'polite' });
  const button = actionButton({
    id, label,
    run: () => invoke(command, {}),
    onDone: (r) => { verdict.className = `hint ${r.ok ? 'good' : 'bad'}`; verdict.textContent = keyVerdict(r); },
  });
  return el('div', { class: 'key-test' }, button.element, verdict);
}

// How To's: the support desk. Ask a question about the program and read the
// answer (or hear it), mark it helpful or not, look back through the
// history, and see the desk's counts.
import { el, put } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';

// The desk answers {success, data} or {success: false, error}.
export function deskData(answer) {
  if (answer && typeof answer === 'object' && 'success' in answer) {
    if (answer.success) return answer.data;
    throw answer.error || 'The support desk did not answer';
  }
  return answer;
}

export async function desk(invoke, name, args = {}) {
  return deskData(await invoke(name, args));
}

let voiceSerial = 0;
// Reads an answer aloud; the support voice lease keeps the assistant quiet
// meanwhile.
export async function speak(ctx, text, onState = () => {}) {
  const speech = await ctx.invoke('support_desk_speech', { text });
  const sessionId = `support-${Date.now().toString(36)}-${++voiceSerial}`;
  const audio = new Audio(`data:${speech.mimeType || 'audio/mpeg'};base64,${speech.audioBase64}`);
  const end = () => { onState(false); ctx.invoke('support_desk_voice_active', { sessionId, active: false }).catch(() => {}); };
  await ctx.invoke('support_desk_voice_active', { sessionId, active: true });
  onState(true);
  audio.addEventListener('ended', end, { once: true });
  audio.addEventListener('error', end, { once: true });
  try { await audio.play(); } catch (e) { end(); throw String(e && e.message ? e.message : e); }
  return audio;
}

// One answer with its feedback controls.
export function answerCard(ctx, a, { onFeedback } = {}) {
  const note = el('input', { type: 'text', 'aria-label': 'Comment on this answer (optional)', class: 'feedback-comment', placeholder: 'Comment (optional)' });
  const state = el('span', { class: 'hint', 'aria-live': 'polite' });
  const give = (helpful) => actionButton({
    label: helpful ? 'Helpful' : 'Not helpful', small: true,
    run: () => desk(ctx.invoke, 'support_desk_feedback', { feedbackJson: JSON.stringify({ id: a.id, helpful, comment: note.value }) }),
    onDone: (f) => { state.textContent = f && f.helpful ? 'Thanks: marked helpful.' : 'Thanks: marked not helpful.'; if (onFeedback) return onFeedback(f); return undefined; },
  }).element;
  const listen = actionButton({ label: 'Read aloud', small: true, run: () => speak(ctx, a.answer, (on) => { state.textContent = on ? 'Speaking…' : ''; }) }).element;
  const given = a.feedback ? el('span', { class: 'chip' }, a.feedback.helpful ? 'helpful' : 'not helpful') : null;
  return el('div', { class: 'answer-card', 'data-answer': a.id },
    el('p', { class: 'question' }, a.question),
    a.answer ? el('div', { class: 'answer-text' }, String(a.answer).split(/\n{2,}/).map((p) => el('p', {}, p)))
      : el('p', { class: 'hint bad' }, a.error || 'No answer.'),
    a.answer ? el('div', { class: 'row actions' }, given, listen, give(true), give(false), note, state) : null);
}

function askPanel(panel, ctx) {
  const answer = el('div', { id: 'help-answer', 'aria-live': 'polite' });
  const form = recordForm({
    id: 'help-ask', submitLabel: 'Ask', busyText: 'Asking…', doneText: '',
    fields: [{ key: 'question', label: 'Your question', kind: 'textarea', rows: 3, required: true, placeholder: 'How do I …?' }],
    onSubmit: async (v) => {
      answer.replaceChildren(el('p', { class: 'hint' }, 'Thinking…'));
      try {
        return await desk(ctx.invoke, 'support_desk_ask', { questionJson: JSON.stringify({ question: v.question, section: ctx.params.section || '' }) });
      } catch (e) {
        // The refusal is said beside the button; nothing is being thought about any more.
        answer.replaceChildren();
        throw e;
      }
    },
    onDone: (a) => { answer.replaceChildren(answerCard(ctx, a)); },
  });
  panel.append(form.element, answer);
}

function historyPanel(panel, ctx) {
  const list = pagedList({
    id: 'help-history', label: 'Earlier questions', empty: 'No questions asked yet.', pageSize: 20,
    load: () => desk(ctx.invoke, 'support_desk_history'),
    render: (a) => el('li', {}, el('p', { class: 'hint' }, a.askedAt ? a.askedAt.slice(0, 16).replace('T', ' ') : ''), answerCard(ctx, a, { onFeedback: () => list.reload() })),
  });
  panel.append(list.element);
  list.reload();
}

function insightsPanel(panel, ctx) {
  const box = el('div', { id: 'help-insights', 'aria-live': 'polite' }, 'Loading…');
  panel.append(box);
  desk(ctx.invoke, 'support_desk_insights').then((i) => {
    put(box, 
      el('dl', { class: 'facts' },
        ['questions', 'answered', 'helpful', 'unhelpful'].flatMap((k) => [el('dt', {}, k[0].toUpperCase() + k.slice(1)), el('dd', {}, String(i[k] ?? 0))]),
        el('dt', {}, 'Last question'), el('dd', {}, i.lastQuestionAt || '—')),
      (i.perVersion || []).length ? el('table', { class: 'table' },
        el('thead', {}, el('tr', {}, ['Version', 'Questions', 'Answered', 'Helpful', 'Not helpful'].map((h) => el('th', { scope: 'col' }, h)))),
        el('tbody', {}, i.perVersion.map((v) => el('tr', {}, [v.version, v.questions, v.answered, v.helpful, v.unhelpful].map((c) => el('td', {}, String(c))))))) : null);
  }, (e) => { box.className = 'hint bad'; box.textContent = ctx.errorText(e); });
}

export function mount(root, ctx) {
  const t = tabs({
    id: 'help-tabs', selected: ctx.params.tab,
    items: [
      { key: 'ask', label: 'Ask', build: (p) => askPanel(p, ctx) },
      { key: 'history', label: 'History', build: (p) => historyPanel(p, ctx) },
      { key: 'insights', label: 'Insights', build: (p) => insightsPanel(p, ctx) },
    ],
  });
  root.replaceChildren(t.element);
}

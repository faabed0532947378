// Bug reports: describe a problem with the program, read the support desk's
// answer, then tell it whether that solved the problem (support_desk_feedback).
// Earlier reports stay listed with the feedback they got.
import { el } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { placeLink } from '../ui/places.js';
import { desk, answerCard } from './intelligence-hub.js';

export const SECTION = 'bug-report';
export const NOT_SENT = 'Its text stays in the form, to send again once the assistant can answer. The support desk answers through the language-model provider set under ';

export function mount(root, ctx) {
  const answer = el('div', { id: 'bug-answer', 'aria-live': 'polite' });
  const earlier = pagedList({
    id: 'bug-reports', label: 'Earlier reports', empty: 'No reports yet.', pageSize: 20,
    load: async () => ((await desk(ctx.invoke, 'support_desk_history')) || []).filter((a) => a.section === SECTION),
    render: (a) => el('li', {}, answerCard(ctx, a, { onFeedback: () => earlier.reload() })),
  });
  const form = recordForm({
    id: 'bug-new', submitLabel: 'Send report', busyText: 'Sending…', doneText: 'Sent.',
    fields: [
      { key: 'what', label: 'What went wrong', kind: 'textarea', rows: 4, required: true },
      { key: 'steps', label: 'What you did before it happened', kind: 'textarea', rows: 3 },
    ],
    onSubmit: async (v) => {
      const question = v.steps ? `${v.what}\n\nSteps: ${v.steps}` : v.what;
      try {
        return await desk(ctx.invoke, 'support_desk_ask', { questionJson: JSON.stringify({ question, section: SECTION }) });
      } catch (e) {
        // The form keeps the report; the desk answers through the assistant's provider.
        answer.replaceChildren(el('p', { class: 'hint', id: 'bug-not-sent' }, NOT_SENT,
          placeLink('core-settings', { tab: 'providers' }, 'Settings → Providers and keys'), '.'));
        // The desk may have kept the report with its failure: the list says.
        await earlier.reload().catch(() => {});
        throw e;
      }
    },
    onDone: (a) => {
      form.set({});
      answer.replaceChildren(el('p', { class: 'hint' }, 'Did this solve the problem? Your feedback is kept with the report.'),
        answerCard(ctx, a, { onFeedback: () => earlier.reload() }));
      return earlier.reload();
    },
  });
  root.replaceChildren(
    el('p', { class: 'hint' }, 'Reports go to the support desk, which answers from the program\'s own guide.'),
    form.element, answer, el('h3', {}, 'Earlier reports'), earlier.element);
  return earlier.reload();
}

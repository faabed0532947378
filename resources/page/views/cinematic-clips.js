// Cinematic studio: scene-by-scene plans that emulate a reference video in a
// chosen format, an approved script adapted to cinematic formats, and a test
// of the clip service's stored key.
import { el } from '../dom.js';
import { actionButton } from '../ui/action.js';
import { videoResearch, keyTest } from '../ui/video-research.js';
import { splitList } from '../ui/campaigns.js';

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const reference = el('select', { id: 'cc-reference', 'aria-label': 'Reference video' });
  const format = el('input', { id: 'cc-format', type: 'text', value: 'cinematic clip', autocomplete: 'off' });
  const plan = el('div', { id: 'cc-plan', 'aria-live': 'polite' });
  const script = el('select', { id: 'cc-script', 'aria-label': 'Approved script' });
  const formats = el('input', { id: 'cc-formats', type: 'text', value: 'cinematic trailer', autocomplete: 'off' });
  const adapted = el('p', { id: 'cc-adapted', class: 'hint', role: 'status', 'aria-live': 'polite' });
  const said = el('p', { class: 'hint bad', role: 'alert' });

  function showPlan(r) {
    plan.replaceChildren(r && r.plan
      ? el('div', { class: 'plan' }, el('span', { class: 'badge' }, r.plan.format || r.plan.kind), el('p', { class: 'body' }, r.plan.text))
      : el('p', { class: 'hint' }, 'No plan yet for this reference.'));
  }

  let references = [];
  async function load() {
    said.textContent = '';
    try {
      references = await videoResearch(invoke, 'list', {});
      const keep = reference.value;
      reference.replaceChildren(...(references.length ? references.map((r) => el('option', { value: r.id }, r.title || r.url)) : [el('option', { value: '' }, 'Add reference videos in the Video Studio first')]));
      if (references.some((r) => r.id === keep)) reference.value = keep;
      showPlan(references.find((r) => r.id === reference.value));
      emulate.block(references.length ? null : 'Add a reference video in the Video Studio first.');
      // Approved scripts: the drafts that name one.
      const drafts = (await videoResearch(invoke, 'list-drafts', {})).filter((d) => d.approvedScriptId);
      script.replaceChildren(...(drafts.length ? drafts.map((d) => el('option', { value: d.approvedScriptId }, d.title || 'Draft')) : [el('option', { value: '' }, 'No approved scripts yet')]));
      adapt.block(drafts.length ? null : 'Approve a draft\'s script under Drafts in the Video Studio first.');
    } catch (e) {
      said.textContent = ctx.errorText(e);
    }
  }
  reference.addEventListener('change', () => showPlan(references.find((r) => r.id === reference.value)));

  const emulate = actionButton({
    id: 'cc-emulate', label: 'Plan the scenes', busyLabel: 'Planning…',
    run: () => videoResearch(invoke, 'emulate', { id: reference.value, format: format.value.trim() }),
    onDone: async () => { await load(); },
  });
  const adapt = actionButton({
    id: 'cc-adapt', label: 'Adapt the script', busyLabel: 'Adapting…',
    run: () => videoResearch(invoke, 'run-adaptation-drafts', { scriptId: script.value, formats: splitList(formats.value) }),
    onDone: (a) => { adapted.textContent = `${a.drafts.length} new draft${a.drafts.length === 1 ? '' : 's'}${a.skipped.length ? `; already adapted: ${a.skipped.join(', ')}` : ''}. They are under Drafts in the Video Studio.`; },
  });

  root.replaceChildren(el('div', { class: 'marketing' },
    el('section', { class: 'card', 'aria-labelledby': 'cc-k-title' }, el('h3', { id: 'cc-k-title' }, 'Key'),
      keyTest({ invoke, command: 'runway_test', id: 'cc-key-test', label: 'Test the Runway key' })),
    el('section', { class: 'card', 'aria-labelledby': 'cc-p-title' }, el('h3', { id: 'cc-p-title' }, 'Scene plan'),
      el('div', { class: 'row wrap' }, el('label', { for: 'cc-reference' }, 'Reference video', reference), el('label', { for: 'cc-format' }, 'Format', format), emulate.element),
      plan),
    el('section', { class: 'card', 'aria-labelledby': 'cc-a-title' }, el('h3', { id: 'cc-a-title' }, 'Adapt an approved script'),
      el('div', { class: 'row wrap' }, el('label', { for: 'cc-script' }, 'Script', script), el('label', { for: 'cc-formats' }, 'Formats (comma-separated)', formats), adapt.element),
      adapted),
    said));
  await load();
}

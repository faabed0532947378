// Video studio: reference videos (added by link, studied or emulated by the
// model), research sessions that plan each reference and draft its script,
// and the drafts with their script versions (save, review, approve, adapt
// to other formats, revise the plan, archive).
import { el, put } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { videoResearch } from '../ui/video-research.js';
import { outsideLink } from '../ui/links.js';
import { when, splitList } from '../ui/campaigns.js';

function referencesTab(panel, ctx, onSession) {
  const call = (action, payload) => videoResearch(ctx.invoke, action, payload);
  const picked = new Set();
  const sessionTitle = el('input', { id: 'rs-session-title', type: 'text', autocomplete: 'off' });
  const list = pagedList({
    id: 'rs-references', label: 'Reference videos', empty: 'No reference videos yet. Add one by its link.', pageSize: 20,
    load: () => call('list', {}),
    render: (r) => {
      const tick = el('input', { type: 'checkbox', id: `rs-pick-${r.id}`, checked: picked.has(r.id) });
      tick.addEventListener('change', () => { if (tick.checked) picked.add(r.id); else picked.delete(r.id); });
      const plan = el('div', { class: 'plan' }, r.plan ? [el('span', { class: 'badge' }, r.plan.kind), r.plan.format ? el('span', { class: 'badge' }, r.plan.format) : null, el('p', { class: 'body' }, r.plan.text)] : null);
      const format = el('input', { type: 'text', 'aria-label': 'Format to emulate as', placeholder: 'format, e.g. 30-second reel', class: 'when' });
      const research = actionButton({ label: 'Study', small: true, busyLabel: 'Studying…', run: () => call('research', { id: r.id }), onDone: () => list.reload() });
      const emulate = actionButton({ label: 'Emulate', small: true, busyLabel: 'Planning…', run: () => call('emulate', { id: r.id, format: format.value.trim() }), onDone: () => list.reload() });
      const dismiss = actionButton({ label: 'Dismiss', small: true,
        run: async () => ((await confirmAction({ title: 'Dismiss this reference?', message: r.title || r.url, confirmLabel: 'Dismiss' })) ? call('dismiss', { id: r.id }) : null),
        onDone: (done) => { if (done) { picked.delete(r.id); list.reload(); } } });
      return el('li', { class: 'record', 'data-id': r.id },
        el('div', { class: 'record-main' }, el('label', { class: 'check', for: tick.id }, tick, el('strong', {}, r.title || r.url)),
          outsideLink(r.url)),
        r.notes ? el('p', { class: 'hint' }, r.notes) : null,
        plan,
        el('div', { class: 'row wrap' }, research.element, format, emulate.element, dismiss.element));
    },
  });
  const add = recordForm({
    id: 'rs-add', submitLabel: 'Add reference',
    fields: [{ key: 'url', label: 'Link', kind: 'url', required: true }, { key: 'title', label: 'Title' }, { key: 'notes', label: 'Notes', kind: 'textarea', rows: 2 }],
    onSubmit: (v) => call('add', v),
    onDone: () => { add.set({}); list.reload(); },
  });
  const started = el('p', { id: 'rs-started', class: 'hint', role: 'status', 'aria-live': 'polite' });
  const start = actionButton({
    id: 'rs-start', label: 'Start a session with the ticked references',
    run: () => {
      started.textContent = '';
      if (!picked.size) throw 'Tick at least one reference video above first.';
      return call('start-session', { referenceIds: [...picked], title: sessionTitle.value.trim() });
    },
    onDone: (s) => {
      const count = picked.size;
      started.textContent = `The session${s && s.title ? ` "${s.title}"` : ''} with ${count} reference${count === 1 ? '' : 's'} is under Sessions, ready to run.`;
      picked.clear(); sessionTitle.value = ''; list.reload(); onSession();
    },
  });
  panel.append(
    el('section', { class: 'card', 'aria-labelledby': 'rs-add-heading' }, el('h3', { id: 'rs-add-heading' }, 'Add a reference video'), add.element),
    list.element,
    el('div', { class: 'row wrap' }, el('label', { for: 'rs-session-title' }, 'Session title', sessionTitle), start.element), started);
  return list.reload();
}

const PREPARATION_STATES = { pending: 'waiting', planned: 'planned', done: 'drafted' };

// A session's step for one reference, named as the person added it.
export function preparationText(p) {
  const name = p.referenceName || 'A reference that is no longer stored';
  return `${name}: ${PREPARATION_STATES[p.state] || p.state}`;
}

function sessionsTab(panel, ctx) {
  const call = (action, payload) => videoResearch(ctx.invoke, action, payload);
  const list = pagedList({
    id: 'rs-sessions', label: 'Research sessions', empty: 'No sessions yet: tick references and start one.', pageSize: 20,
    load: () => call('scan-status', {}),
    render: (s) => {
      const go = s.status === 'failed'
        ? actionButton({ label: 'Retry', small: true, busyLabel: 'Working…', run: () => call('retry-preparation', { id: s.id }), onDone: () => list.reload() })
        : actionButton({ label: 'Run', small: true, busyLabel: 'Working…', run: () => call('run-session', { id: s.id }), onDone: () => list.reload() });
      if (s.status === 'done') go.block('This session has run to its end.');
      return el('li', { class: 'record', 'data-id': s.id },
        el('div', { class: 'record-main' }, el('strong', {}, s.title || 'Session'), el('span', { class: `badge ${s.status}` }, s.status)),
        el('ol', {}, (s.preparations || []).map((p) => el('li', {}, preparationText(p)))),
        s.error ? el('p', { class: 'hint bad' }, `Stopped at the ${s.failedStep ? s.failedStep.step : ''} step: ${s.error}`) : null,
        go.element);
    },
  });
  panel.append(list.element);
  return { reload: () => list.reload(), ready: list.reload() };
}

// One draft opened: its plan and its scripts, newest first.
function draftDetail(box, ctx, id, onChange) {
  const call = (action, payload) => videoResearch(ctx.invoke, action, payload);
  async function show() {
    let r;
    try { r = await call('open-draft', { id }); } catch (e) {
      box.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
      return;
    }
    const d = r.draft;
    const adapted = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: 'rs-adapted' });
    const feedback = el('textarea', { rows: 2, 'aria-label': 'Feedback on the plan', id: 'rs-feedback' });
    const revise = actionButton({ label: 'Revise the plan', small: true, busyLabel: 'Revising…', run: () => call('revise-plan', { id, feedback: feedback.value }), onDone: show });
    const script = recordForm({
      id: 'rs-script', submitLabel: 'Save as a new script version',
      fields: [{ key: 'text', label: 'Script', kind: 'textarea', rows: 6, required: true }],
      values: { text: r.scripts[0] ? r.scripts[0].text : '' },
      onSubmit: (v) => call('save-script', { draftId: id, text: v.text }),
      onDone: show,
    });
    const scripts = r.scripts.map((s) => {
      const formats = el('input', { type: 'text', 'aria-label': 'Formats to adapt to', placeholder: 'formats, comma-separated', class: 'when' });
      const review = actionButton({ label: 'Review', small: true, busyLabel: 'Reviewing…', run: () => call('review-script', { id: s.id }), onDone: show });
      const approve = actionButton({ label: 'Approve', small: true, run: () => call('approve-script', { id: s.id }), onDone: () => { show(); onChange(); } });
      const adapt = actionButton({ label: 'Adapt', small: true, busyLabel: 'Adapting…', run: () => call('run-adaptation-drafts', { scriptId: s.id, formats: splitList(formats.value) }),
        onDone: (a) => {
          onChange();
          adapted.textContent = `${a.drafts.length} new draft${a.drafts.length === 1 ? '' : 's'}${a.skipped.length ? `; already adapted: ${a.skipped.join(', ')}` : ''}.`;
        } });
      return el('li', { class: 'record', 'data-id': s.id },
        el('div', { class: 'record-main' }, el('span', { class: 'badge' }, `v${s.version}`), el('span', { class: `badge ${s.status}` }, s.status), el('span', { class: 'time' }, when(s.updatedAt))),
        el('p', { class: 'body' }, s.text),
        s.review ? el('details', {}, el('summary', {}, 'Review notes'), el('p', { class: 'body' }, s.review.notes)) : null,
        el('div', { class: 'row wrap' }, review.element, approve.element, s.status === 'approved' ? [formats, adapt.element] : null));
    });
    put(box, ...[
      el('h3', {}, d.title || 'Draft'),
      d.format || d.spokesperson ? el('p', { class: 'hint' }, [d.format && `Format: ${d.format}`, d.spokesperson && `Presented by ${d.spokesperson.avatarName} with ${d.spokesperson.voiceName}`].filter(Boolean).join(' · ')) : null,
      d.plan ? el('details', { open: true }, el('summary', {}, 'Plan'), el('p', { class: 'body' }, d.plan.text)) : null,
      el('div', { class: 'row wrap' }, el('label', { for: 'rs-feedback' }, 'Feedback', feedback), revise.element),
      script.element,
      adapted,
      el('ol', { class: 'list', id: 'rs-scripts', 'aria-label': 'Script versions' }, scripts)].filter(Boolean));
  }
  return show();
}

function draftsTab(panel, ctx) {
  const call = (action, payload) => videoResearch(ctx.invoke, action, payload);
  const archived = el('input', { type: 'checkbox', id: 'rs-archived' });
  const detail = el('div', { id: 'rs-draft', class: 'card', hidden: true });
  const list = pagedList({
    id: 'rs-drafts', label: 'Drafts', empty: 'No drafts yet: a session drafts one per reference.', pageSize: 20,
    load: () => call('list-drafts', { archived: archived.checked }),
    render: (d) => {
      const open = el('button', { type: 'button', class: 'small', onclick: () => { detail.hidden = false; draftDetail(detail, ctx, d.id, () => list.reload()); } }, 'Open');
      const shelve = actionButton({ label: d.archived ? 'Restore' : 'Archive', small: true,
        run: () => call(d.archived ? 'restore-draft' : 'archive-draft', { id: d.id }), onDone: () => list.reload() });
      return el('li', { class: 'record', 'data-id': d.id },
        el('div', { class: 'record-main' }, el('strong', {}, d.title || 'Draft'), el('span', { class: `badge ${d.status}` }, d.status),
          d.format ? el('span', { class: 'badge' }, d.format) : null, el('span', { class: 'time' }, when(d.updatedAt))),
        el('div', { class: 'row' }, open, shelve.element));
    },
  });
  archived.addEventListener('change', () => list.reload({ keepPage: false }));
  panel.append(el('label', { class: 'check', for: 'rs-archived' }, archived, 'Show archived drafts'), list.element, detail);
  return { reload: () => list.reload(), ready: list.reload() };
}

export async function mount(root, ctx) {
  let sessions = null;
  let drafts = null;
  const t = tabs({
    id: 'rs-tabs', selected: ctx.params.tab,
    items: [
      { key: 'references', label: 'References', build: (p) => referencesTab(p, ctx, () => sessions && sessions.reload()) },
      // A tab shown again reads the store again: sessions make drafts.
      { key: 'sessions', label: 'Sessions', build: (p) => { sessions = sessionsTab(p, ctx); }, refresh: () => sessions.reload() },
      { key: 'drafts', label: 'Drafts', build: (p) => { drafts = draftsTab(p, ctx); }, refresh: () => drafts.reload() },
    ],
  });
  root.replaceChildren(el('div', { class: 'marketing' }, t.element));
}

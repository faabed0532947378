// A record form described by its fields: { key, label, kind, required,
// options, placeholder, value }. Kinds: text, textarea, number, integer,
// date, datetime, email, url, select, checkbox, secret (write-only: never
// filled from a value). onSubmit(values) calls the core; its error sentence
// shows unchanged under the form, `doneText` ("Saved.") when it succeeds.
import { el } from '../dom.js';
import { showFailure } from './places.js';

let counter = 0;

function control(field, id) {
  const kind = field.kind || 'text';
  if (kind === 'textarea') return el('textarea', { id, rows: field.rows || 3, placeholder: field.placeholder });
  if (kind === 'select') {
    return el('select', { id },
      (field.options || []).map((o) => {
        const opt = typeof o === 'object' ? o : { value: o, label: o };
        return el('option', { value: opt.value }, opt.label ?? opt.value);
      }));
  }
  if (kind === 'checkbox') return el('input', { id, type: 'checkbox' });
  const types = { number: 'number', integer: 'number', date: 'date', datetime: 'datetime-local', email: 'email', url: 'url', secret: 'password' };
  return el('input', {
    id, type: types[kind] || 'text', placeholder: field.placeholder, step: kind === 'integer' ? '1' : (kind === 'number' ? 'any' : undefined),
    autocomplete: kind === 'secret' ? 'new-password' : 'off', spellcheck: 'false',
  });
}

export function recordForm({ fields, values = {}, submitLabel = 'Save', onSubmit, id, onDone, busyText = 'Saving…', doneText = 'Saved.' }) {
  const prefix = id || `form-${++counter}`;
  const inputs = new Map();
  const rows = fields.map((field) => {
    const inputId = `${prefix}-${field.key}`;
    const input = control(field, inputId);
    input.dataset.key = field.key;
    if (field.required) input.setAttribute('aria-required', 'true');
    inputs.set(field.key, { field, input });
    if ((field.kind || 'text') === 'checkbox') {
      return el('label', { class: 'check', for: inputId }, input, field.label);
    }
    return el('label', { for: inputId }, field.required ? `${field.label} *` : field.label, input);
  });
  const submit = el('button', { type: 'submit', id: `${prefix}-submit` }, submitLabel);
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: `${prefix}-outcome` });
  const form = el('form', { class: 'record-form', id: prefix, novalidate: true }, rows, el('div', { class: 'row' }, submit), outcome);

  function set(next = {}) {
    for (const [key, { field, input }] of inputs) {
      const v = next[key] ?? field.value;
      if ((field.kind || 'text') === 'secret') { input.value = ''; continue; }
      if (input.type === 'checkbox') input.checked = Boolean(v);
      else input.value = v === undefined || v === null ? '' : String(v);
    }
  }

  function read() {
    const out = {};
    for (const [key, { field, input }] of inputs) {
      const kind = field.kind || 'text';
      if (kind === 'checkbox') { out[key] = input.checked; continue; }
      const raw = input.value.trim();
      if (raw === '') { if (kind !== 'secret') out[key] = kind === 'number' || kind === 'integer' ? null : ''; continue; }
      if (kind === 'number') out[key] = Number(raw);
      else if (kind === 'integer') out[key] = Number.parseInt(raw, 10);
      else out[key] = kind === 'textarea' || kind === 'secret' ? input.value : raw;
    }
    return out;
  }

  function problem(values) {
    for (const [key, { field }] of inputs) {
      const v = values[key];
      if (field.required && (v === '' || v === null || v === undefined)) return `"${field.label}" is required.`;
      if ((field.kind === 'number' || field.kind === 'integer') && v !== null && v !== undefined && !Number.isFinite(v)) {
        return `"${field.label}" must be a number.`;
      }
    }
    return '';
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const values = read();
    const bad = problem(values);
    outcome.className = 'hint';
    if (bad) { outcome.classList.add('bad'); outcome.textContent = bad; return; }
    submit.disabled = true;
    submit.setAttribute('aria-busy', 'true');
    outcome.textContent = busyText;
    try {
      const answer = await onSubmit(values);
      outcome.textContent = doneText;
      if (onDone) await onDone(answer, values);
    } catch (e) {
      outcome.classList.add('bad');
      showFailure(outcome, e);
    } finally {
      submit.disabled = false;
      submit.removeAttribute('aria-busy');
    }
  });

  set(values);
  return { element: form, set, read, outcome, submit };
}

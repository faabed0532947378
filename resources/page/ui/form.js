// A record form described by its fields: { key, label, kind, required,
// options, placeholder, value }; `required` may be a function of the
// form's values (a field needed only with some choice). Kinds: text, textarea, number, integer,
// date, datetime, time, email, url, select, checkbox, secret (write-only:
// never filled from a value). onSubmit(values) calls the core; its error
// sentence shows unchanged under the form, `doneText` ("Saved.") when it
// succeeds. A value the form cannot save is refused at its field.
import { el } from '../dom.js';
import { showFailure } from './places.js';

let counter = 0;

// Today in local time, as a date field holds it.
export function today(now = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// ---- date and time fields ---------------------------------------------------
// An empty one draws a grey sample (today, 12:30 PM) that looks filled in, and
// one filled in only in part (a year left out) reads as empty: its value is
// '' and only validity.badInput tells.
const WHEN = new Set(['date', 'time', 'datetime-local']);

export function isPartial(input) {
  return WHEN.has(input.type) && Boolean(input.validity && input.validity.badInput);
}

export function partialText(input, label) {
  if (input.type === 'time') return `Fill in both the hours and the minutes of "${label}", or clear it.`;
  if (input.type === 'datetime-local') return `Fill in the whole date and time of "${label}", or clear it.`;
  return `Fill in the day, the month and the year of "${label}", or clear it.`;
}

// The field's value; a partial one is refused with a sentence naming it.
export function whenValue(input, label) {
  if (isPartial(input)) throw partialText(input, label);
  return input.value;
}

// Marks an empty field, which then shows as empty while it is not being
// edited (style.css); call it after setting the value from script.
export function markEmpty(input) {
  input.classList.toggle('empty-when', input.value === '' && !isPartial(input));
  return input;
}

// A date or time input (attrs as for el) that shows empty as empty.
export function whenInput(attrs) {
  const input = el('input', attrs);
  for (const type of ['input', 'change', 'focus', 'blur', 'keyup']) input.addEventListener(type, () => markEmpty(input));
  return markEmpty(input);
}

// What is wrong with a field's value, said in `error` beside it; '' clears it.
export function sayAtField(input, error, text) {
  error.textContent = text || '';
  if (text) {
    input.setAttribute('aria-invalid', 'true');
    input.setAttribute('aria-describedby', error.id);
  } else {
    input.removeAttribute('aria-invalid');
    input.removeAttribute('aria-describedby');
  }
}

// A date or time field that filters a list. `value()` is what the filter
// uses; one filled in only in part is refused with its sentence at the field
// (and thrown), never read as "no filter". Leaving the field says it at once;
// finishing or clearing it takes the sentence away.
export function whenFilter(attrs, label) {
  const input = whenInput(attrs);
  const error = el('span', { class: 'field-error', id: `${attrs.id}-error`, role: 'alert' });
  const check = () => { sayAtField(input, error, isPartial(input) ? partialText(input, label) : ''); };
  input.addEventListener('blur', check);
  input.addEventListener('change', check);
  for (const type of ['input', 'keyup']) input.addEventListener(type, () => { if (!isPartial(input)) check(); });
  return {
    input, error,
    value() { check(); return whenValue(input, label); },
  };
}

// The values of several filters, every partial one marked at its field; the
// first refusal is thrown.
export function filterValues(filters) {
  const out = [];
  let refused = null;
  for (const f of filters) {
    try { out.push(f.value()); } catch (e) { out.push(''); refused = refused ?? e; }
  }
  if (refused !== null) throw refused;
  return out;
}

// One address, name@domain, without spaces: what a mail service can send to.
export function isEmailAddress(text) {
  return /^[^\s@]+@[^\s@]+$/.test(String(text).trim());
}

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
  if (kind === 'date' || kind === 'datetime' || kind === 'time') {
    return whenInput({ id, type: kind === 'datetime' ? 'datetime-local' : kind });
  }
  const types = { number: 'number', integer: 'number', email: 'email', url: 'url', secret: 'password' };
  return el('input', {
    id, type: types[kind] || 'text', placeholder: field.placeholder, step: kind === 'integer' ? '1' : (kind === 'number' ? 'any' : undefined),
    autocomplete: kind === 'secret' ? 'new-password' : 'off', spellcheck: 'false',
  });
}

export function recordForm({ fields, values = {}, submitLabel = 'Save', onSubmit, id, onDone, busyText = 'Saving…', doneText = 'Saved.' }) {
  const prefix = id || `form-${++counter}`;
  const inputs = new Map();
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: `${prefix}-outcome` });
  const rows = fields.map((field) => {
    const inputId = `${prefix}-${field.key}`;
    const input = control(field, inputId);
    input.dataset.key = field.key;
    if (field.required === true) input.setAttribute('aria-required', 'true');
    // What is wrong with the field's value, said beside it.
    const error = el('span', { class: 'field-error', id: `${inputId}-error` });
    input.addEventListener('input', () => {
      // The refusal of this field, repeated under the form, goes with it.
      if (error.textContent && outcome.classList.contains('bad') && outcome.textContent === error.textContent) {
        outcome.textContent = '';
        outcome.className = 'hint';
      }
      clearError(field.key);
    });
    inputs.set(field.key, { field, input, error });
    if ((field.kind || 'text') === 'checkbox') {
      return el('label', { class: 'check', for: inputId }, input, field.label);
    }
    if (typeof field.required === 'function') {
      const star = el('span', { class: 'required-mark' });
      inputs.get(field.key).star = star;
      return el('label', { for: inputId }, field.label, star, input, error);
    }
    return el('label', { for: inputId }, field.required ? `${field.label} *` : field.label, input, error);
  });
  const needed = (field, values) => (typeof field.required === 'function' ? Boolean(field.required(values)) : Boolean(field.required));
  // A field needed only with some choice says so as the choice changes.
  function markRequired() {
    const values = read();
    for (const { field, input, star } of inputs.values()) {
      if (!star) continue;
      const on = needed(field, values);
      star.textContent = on ? ' *' : '';
      if (on) input.setAttribute('aria-required', 'true');
      else input.removeAttribute('aria-required');
    }
  }
  const submit = el('button', { type: 'submit', id: `${prefix}-submit` }, submitLabel);
  const form = el('form', { class: 'record-form', id: prefix, novalidate: true }, rows, el('div', { class: 'row' }, submit), outcome);

  function clearError(key) {
    const { input, error } = inputs.get(key);
    sayAtField(input, error, '');
  }

  function set(next = {}) {
    for (const [key, { field, input }] of inputs) {
      const kind = field.kind || 'text';
      // A date the record cannot do without starts as today.
      const v = next[key] ?? field.value ?? (kind === 'date' && field.required ? today() : undefined);
      clearError(key);
      if (kind === 'secret') { input.value = ''; continue; }
      if (input.type === 'checkbox') input.checked = Boolean(v);
      else input.value = v === undefined || v === null ? '' : String(v);
      // A select left without a choice shows blank and reads as nothing:
      // it takes its first option, as a fresh select does.
      if (kind === 'select' && input.options && input.options.length && input.selectedIndex < 0) input.selectedIndex = 0;
      markEmpty(input);
    }
    markRequired();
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

  // The first field whose value cannot be saved, and why.
  function problem(values) {
    for (const [key, { field, input }] of inputs) {
      const v = values[key];
      if (isPartial(input)) return { key, text: partialText(input, field.label) };
      // Letters typed into a number field read as '' too: never saved as nothing.
      if (input.type === 'number' && input.validity && input.validity.badInput) return { key, text: `"${field.label}" must be a number.` };
      if (needed(field, values) && (v === '' || v === null || v === undefined)) return { key, text: `"${field.label}" is required.` };
      if (field.kind === 'email' && typeof v === 'string' && v !== '' && !isEmailAddress(v)) {
        return { key, text: `"${field.label}" must be an e-mail address such as name@example.com.` };
      }
      // The form is novalidate, so a web address typed wrong is caught here.
      if (field.kind === 'url' && input.validity && input.validity.typeMismatch) {
        return { key, text: `"${field.label}" must be a whole web address, such as https://example.com.` };
      }
      if ((field.kind === 'number' || field.kind === 'integer') && v !== null && v !== undefined && !Number.isFinite(v)) {
        return { key, text: `"${field.label}" must be a number.` };
      }
    }
    return null;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const values = read();
    const bad = problem(values);
    outcome.className = 'hint';
    for (const key of inputs.keys()) clearError(key);
    if (bad) {
      const { input, error } = inputs.get(bad.key);
      sayAtField(input, error, bad.text);
      outcome.classList.add('bad');
      outcome.textContent = bad.text;
      input.focus();
      return;
    }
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

  form.addEventListener('input', markRequired);
  form.addEventListener('change', markRequired);
  set(values);
  return { element: form, set, read, outcome, submit };
}

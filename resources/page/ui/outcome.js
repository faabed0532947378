// A line that says how the last step went (the core's sentence unchanged on
// failure), and a titled box for one part of a view.
import { el } from '../dom.js';
import { showFailure } from './places.js';
import { confirmAction } from './confirm.js';

let counter = 0;

export function outcomeLine({ id } = {}) {
  const element = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id });
  return {
    element,
    ok(text) { element.className = 'hint good'; element.textContent = text; },
    fail(e) { element.className = 'hint bad'; showFailure(element, e); },
    clear() { element.className = 'hint'; element.textContent = ''; },
  };
}

export function box(title, ...children) {
  const id = `box-${++counter}`;
  return el('section', { class: 'panel sys-box', 'aria-labelledby': id },
    el('h3', { id }, title), ...children);
}

// A labelled text input.
export function field(label, attrs = {}) {
  const input = el('input', { type: 'text', spellcheck: 'false', autocomplete: 'off', ...attrs });
  return { input, element: el('label', { class: 'sys-field' }, label, input) };
}

// What a step answers when the person declined the confirmation: never a
// value the core could answer.
export const DECLINED = Symbol('declined');

// Asks before something that cannot be undone, then runs it.
export async function confirmed({ title, message, confirmLabel = 'Delete' }, run) {
  if (!(await confirmAction({ title, message, confirmLabel }))) return DECLINED;
  return run();
}

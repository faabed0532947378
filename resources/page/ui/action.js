// A button that runs one call to the core: busy while it runs, then the
// core's error sentence unchanged beside it (or nothing on success).
import { el } from '../dom.js';
import { showFailure } from './places.js';

// A label that already ends in "…" (it opens a dialog) keeps one ellipsis
// while it runs.
export function actionButton({ label: initialLabel, run, busyLabel = `${initialLabel.replace(/(…|\.\.\.)$/, '')}…`, id, small = false, title, onDone }) {
  let label = initialLabel;
  const button = el('button', { type: 'button', id, class: small ? 'small' : undefined, title }, label);
  const error = el('span', { class: 'action-error', role: 'alert', 'aria-live': 'assertive' });
  // Why the button cannot be used now, beside it and on it.
  const why = el('span', { class: 'action-why', hidden: true });
  const element = el('span', { class: 'action' }, button, error, why);
  let blocked = null;
  // block('sentence') disables the button and says why; block(null) frees it.
  function block(reason) {
    blocked = reason || null;
    button.disabled = Boolean(blocked);
    why.hidden = !blocked;
    why.textContent = blocked || '';
    if (blocked) button.setAttribute('title', blocked);
    else if (title) button.setAttribute('title', title);
    else button.removeAttribute('title');
  }
  async function trigger() {
    if (button.disabled) return undefined;
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    button.textContent = busyLabel;
    error.textContent = '';
    try {
      const value = await run();
      if (onDone) await onDone(value);
      return value;
    } catch (e) {
      showFailure(error, e);
      return undefined;
    } finally {
      button.disabled = Boolean(blocked);
      button.removeAttribute('aria-busy');
      button.textContent = label;
    }
  }
  // A label that follows a state (Start/Stop): set during onDone it must
  // outlast the run's end, which puts the label back.
  function setLabel(text) {
    label = text;
    if (button.getAttribute('aria-busy') !== 'true') button.textContent = text;
  }
  button.addEventListener('click', trigger);
  return { element, button, error, trigger, block, setLabel };
}

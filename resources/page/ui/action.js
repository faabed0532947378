// A button that runs one call to the core: busy while it runs, then the
// core's error sentence unchanged beside it (or nothing on success).
import { el } from '../dom.js';
import { showFailure } from './places.js';

export function actionButton({ label, run, busyLabel = `${label}…`, id, small = false, title, onDone }) {
  const button = el('button', { type: 'button', id, class: small ? 'small' : undefined, title }, label);
  const error = el('span', { class: 'action-error', role: 'alert', 'aria-live': 'assertive' });
  const element = el('span', { class: 'action' }, button, error);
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
      button.disabled = false;
      button.removeAttribute('aria-busy');
      button.textContent = label;
    }
  }
  button.addEventListener('click', trigger);
  return { element, button, error, trigger };
}

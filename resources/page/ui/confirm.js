// Asks before anything that cannot be undone. Resolves true only when the
// person chose the confirming button.
import { el } from '../dom.js';

export function confirmAction({ title = 'Are you sure?', message, confirmLabel = 'Continue', cancelLabel = 'Cancel' }) {
  return new Promise((resolve) => {
    const yes = el('button', { type: 'button', class: 'danger', 'data-confirm': 'yes' }, confirmLabel);
    const no = el('button', { type: 'button', class: 'small', 'data-confirm': 'no' }, cancelLabel);
    const dialog = el('dialog', { class: 'confirm', 'aria-labelledby': 'confirm-title', role: 'alertdialog' },
      el('h3', { id: 'confirm-title' }, title),
      message ? el('p', {}, message) : null,
      el('div', { class: 'row end' }, no, yes));
    let answered = false;
    const finish = (value) => {
      if (answered) return;
      answered = true;
      if (typeof dialog.close === 'function' && dialog.open) dialog.close();
      dialog.remove();
      resolve(value);
    };
    yes.addEventListener('click', () => finish(true));
    no.addEventListener('click', () => finish(false));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); finish(false); });
    document.body.append(dialog);
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
    no.focus();
  });
}

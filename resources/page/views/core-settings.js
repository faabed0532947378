// Settings: the provider, its key and the assistant's name.
import { el } from '../dom.js';
import { mountSettings } from '../settings.js';

export function mount(root) {
  const box = el('div', { id: 'settings', class: 'settings' });
  root.replaceChildren(box);
  mountSettings(box);
}

// Where the speech model comes from, as this computer has it set up: the
// address it is downloaded from and the SHA-256 it must match. The page
// shows them and cannot change them: no page command writes them.
import { el } from '../dom.js';
import { readSettingsFile } from './settings-file.js';

export function speechModelSource(settings) {
  const text = (v) => (typeof v === 'string' ? v.trim() : '');
  return { url: text(settings.speechModelUrl), sha256: text(settings.speechModelSha256) };
}

export function speechModelCard(ctx) {
  const facts = el('dl', { class: 'facts', id: 'voice-model-source', 'aria-live': 'polite' });
  const missing = el('p', { class: 'hint', id: 'voice-model-missing', hidden: true },
    'Until both are set up, the assistant cannot listen. They are set up with the program on this computer; this page cannot change them.');
  const row = (k, v, id) => [el('dt', {}, k), el('dd', { id }, v || 'not set up')];
  readSettingsFile(ctx.invoke).then((settings) => {
    const s = speechModelSource(settings);
    facts.replaceChildren(...row('Downloaded from', s.url, 'voice-model-url'), ...row('SHA-256', s.sha256, 'voice-model-sha256'));
    missing.hidden = Boolean(s.url && s.sha256);
  }, (e) => { facts.replaceChildren(el('dd', { class: 'bad' }, `The settings could not be read: ${ctx.errorText(e)}`)); });
  return el('section', { class: 'card' }, el('h3', {}, 'Speech model'),
    el('p', { class: 'hint', id: 'voice-model-note' },
      'The speech model is fetched the first time the assistant starts listening (Listen in the top bar), from the address below, and used only when its SHA-256 matches the one below.'),
    facts, missing);
}

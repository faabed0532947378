// Rows of a name and a value, added and removed one at a time: the free
// members of a record, or the environment of a program. read() gives the
// filled rows as an object of texts and refuses a name given twice, an empty
// name beside a value, and the names `refused` keeps for something else.
import { el } from '../dom.js';

let counter = 0;

export function pairsEditor({ id, label, nameLabel = 'Name', valueLabel = 'Value', addLabel = 'Add a row', namePlaceholder, valuePlaceholder, refused = {} } = {}) {
  const prefix = id || `pairs-${++counter}`;
  const rows = el('div', { class: 'pairs-rows', id: `${prefix}-rows` });
  const add = el('button', { type: 'button', class: 'small', id: `${prefix}-add` }, addLabel);
  const element = el('fieldset', { class: 'pairs', id: prefix }, el('legend', {}, label), rows, add);
  let n = 0;

  function row(name = '', value = '') {
    const i = ++n;
    const nameInput = el('input', { type: 'text', class: 'pair-name', id: `${prefix}-name-${i}`, 'aria-label': `${nameLabel} ${i}`, placeholder: namePlaceholder, spellcheck: 'false', autocomplete: 'off', value: name });
    const valueInput = el('input', { type: 'text', class: 'pair-value', id: `${prefix}-value-${i}`, 'aria-label': `${valueLabel} ${i}`, placeholder: valuePlaceholder, spellcheck: 'false', autocomplete: 'off', value });
    nameInput.value = name;
    valueInput.value = value;
    const remove = el('button', { type: 'button', class: 'small', 'aria-label': `Remove row ${i}` }, 'Remove');
    const line = el('div', { class: 'row pair' }, nameInput, valueInput, remove);
    remove.addEventListener('click', () => { line.remove(); if (!rows.firstChild) row(); });
    rows.append(line);
    return nameInput;
  }
  add.addEventListener('click', () => row().focus());

  // Shows `object`'s members (texts as they are, other values as JSON).
  function set(object = {}) {
    rows.replaceChildren();
    for (const [k, v] of Object.entries(object || {})) row(k, typeof v === 'string' ? v : JSON.stringify(v));
    if (!rows.firstChild) row();
  }

  function read() {
    const out = {};
    for (const line of rows.querySelectorAll('.pair')) {
      const name = line.querySelector('.pair-name').value.trim();
      const value = line.querySelector('.pair-value').value;
      if (name === '' && value.trim() === '') continue;
      if (name === '') throw `${label}: a row has a value but no ${nameLabel.toLowerCase()}.`;
      if (Object.prototype.hasOwnProperty.call(refused, name)) throw `${label}: ${refused[name]}`;
      if (Object.prototype.hasOwnProperty.call(out, name)) throw `${label}: "${name}" is given twice.`;
      out[name] = value;
    }
    return out;
  }

  set();
  return { element, set, read };
}

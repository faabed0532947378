// linkedom's select has a value getter only (from the selected option); the
// system views' forms set it, as browsers allow.
import './support.mjs';

const select = Object.getPrototypeOf(document.createElement('select'));
const getter = Object.getOwnPropertyDescriptor(select, 'value').get;
Object.defineProperty(select, 'value', {
  configurable: true,
  get: getter,
  set(v) { for (const o of this.options) o.toggleAttribute('selected', o.value === String(v)); },
});

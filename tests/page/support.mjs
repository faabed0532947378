// A DOM for view modules under node --test, and a fake core: `invoke` answers
// from a table of handlers and records every call; `emit` plays an event.
import { parseHTML } from '../../resources/page-deps/node_modules/linkedom/esm/index.js';

const { window, document } = parseHTML('<!doctype html><html><head></head><body><main id="main"></main></body></html>');
globalThis.window = window;
globalThis.document = document;
// The DOM's own classes, so events dispatch on its elements.
for (const name of ['Node', 'HTMLElement', 'Event', 'CustomEvent', 'DOMParser']) globalThis[name] = window[name];
if (!('location' in globalThis)) globalThis.location = { hash: '' };
// A select as browsers have it: its value is the chosen option's (the first
// when none is chosen) and can be set.
{
  const proto = window.HTMLSelectElement.prototype;
  // Set to a value no option has, a select has no choice at all.
  const none = new WeakSet();
  const chosen = (select) => select.querySelector('option[selected]') || (none.has(select) ? null : select.querySelector('option'));
  Object.defineProperty(proto, 'value', {
    configurable: true,
    get() { const o = chosen(this); return o ? o.value ?? o.textContent : ''; },
    set(v) {
      for (const o of this.querySelectorAll('option')) o.removeAttribute('selected');
      const hit = [...this.querySelectorAll('option')].find((o) => (o.value ?? o.textContent) === String(v));
      if (hit) { hit.setAttribute('selected', ''); none.delete(this); } else none.add(this);
    },
  });
  Object.defineProperty(proto, 'selectedIndex', {
    configurable: true,
    get() { const o = chosen(this); return o ? [...this.querySelectorAll('option')].indexOf(o) : -1; },
    set(i) { const o = this.querySelectorAll('option')[i]; this.value = o ? (o.value ?? o.textContent) : '\u0000none'; },
  });
  Object.defineProperty(proto, 'options', { configurable: true, get() { return this.querySelectorAll('option'); } });
  Object.defineProperty(proto, 'selectedOptions', { configurable: true, get() { const o = chosen(this); return o ? [o] : []; } });
  // A box is ticked by its attribute until the person (or a test) ticks it.
  const own = new WeakMap();
  Object.defineProperty(window.HTMLInputElement.prototype, 'checked', {
    configurable: true,
    get() { return own.has(this) ? own.get(this) : this.hasAttribute('checked'); },
    set(v) { own.set(this, Boolean(v)); },
  });
}

export const page = (path) => new URL(`../../resources/page/${path}`, import.meta.url).href;

const { callNotices } = await import(page('notices.js'));
// The page's own sentence maker: imported once the DOM above exists.
const { errorText } = await import(page('error-text.js'));

// handlers: { name: (args) => value | Promise | throws }. A missing name
// rejects as the router does.
export function fakeCore(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  // Successful calls are told to core.after's listeners, as core.js does.
  const notices = callNotices();
  const core = {
    calls,
    invoke: notices.watched((name, args = {}) => {
      calls.push({ name, args });
      const h = handlers[name];
      if (!h) return Promise.reject(`Command ${name} not found`);
      try { return Promise.resolve(h(args)); } catch (e) { return Promise.reject(e); }
    }),
    after: notices.after,
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    emit(event, payload) {
      for (const cb of listeners.get(event) || []) cb({ event, payload });
      for (const cb of listeners.get('*') || []) cb({ event, payload });
    },
    listenerCount(event) { return (listeners.get(event) || new Set()).size; },
    errorText,
  };
  return core;
}

// The ctx a view gets from the router, on a fake core.
export function fakeContext(core, { view = { id: 'test', title: 'Test' }, params = {}, panels = {} } = {}) {
  const navigations = [];
  return {
    view, params, panels, navigations,
    invoke: core.invoke, listen: core.listen, after: core.after, errorText: core.errorText,
    navigate: (id, p = {}) => navigations.push({ id, params: p }),
    address: (id) => `#/view/${id}`,
  };
}

// Lets pending promise callbacks run.
export const settle = async (rounds = 5) => { for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0)); };

export const text = (root, selector) => { const n = root.querySelector(selector); return n ? n.textContent : null; };
export const all = (root, selector) => [...root.querySelectorAll(selector)].map((n) => n.textContent);

// A view mounted on a fake core answering from `handlers`.
export async function mounted(mod, handlers, params = {}) {
  const core = fakeCore(handlers);
  const root = document.createElement('div');
  document.body.append(root);
  await mod.mount(root, fakeContext(core, { params }));
  await settle(10);
  return { core, root };
}
export const buttonOf = (root, label) => [...root.querySelectorAll('button')].find((b) => b.textContent === label);
export const callsOf = (core, name) => core.calls.filter((c) => c.name === name).map((c) => c.args);
// Answers the open confirmation.
export const answerConfirm = async (yes) => {
  await settle();
  document.querySelector(`dialog [data-confirm="${yes ? 'yes' : 'no'}"]`).click();
  await settle(10);
};

// One route for every way into a view: the address (#/view/ID?tab=T), a
// link, the navigation, and the core's qv-navigate / qv-expand-section
// events all end in show(). A view module is views/<id>.js exporting
// mount(root, ctx), which may return (or resolve to) a clean-up function.
import { HOME, NO_TOOLS, findView } from './views/registry.js';
import { el } from './dom.js';

export function parseAddress(hash) {
  const m = /^#\/view\/([^?]*)(?:\?(.*))?$/.exec(hash || '');
  if (!m) return { id: HOME, params: {} };
  const params = Object.fromEntries(new URLSearchParams(m[2] || ''));
  return { id: decodeURIComponent(m[1]) || HOME, params };
}

export function addressOf(id, params = {}) {
  const query = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') query.set(k, String(v));
  }
  const q = query.toString();
  return `#/view/${encodeURIComponent(id)}${q ? `?${q}` : ''}`;
}

// Where a module lives; ids that have no tools share one.
function moduleOf(view) {
  return NO_TOOLS.has(view.id) ? './views/no-tools.js' : `./views/${view.id}.js`;
}

export function createRouter({ main, core, panels = {}, onShow = () => {}, load = (path) => import(path) }) {
  let current = null; // { id, cleanup, listeners }
  let serial = 0;

  async function leave() {
    if (!current) return;
    const { cleanup, listeners } = current;
    current = null;
    for (const off of listeners) {
      try { off(); } catch (e) { console.error('[page] listener removal failed', e); }
    }
    try {
      const fn = await cleanup;
      if (typeof fn === 'function') fn();
    } catch (e) { console.error('[page] view clean-up failed', e); }
  }

  async function show(id, params = {}) {
    const mine = ++serial;
    let view = findView(id);
    let notice = '';
    if (!view) {
      notice = `There is no view named "${id}"; here is home instead.`;
      view = findView(HOME);
      params = {};
    }
    await leave();
    if (mine !== serial) return;
    const root = el('section', { class: 'view', 'aria-labelledby': 'view-title' });
    main.dataset.view = view.id;
    delete main.dataset.viewReady;
    main.replaceChildren(
      el('h2', { id: 'view-title', class: 'view-title' }, view.title),
      el('p', { id: 'view-notice', class: 'notice', role: 'status', 'aria-live': 'polite', hidden: !notice }, notice),
      root);
    const listeners = [];
    const ctx = {
      view,
      params,
      invoke: core.invoke,
      errorText: core.errorText,
      // Listeners end with the view.
      listen(event, cb) {
        const off = core.listen(event, cb);
        listeners.push(off);
        return off;
      },
      // So are notices of what other parts of the page changed.
      after(names, cb, options) {
        const off = core.after ? core.after(names, cb, options) : () => {};
        listeners.push(off);
        return off;
      },
      navigate,
      address: addressOf,
      // Pieces that live as long as the page (the chat, the console and the
      // event log), shown by the views that hold them.
      panels,
    };
    current = { id: view.id, cleanup: null, listeners };
    onShow(view, params);
    let mod;
    try {
      mod = await load(moduleOf(view));
    } catch (e) {
      mod = null;
    }
    if (mine !== serial) return;
    if (!mod || typeof mod.mount !== 'function') {
      root.replaceChildren(el('p', { class: 'hint' }, `${view.title} is not built yet in this version of the page.`));
    } else {
      try {
        current.cleanup = Promise.resolve(mod.mount(root, ctx));
        await current.cleanup;
      } catch (e) {
        console.error(`[page] view ${view.id} failed to open`, e);
        root.append(el('p', { class: 'hint bad', role: 'alert' }, `This view could not open: ${core.errorText(e && e.message ? e.message : e)}`));
      }
    }
    if (mine === serial) main.dataset.viewReady = 'true';
  }

  function navigate(id, params = {}) {
    const target = addressOf(id, params);
    if (location.hash === target) show(id, params);
    else location.hash = target;
  }

  function fromAddress() {
    const { id, params } = parseAddress(location.hash);
    show(id, params);
  }

  function start() {
    window.addEventListener('hashchange', fromAddress);
    core.listen('qv-navigate', ({ payload }) => {
      const p = payload || {};
      navigate(String(p.view || HOME), p.settingsTab ? { tab: p.settingsTab } : {});
    });
    core.listen('qv-expand-section', ({ payload }) => {
      // Home names a section it does not know.
      navigate(HOME, { section: String((payload && payload.section) || '') });
    });
    fromAddress();
  }

  // Shows the current view afresh, as when a change elsewhere touched what
  // it shows (another active business).
  function reload() {
    fromAddress();
  }

  return { start, show, navigate, reload };
}

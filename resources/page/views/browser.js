// Web Browser: the native browser pane, laid over the area this view keeps
// free for it, with its address, back, forward, reload, hide and close.
import { el } from '../dom.js';
import { actionButton } from '../ui/action.js';
import { outcomeLine } from '../ui/outcome.js';
import { payloadOf } from '../ui/units.js';

// The pane's place in the window, in CSS pixels.
export function boundsOf(node) {
  const r = node.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), width: Math.max(1, Math.round(r.width)), height: Math.max(1, Math.round(r.height)) };
}

// What a person types in the address bar, as the pane takes it: a bare
// host ("example.com") gets https://; nothing, or words with spaces, are
// refused with a sentence before the core is asked.
export const NO_ADDRESS = 'Type an address first, such as https://example.com.';
export function addressFrom(typed) {
  const text = String(typed || '').trim();
  if (!text) throw NO_ADDRESS;
  if (/^[a-z][a-z0-9+.-]*:/i.test(text) && !/^[^:/]+:\d+(\/|$)/.test(text)) return text;
  if (/\s/.test(text)) throw `"${text}" is not a web address: type one such as https://example.com.`;
  return `https://${text}`;
}
export const NO_PAGE = 'No page is open yet: type an address and press Open.';

export function mount(root, ctx) {
  const address = el('input', { type: 'url', id: 'browser-url', 'aria-label': 'Address', placeholder: 'https://', spellcheck: 'false', autocomplete: 'off' });
  const note = outcomeLine({ id: 'browser-outcome' });
  const location = el('p', { id: 'browser-location', class: 'hint', 'aria-live': 'polite' });
  const area = el('div', { id: 'browser-area', class: 'browser-area' }, el('p', { class: 'hint' }, 'Type an address and open it; the page shows here.'));
  let open = false;
  let shown = false;

  // A step's failure shows on the line under the bar, so the bar keeps its
  // shape; the steps that need an open page say so instead of asking.
  const FAILED = Symbol('failed');
  const step = (label, id, run, after, needsPage = true) => actionButton({
    label, id, small: true,
    run: async () => {
      note.clear();
      try {
        if (needsPage && !open) throw NO_PAGE;
        return await run();
      } catch (e) { note.fail(e); return FAILED; }
    },
    onDone: (v) => (v === FAILED || !after ? undefined : after(v)),
  });
  const go = step('Open', 'browser-open', () => {
    const url = addressFrom(address.value);
    address.value = url;
    return open ? ctx.invoke('native_browser_navigate', { url }) : ctx.invoke('native_browser_open', { url, ...boundsOf(area) });
  }, () => { open = true; area.dataset.open = 'true'; showing(true, false); }, false);
  const hide = step('Hide', 'browser-hide', () => ctx.invoke('native_browser_hide', {}), () => showing(false));
  const show = step('Show', 'browser-show', () => ctx.invoke('native_browser_show', {}), () => showing(true));
  // Shown again, the pane takes the area's place of now.
  function showing(yes, place = true) {
    shown = yes;
    hide.element.hidden = !yes;
    show.element.hidden = yes;
    if (yes && place) follow();
  }
  show.element.hidden = true;
  const close = step('Close', 'browser-close', () => ctx.invoke('native_browser_close', {}), () => {
    open = false; delete area.dataset.open; location.textContent = ''; showing(true);
  });
  address.addEventListener('keydown', (e) => { if (e.key === 'Enter') go.trigger(); });

  ctx.listen('native-browser-location', ({ payload }) => {
    const p = payloadOf(payload) || {};
    if (p.newWindow) {
      location.textContent = `The page asked for a new window at ${p.url}; it stays in this pane.`;
      return;
    }
    address.value = p.url || '';
    location.textContent = `Showing ${p.url}`;
  });

  // The pane follows the area as the window changes size.
  const follow = () => { if (open && shown) ctx.invoke('native_browser_set_bounds', boundsOf(area)).catch((e) => note.fail(e)); };
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(follow) : null;
  if (observer) observer.observe(area);
  else window.addEventListener('resize', follow);

  root.replaceChildren(
    el('div', { class: 'row browser-bar' },
      step('Back', 'browser-back', () => ctx.invoke('native_browser_go_back', {})).element,
      step('Forward', 'browser-forward', () => ctx.invoke('native_browser_go_forward', {})).element,
      step('Reload', 'browser-reload', () => ctx.invoke('native_browser_reload', {})).element,
      address, go.element, hide.element, show.element, close.element),
    note.element, location, area);

  return () => {
    if (observer) observer.disconnect();
    else window.removeEventListener('resize', follow);
    // The pane lies over the window: it must not cover the next view.
    if (open && shown) ctx.invoke('native_browser_hide', {}).catch(() => {});
  };
}

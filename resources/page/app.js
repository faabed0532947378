// Entry of the main window's page: the top bar, the navigation by section,
// and the router that shows one view at a time in the main area.
import * as core from './core.js';
import { el } from './dom.js';
import { mountStatus } from './status.js';
import { mountAssistant, mountBusiness } from './topbar.js';
import { mountConsole } from './console.js';
import { mountEvents } from './events.js';
import { mountChat } from './chat.js';
import { createRouter, addressOf } from './router.js';
import { HOME, SECTIONS, viewsOf, findView } from './views/registry.js';

function channel() {
  const listeners = new Set();
  let last;
  return {
    on(fn) { listeners.add(fn); if (last !== undefined) fn(last); },
    set(value) { last = value; for (const fn of listeners) fn(value); },
  };
}

const commands = channel();
const eventCount = channel();
const model = {
  onCommands: commands.on,
  onEventCount: eventCount.on,
  setEventCount: eventCount.set,
};

// Mounted once, so the chat keeps its conversation and the event log keeps
// today's events while other views are shown.
const panels = {
  chat: el('div', { id: 'chat' }),
  console: el('div', { id: 'console' }),
  events: el('div', { id: 'events' }),
};
mountConsole(panels.console, model);
mountEvents(panels.events, model);
mountChat(panels.chat);
mountStatus(document.getElementById('status'), { ...core, address: addressOf });
mountAssistant(document.getElementById('assistant'), core);
// A business chosen in the top bar: the view shown opens again for it; the
// chat and the event log stay.
mountBusiness(document.getElementById('business'), core, { onSwitch: () => router.reload() });

const nav = document.getElementById('nav');
nav.replaceChildren(
  el('a', { href: `#/view/${HOME}`, class: 'nav-home', 'data-view-link': HOME }, findView(HOME).title),
  ...SECTIONS.map((s) => el('div', { class: 'nav-group', 'data-section': s.id },
    el('h2', {}, s.title),
    el('ul', {}, viewsOf(s.id).map((v) =>
      el('li', {}, el('a', { href: `#/view/${v.id}`, 'data-view-link': v.id }, v.title)))))));

const main = document.getElementById('main');
const router = createRouter({
  main,
  core,
  panels,
  onShow(view) {
    for (const a of nav.querySelectorAll('a[data-view-link]')) {
      if (a.dataset.viewLink === view.id) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
  },
});
router.start();

fetch('commands.json')
  .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
  .then((list) => commands.set(list.slice().sort((a, b) => a.name.localeCompare(b.name))))
  .catch((e) => {
    console.error('[page] command list unavailable:', e);
    commands.set([]);
  });

document.documentElement.dataset.ready = 'true';

// Entry of the main window's page.
import { mountStatus } from './status.js';
import { mountConsole } from './console.js';
import { mountEvents } from './events.js';
import { mountChat } from './chat.js';
import { mountSettings } from './settings.js';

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

mountStatus(document.getElementById('status'), model);
mountConsole(document.getElementById('console'), model);
mountEvents(document.getElementById('events'), model);
mountChat(document.getElementById('chat'));
mountSettings(document.getElementById('settings'), document.getElementById('settings-toggle'));

fetch('commands.json')
  .then((r) => (r.ok ? r.json() : Promise.reject(new Error(`HTTP ${r.status}`))))
  .then((list) => commands.set(list.slice().sort((a, b) => a.name.localeCompare(b.name))))
  .catch((e) => {
    console.error('[page] command list unavailable:', e);
    commands.set([]);
  });

document.documentElement.dataset.ready = 'true';

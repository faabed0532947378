// The header's status line: whether the core answers, and a few read-only
// status commands. A command that is not built yet shows as such.
import { connected, invoke, isNotFound, errorText } from './core.js';
import { el } from './dom.js';

const PROBES = ['is_dev_mode', 'runtime_mode_status', 'bridge_status', 'tunnel_status', 'heartbeat_status'];

function summary(value) {
  if (value === null || value === undefined) return 'ok';
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (typeof value === 'string' || typeof value === 'number') return String(value);
  if (typeof value === 'object') {
    for (const key of ['status', 'state', 'mode', 'running']) {
      if (key in value) return `${key}: ${String(value[key])}`;
    }
    return 'ok';
  }
  return String(value);
}

export function mountStatus(root, model) {
  const core = el('span', { class: connected ? 'chip good' : 'chip bad' },
    connected ? 'Core connected' : 'Core not connected');
  const commands = el('span', { class: 'chip' }, 'Commands: …');
  const events = el('span', { class: 'chip' }, 'Events: 0');
  const probes = el('span', { class: 'probes' });
  const refresh = el('button', { type: 'button', class: 'small', title: 'Ask the core again' }, 'Refresh');
  root.replaceChildren(core, commands, events, probes, refresh);

  model.onCommands((list) => { commands.textContent = `Commands: ${list.length}`; });
  model.onEventCount((n) => { events.textContent = `Events: ${n}`; });

  async function probeAll() {
    refresh.disabled = true;
    const chips = PROBES.map((name) => {
      const chip = el('span', { class: 'chip pending', title: name }, `${name}: …`);
      invoke(name, {}).then((value) => {
        chip.className = 'chip good';
        chip.textContent = `${name}: ${summary(value)}`;
        chip.title = JSON.stringify(value);
      }, (error) => {
        const missing = isNotFound(error, name);
        chip.className = missing ? 'chip muted' : 'chip bad';
        chip.textContent = `${name}: ${missing ? 'not built yet' : 'error'}`;
        chip.title = errorText(error);
      });
      return chip;
    });
    probes.replaceChildren(...chips);
    refresh.disabled = false;
  }

  refresh.addEventListener('click', probeAll);
  if (connected) probeAll();
}

// The top bar's status chips: whether the core answers, then the engine,
// the bridge, the heartbeat and the tunnel as the core reports them. Each
// chip links to the view where that part is looked after.
import { el } from './dom.js';

// name, the command that reports it, the view that manages it, and how its
// answer reads in a few words.
export const CHIPS = [
  {
    key: 'engine', label: 'Engine', command: 'runtime_mode_status', view: 'diagnostics',
    read: (v) => (v && v.clientOnly ? 'client only' : 'ready'),
    good: (v) => Boolean(v),
  },
  {
    key: 'bridge', label: 'Bridge', command: 'bridge_status', view: 'security-vault',
    read: (v) => (v && v.running ? `on :${v.port}` : 'off'),
    good: (v) => Boolean(v && v.running),
  },
  {
    key: 'heartbeat', label: 'Heartbeat', command: 'heartbeat_status', view: 'calendar',
    read: (v) => (v && v.running ? `every ${v.interval} min` : (v && v.enabled === false ? 'disabled' : 'stopped')),
    good: (v) => Boolean(v && v.running),
  },
  {
    key: 'tunnel', label: 'Tunnel', command: 'tunnel_status', view: 'security-vault',
    read: (v) => (v && v.running ? (v.url || 'on') : 'off'),
    good: (v) => Boolean(v && v.running),
  },
];

// The chip's text and class for one answer (ok) or one rejection.
export function chipState(chip, ok, value, errorText = String) {
  if (!ok) {
    const missing = value === `Command ${chip.command} not found`;
    return { text: `${chip.label}: ${missing ? 'not built' : 'error'}`, cls: missing ? 'chip muted' : 'chip bad', title: errorText(value) };
  }
  return { text: `${chip.label}: ${chip.read(value)}`, cls: chip.good(value) ? 'chip good' : 'chip', title: `${chip.label}: ${chip.read(value)}` };
}

export function mountStatus(root, { invoke, errorText, connected, address }) {
  const core = el('span', { class: connected ? 'chip good' : 'chip bad', id: 'chip-core' },
    connected ? 'Core connected' : 'Core not connected');
  const chips = new Map(CHIPS.map((c) => [c.key,
    el('a', { class: 'chip pending', id: `chip-${c.key}`, href: address(c.view), 'data-view-link': c.view }, `${c.label}: …`)]));
  const refresh = el('button', { type: 'button', class: 'small', id: 'status-refresh', title: 'Ask the core again', 'aria-label': 'Refresh status' }, '↻');
  root.replaceChildren(core, ...chips.values(), refresh);

  async function probeAll() {
    refresh.disabled = true;
    await Promise.all(CHIPS.map(async (c) => {
      const node = chips.get(c.key);
      let state;
      try {
        state = chipState(c, true, await invoke(c.command, {}), errorText);
      } catch (e) {
        state = chipState(c, false, e, errorText);
      }
      node.className = state.cls;
      node.textContent = state.text;
      node.title = state.title;
    }));
    refresh.disabled = false;
  }

  refresh.addEventListener('click', probeAll);
  if (connected) probeAll();
  return { refresh: probeAll };
}

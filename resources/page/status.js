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
    // The core tells when it started the bridge by itself (a moment after
    // the window opened); the page's own starts and stops are asked after.
    event: 'bridge-status',
    changes: ['bridge_start', 'bridge_stop', 'bridge_regenerate_token'],
  },
  {
    key: 'heartbeat', label: 'Heartbeat', command: 'heartbeat_status', view: 'calendar',
    read: (v) => (v && v.running ? `every ${v.interval} min` : (v && v.enabled === false ? 'disabled' : 'stopped')),
    good: (v) => Boolean(v && v.running),
    changes: ['heartbeat_init', 'heartbeat_reload', 'heartbeat_start', 'heartbeat_stop'],
  },
  {
    key: 'tunnel', label: 'Tunnel', command: 'tunnel_status', view: 'security-vault',
    read: (v) => (v && v.running ? (v.url || 'on') : 'off'),
    good: (v) => Boolean(v && v.running),
    changes: ['tunnel_start', 'tunnel_stop'],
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

export function mountStatus(root, { invoke, errorText, connected, address, listen = () => () => {}, after }) {
  const core = el('span', { class: connected ? 'chip good' : 'chip bad', id: 'chip-core' },
    connected ? 'Core connected' : 'Core not connected');
  const chips = new Map(CHIPS.map((c) => [c.key,
    el('a', { class: 'chip pending', id: `chip-${c.key}`, href: address(c.view), 'data-view-link': c.view }, `${c.label}: …`)]));
  const refresh = el('button', { type: 'button', class: 'small', id: 'status-refresh', title: 'Ask the core again', 'aria-label': 'Refresh status' }, '↻');
  root.replaceChildren(core, ...chips.values(), refresh);
  // Per chip, the newest news: an answer to an older question never
  // covers what an event said since.
  const turn = new Map(CHIPS.map((c) => [c.key, 0]));

  function paint(c, state) {
    const node = chips.get(c.key);
    node.className = state.cls;
    node.textContent = state.text;
    node.title = state.title;
  }

  async function probe(c) {
    const mine = turn.get(c.key) + 1;
    turn.set(c.key, mine);
    let state;
    try {
      state = chipState(c, true, await invoke(c.command, {}), errorText);
    } catch (e) {
      state = chipState(c, false, e, errorText);
    }
    if (turn.get(c.key) === mine) paint(c, state);
  }

  async function probeAll() {
    refresh.disabled = true;
    await Promise.all(CHIPS.map(probe));
    refresh.disabled = false;
  }

  for (const c of CHIPS) {
    if (c.event) {
      listen(c.event, ({ payload }) => {
        turn.set(c.key, turn.get(c.key) + 1);
        paint(c, chipState(c, true, payload, errorText));
      });
    }
    if (c.changes && after) after(c.changes, () => probe(c));
  }
  refresh.addEventListener('click', probeAll);
  if (connected) probeAll();
  return { refresh: probeAll };
}

// The command console: every command of the page's vocabulary, JSON
// arguments, and the reply or the rejection of each call.
import { invoke, errorText } from './core.js';
import { el, pretty, clock } from './dom.js';

const HISTORY_LIMIT = 30;

export function mountConsole(root, model) {
  const search = el('input', { type: 'search', placeholder: 'Filter commands', 'aria-label': 'Filter commands', spellcheck: 'false' });
  const kind = el('select', { 'aria-label': 'Kind' },
    el('option', { value: '' }, 'all kinds'),
    el('option', { value: 'sync' }, 'synchronous'),
    el('option', { value: 'async' }, 'asynchronous'));
  const list = el('select', { id: 'command-list', size: 14, 'aria-label': 'Commands' });
  const count = el('div', { class: 'hint' });
  const name = el('input', { id: 'command-name', type: 'text', placeholder: 'command_name', spellcheck: 'false', 'aria-label': 'Command name' });
  const meta = el('div', { class: 'hint' });
  const args = el('textarea', { id: 'command-args', rows: 7, spellcheck: 'false', 'aria-label': 'Arguments (JSON)' });
  args.value = '{}';
  const argsState = el('div', { class: 'hint' });
  const run = el('button', { id: 'command-invoke', type: 'button' }, 'Invoke');
  const outcome = el('div', { id: 'command-outcome', class: 'outcome' });
  const reply = el('pre', { id: 'command-reply', class: 'reply' });
  const history = el('ol', { class: 'history' });

  root.replaceChildren(
    el('div', { class: 'console-grid' },
      el('div', { class: 'picker' }, el('div', { class: 'row' }, search, kind), list, count),
      el('div', { class: 'call' },
        el('label', {}, 'Command', name), meta,
        el('label', {}, 'Arguments (JSON object)', args), argsState,
        el('div', { class: 'row' }, run, el('span', { class: 'hint' }, 'Ctrl+Enter invokes')),
        outcome, reply,
        el('h3', {}, 'Recent calls'), history)));

  let commands = [];
  const byName = new Map();

  function renderList() {
    const needle = search.value.trim().toLowerCase();
    const wanted = kind.value;
    const shown = commands.filter((c) => (!wanted || c.kind === wanted) && (!needle || c.name.includes(needle)));
    list.replaceChildren(...shown.map((c) => el('option', { value: c.name }, `${c.name}  ·  ${c.kind}`)));
    count.textContent = `${shown.length} of ${commands.length} commands`;
  }

  function describe() {
    const c = byName.get(name.value.trim());
    meta.textContent = c ? `${c.kind === 'sync' ? 'synchronous' : 'asynchronous'} · subsystem ${c.subsystem}`
      : (name.value.trim() ? 'not in the command list' : '');
  }

  function parsedArgs() {
    const text = args.value.trim();
    if (!text) return { ok: true, value: {} };
    try {
      return { ok: true, value: JSON.parse(text) };
    } catch (e) {
      return { ok: false, error: e.message };
    }
  }

  function checkArgs() {
    const parsed = parsedArgs();
    argsState.textContent = parsed.ok ? '' : `Not JSON: ${parsed.error}`;
    argsState.classList.toggle('bad', !parsed.ok);
    run.disabled = !parsed.ok || !name.value.trim();
    return parsed;
  }

  function remember(entry) {
    const item = el('li', { class: entry.ok ? 'good' : 'bad', title: 'Use again' },
      el('span', { class: 'time' }, entry.time), ' ', el('code', {}, entry.name), ' ',
      el('span', { class: 'hint' }, `${entry.ok ? 'resolved' : 'rejected'} · ${entry.ms.toFixed(1)} ms`));
    item.addEventListener('click', () => {
      name.value = entry.name;
      args.value = entry.args;
      describe();
      checkArgs();
    });
    history.prepend(item);
    while (history.children.length > HISTORY_LIMIT) history.lastElementChild.remove();
  }

  async function call() {
    const parsed = checkArgs();
    const command = name.value.trim();
    if (!parsed.ok || !command) return;
    run.disabled = true;
    outcome.className = 'outcome pending';
    outcome.textContent = `Calling ${command}…`;
    reply.textContent = '';
    const started = performance.now();
    let ok = true;
    let value;
    try {
      value = await invoke(command, parsed.value);
    } catch (error) {
      ok = false;
      value = error;
    }
    const ms = performance.now() - started;
    outcome.className = ok ? 'outcome good' : 'outcome bad';
    outcome.textContent = `${ok ? 'Resolved' : 'Rejected'} in ${ms.toFixed(1)} ms`;
    reply.textContent = ok ? pretty(value) : errorText(value);
    remember({ name: command, args: args.value, ok, ms, time: clock() });
    run.disabled = false;
  }

  search.addEventListener('input', renderList);
  kind.addEventListener('change', renderList);
  list.addEventListener('change', () => {
    name.value = list.value;
    describe();
    checkArgs();
  });
  list.addEventListener('dblclick', call);
  name.addEventListener('input', () => { describe(); checkArgs(); });
  args.addEventListener('input', checkArgs);
  args.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      call();
    }
  });
  run.addEventListener('click', call);
  checkArgs();

  model.onCommands((loaded) => {
    commands = loaded;
    byName.clear();
    for (const c of commands) byName.set(c.name, c);
    renderList();
    describe();
  });
}

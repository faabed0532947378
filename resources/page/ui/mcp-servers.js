// The MCP server list as forms: one card per server (its name, whether it is
// on, and either a program on this computer with its arguments and
// environment, or an address). Members the form does not show are kept as
// they were stored.
import { el } from '../dom.js';
import { pairsEditor } from './pairs.js';

let counter = 0;

const text = (v) => (typeof v === 'string' ? v : '');

// What a stored entry shows in its card.
export function serverFields(entry) {
  const e = entry && typeof entry === 'object' && !Array.isArray(entry) ? entry : {};
  return {
    name: text(e.id) || text(e.name),
    enabled: e.enabled !== false,
    kind: text(e.url).trim() && !text(e.command).trim() ? 'address' : 'program',
    command: text(e.command),
    args: Array.isArray(e.args) ? e.args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join('\n') : '',
    url: text(e.url),
    env: e.env && typeof e.env === 'object' && !Array.isArray(e.env) ? e.env : {},
  };
}

// The entry to store from a card's values, on top of what was stored; a
// sentence naming the server and the field when it cannot be saved.
export function serverEntry(values, original = {}, position = 1) {
  const base = original && typeof original === 'object' && !Array.isArray(original) ? { ...original } : {};
  const name = values.name.trim();
  const who = name ? `The server "${name}"` : `Server ${position}`;
  if (!name) throw `${who} needs a name.`;
  // An entry named by `name` alone keeps that member; others go by `id`.
  if (typeof base.id !== 'string' && typeof base.name === 'string') base.name = name;
  else base.id = name;
  if (values.enabled) delete base.enabled;
  else base.enabled = false;
  if (values.kind === 'address') {
    const url = values.url.trim();
    if (!url) throw `${who} needs its address.`;
    let parsed;
    try { parsed = new URL(url); } catch (e) { throw `${who}: "${url}" is not a web address, such as http://127.0.0.1:3001/mcp.`; }
    if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') throw `${who}: the address must begin with http:// or https://.`;
    delete base.command; delete base.args; delete base.env;
    base.url = url;
  } else {
    const command = values.command.trim();
    if (!command) throw `${who} needs the program to start.`;
    delete base.url;
    base.command = command;
    base.args = values.args.split('\n').map((a) => a.trim()).filter((a) => a !== '');
    if (Object.keys(values.env).length) base.env = values.env;
    else delete base.env;
  }
  return base;
}

// One server's card. remove() is called when the person removes it.
function serverCard(entry, onRemove) {
  const n = ++counter;
  const id = (part) => `mcp-${n}-${part}`;
  const v = serverFields(entry);
  const labelled = (label, input) => el('label', { for: input.id }, label, input);
  const name = el('input', { id: id('name'), class: 'mcp-name', type: 'text', spellcheck: 'false', autocomplete: 'off', placeholder: 'e.g. notes' });
  const enabled = el('input', { id: id('enabled'), type: 'checkbox' });
  const kind = el('select', { id: id('kind') },
    el('option', { value: 'program' }, 'A program on this computer'), el('option', { value: 'address' }, 'A server at an address'));
  const command = el('input', { id: id('command'), class: 'mcp-command', type: 'text', spellcheck: 'false', autocomplete: 'off', placeholder: 'e.g. npx' });
  const args = el('textarea', { id: id('args'), class: 'mcp-args', rows: 3, spellcheck: 'false', placeholder: 'one a line, e.g.\n-y\n@scope/notes-server' });
  const url = el('input', { id: id('url'), class: 'mcp-url', type: 'url', spellcheck: 'false', autocomplete: 'off', placeholder: 'e.g. http://127.0.0.1:3001/mcp' });
  const env = pairsEditor({ id: id('env'), label: 'Environment', nameLabel: 'Variable', valueLabel: 'Value', addLabel: 'Add a variable', namePlaceholder: 'e.g. NOTES_DIR', valuePlaceholder: 'e.g. /home/me/notes' });
  name.value = v.name;
  enabled.checked = v.enabled;
  kind.value = v.kind;
  command.value = v.command;
  args.value = v.args;
  url.value = v.url;
  env.set(v.env);
  const program = el('div', { class: 'mcp-program' }, labelled('Program', command), labelled('Arguments (one a line)', args), env.element);
  const address = el('div', { class: 'mcp-address' }, labelled('Address', url));
  const show = () => { program.hidden = kind.value !== 'program'; address.hidden = kind.value !== 'address'; };
  kind.addEventListener('change', show);
  show();
  const remove = el('button', { type: 'button', class: 'small mcp-remove' }, 'Remove server');
  const legend = el('legend', {}, v.name || 'New server');
  name.addEventListener('input', () => { legend.textContent = name.value.trim() || 'New server'; });
  const element = el('fieldset', { class: 'mcp-server', 'data-server-form': v.name },
    legend,
    el('div', { class: 'row wrap' }, labelled('Name', name), labelled('Runs as', kind), el('label', { class: 'check', for: id('enabled') }, enabled, 'On')),
    program, address, remove);
  remove.addEventListener('click', () => { element.remove(); onRemove(); });
  return {
    element,
    focus: () => name.focus(),
    entry: (position) => serverEntry({ name: name.value, enabled: enabled.checked, kind: kind.value, command: command.value, args: args.value, url: url.value, env: env.read() }, entry, position),
  };
}

// The cards of a list; read() gives the list to store, in card order.
export function serverForms({ id = 'mcp-forms' } = {}) {
  let cards = [];
  const list = el('div', { id, class: 'mcp-forms' });
  const empty = el('p', { class: 'hint', id: `${id}-empty` }, 'No MCP servers yet.');
  const add = el('button', { type: 'button', id: `${id}-add` }, 'Add a server');
  const element = el('div', {}, list, empty, el('div', { class: 'row' }, add));
  const sync = () => { empty.hidden = cards.length > 0; };
  function append(entry) {
    const card = serverCard(entry, () => { cards = cards.filter((c) => c !== card); sync(); });
    cards.push(card);
    list.append(card.element);
    sync();
    return card;
  }
  add.addEventListener('click', () => append({}).focus());
  return {
    element,
    set(servers) { cards = []; list.replaceChildren(); for (const s of servers) append(s); sync(); },
    read() {
      const out = cards.map((c, i) => c.entry(i + 1));
      const names = out.map((e) => (typeof e.id === 'string' ? e.id : e.name));
      const twice = names.find((n, i) => names.indexOf(n) !== i);
      if (twice !== undefined) throw `Two servers are named "${twice}"; give each its own name.`;
      return out;
    },
  };
}

// Project Files: chat projects and their topics, a file browser, project
// scaffolding in a workspace folder, backups of the data folder and the
// terminal.
import { el, put } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { actionButton } from '../ui/action.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { outcomeLine, box, field, confirmed, DECLINED } from '../ui/outcome.js';
import { keepTab, when } from '../ui/units.js';
import { lineEditor } from '../ui/line-editor.js';
import { backupSaved, backupRestored, RESTART_AFTER_RESTORE } from '../ui/backups.js';

// Where the terminal emulator comes from; tests put a stand-in here.
export const terminalDeps = { load: () => import('../ui/terminal.js') };

const IMAGE = /\.(png|jpe?g|gif|webp|bmp|svg|ico)$/i;
const TEXT = /\.(txt|md|json|js|mjs|ts|css|html?|ya?ml|toml|csv|log|py|sh|ini|xml)$/i;

export function parentOf(path) {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

function buildProjects(panel, ctx) {
  const note = outcomeLine({ id: 'chat-projects-outcome' });
  const topics = el('div', { id: 'chat-topics', 'aria-live': 'polite' });
  let chosen = null;
  const list = pagedList({
    id: 'chat-projects', label: 'Chat projects', empty: 'No projects yet.',
    load: () => ctx.invoke('list_projects', {}),
    render: (p) => el('li', { class: 'sys-row', 'data-project': p.id },
      el('button', { type: 'button', class: 'link name', 'aria-pressed': String(chosen && chosen.id === p.id), onclick: () => { chosen = p; showTopics(); list.reload(); } }, p.name),
      el('a', { href: ctx.address('command-center-radial', { project: p.name }) }, 'Open the chat')),
  });
  const form = recordForm({
    id: 'project-form', submitLabel: 'Create project',
    fields: [{ key: 'name', label: 'Project name', required: true }],
    onSubmit: (v) => ctx.invoke('create_project', { name: v.name }),
    onDone: () => { form.set({}); return list.reload(); },
  });
  const topicName = field('New topic', { id: 'chat-topic-name' });
  const addTopic = actionButton({
    label: 'Add topic', id: 'chat-topic-add',
    run: () => ctx.invoke('create_topic', { projectId: chosen.id, name: topicName.input.value.trim() }),
    onDone: () => { topicName.input.value = ''; return showTopics(); },
  });
  async function showTopics() {
    if (!chosen) { topics.replaceChildren(el('p', { class: 'hint' }, 'Choose a project to see its topics.')); return; }
    const project = chosen;
    try {
      const rows = await ctx.invoke('list_topics', { projectId: project.id });
      // replaceChildren writes a null child as the text "null": leave it out.
      put(topics, ...[el('h4', {}, `Topics of ${project.name}`),
        el('ul', { class: 'list' }, (rows || []).map((t) => el('li', { class: 'sys-row', 'data-topic': t.id },
          el('span', { class: 'name' }, t.name),
          actionButton({
            label: 'Delete', small: true,
            run: () => confirmed({ title: `Delete the topic ${t.name}?`, message: 'Its conversation will be removed.' },
              () => ctx.invoke('delete_topic', { projectId: project.id, topicId: t.id })),
            onDone: (v) => (v === DECLINED ? undefined : showTopics()),
          }).element))),
        (rows || []).length ? null : el('p', { class: 'hint' }, 'No topics yet.'),
        el('div', { class: 'row' }, topicName.element, addTopic.element)].filter(Boolean));
    } catch (e) { note.fail(e); }
  }
  panel.append(box('Chat projects', list.element, form.element, note.element), box('Topics', topics));
  list.reload();
  showTopics();
}

function buildFiles(panel, ctx) {
  const where = field('Folder', { id: 'files-path' });
  const note = outcomeLine({ id: 'files-outcome' });
  const preview = el('div', { id: 'files-preview', class: 'sys-reader', 'aria-live': 'polite', hidden: true });
  const search = field('Search below this folder', { id: 'files-search', type: 'search' });
  const hits = el('ul', { id: 'files-hits', class: 'list', 'aria-label': 'Search results' });
  // One operation at a time: copy, move or rename, with its target typed here.
  const opLabel = el('span', { id: 'files-op-label' });
  const opInput = el('input', { type: 'text', id: 'files-op-target', spellcheck: 'false', 'aria-labelledby': 'files-op-label' });
  const opGo = el('button', { type: 'submit', id: 'files-op-go' }, 'Go');
  const opCancel = el('button', { type: 'button', class: 'small', id: 'files-op-cancel' }, 'Cancel');
  const opForm = el('form', { id: 'files-op', class: 'row', hidden: true }, opLabel, opInput, opGo, opCancel);
  let pending = null; // { entry, kind }
  let path = '';

  const list = pagedList({
    id: 'files-list', label: 'Files', empty: 'Nothing to list here: files and folders whose names start with a dot are not shown.', pageSize: 100,
    load: () => ctx.invoke('fs_list_dir', { path }),
    render: (e) => el('li', { class: 'sys-row file-row', 'data-name': e.name, 'data-dir': String(e.is_dir) },
      el('button', { type: 'button', class: 'link name', onclick: () => openEntry(e) }, `${e.is_dir ? '📁 ' : ''}${e.name}`),
      el('span', { class: 'hint' }, when(e.modified_unix)),
      e.is_dir ? null : el('button', { type: 'button', class: 'small', onclick: () => ask(e, 'copy') }, 'Copy'),
      el('button', { type: 'button', class: 'small', onclick: () => ask(e, 'move') }, 'Move'),
      el('button', { type: 'button', class: 'small', onclick: () => ask(e, 'rename') }, 'Rename'),
      actionButton({
        label: 'Delete', small: true,
        run: () => confirmed({ title: `Delete ${e.name}?`, message: e.is_dir ? 'The folder and everything in it will be deleted.' : 'The file will be deleted.' },
          () => ctx.invoke('fs_delete_item', { path: e.path })),
        onDone: (v) => { if (v !== DECLINED) { note.ok(`${e.name} deleted.`); return list.reload(); } return undefined; },
      }).element),
  });

  function ask(entry, kind) {
    pending = { entry, kind };
    opForm.hidden = false;
    opLabel.textContent = kind === 'rename' ? `New name for ${entry.name}` : `${kind === 'copy' ? 'Copy' : 'Move'} ${entry.name} into folder`;
    opInput.value = kind === 'rename' ? entry.name : path;
    opInput.focus();
  }
  opCancel.addEventListener('click', () => { pending = null; opForm.hidden = true; });
  opForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!pending) return;
    const { entry, kind } = pending;
    const target = opInput.value.trim();
    opGo.disabled = true;
    try {
      const made = kind === 'copy' ? await ctx.invoke('fs_copy_file', { srcPath: entry.path, destDir: target })
        : kind === 'move' ? await ctx.invoke('fs_move_item', { srcPath: entry.path, destDir: target })
          : await ctx.invoke('fs_rename_item', { path: entry.path, newName: target });
      note.ok(`${kind === 'copy' ? 'Copied' : kind === 'move' ? 'Moved' : 'Renamed'} to ${made}`);
      pending = null;
      opForm.hidden = true;
      await list.reload();
    } catch (e) { note.fail(e); } finally { opGo.disabled = false; }
  });

  async function go(next) {
    path = next;
    where.input.value = next;
    preview.hidden = true;
    opForm.hidden = true;
    pending = null;
    note.clear();
    await list.reload({ keepPage: false });
  }
  async function openEntry(e) {
    if (e.is_dir) return go(e.path);
    preview.hidden = false;
    preview.replaceChildren(el('p', { class: 'hint' }, `Opening ${e.name}…`));
    try {
      if (IMAGE.test(e.name)) {
        const url = await ctx.invoke('fs_read_image_data_url', { path: e.path });
        preview.replaceChildren(el('h4', {}, e.name), el('img', { src: url, alt: e.name, class: 'file-image' }));
      } else if (TEXT.test(e.name)) {
        const body = await ctx.invoke('fs_read_text_file', { path: e.path });
        preview.replaceChildren(el('h4', {}, e.name), el('pre', { class: 'sys-code' }, body.length > 200000 ? `${body.slice(0, 200000)}\n…` : body));
      } else {
        preview.replaceChildren(el('h4', {}, e.name), el('p', { class: 'hint' }, 'No preview for this kind of file.'));
      }
    } catch (err) { preview.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(err))); }
    return undefined;
  }

  const folderName = field('New folder', { id: 'files-new-folder' });
  const mkdir = actionButton({
    label: 'Create folder', id: 'files-mkdir',
    run: () => ctx.invoke('fs_create_folder', { parentPath: path, name: folderName.input.value.trim() }),
    onDone: () => { note.ok(`Folder ${folderName.input.value.trim()} created.`); folderName.input.value = ''; return list.reload(); },
  });
  const find = actionButton({
    label: 'Search', id: 'files-search-go',
    run: () => ctx.invoke('fs_search', { root: path, query: search.input.value }),
    onDone: (rows) => {
      hits.replaceChildren(...(rows || []).map((e) => el('li', {},
        el('button', { type: 'button', class: 'link', onclick: () => (e.is_dir ? go(e.path) : go(parentOf(e.path)).then(() => openEntry(e))) }, e.path))));
      if (!(rows || []).length) hits.replaceChildren(el('li', { class: 'hint' }, 'Nothing found.'));
    },
  });
  where.input.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(where.input.value.trim()); });
  panel.append(
    box('Files',
      el('div', { class: 'row' }, where.element,
        el('button', { type: 'button', class: 'small', id: 'files-open', onclick: () => go(where.input.value.trim()) }, 'Open'),
        el('button', { type: 'button', class: 'small', id: 'files-up', onclick: () => go(parentOf(path)) }, 'Up')),
      opForm, note.element, list.element,
      el('div', { class: 'row' }, folderName.element, mkdir.element)),
    box('Preview', preview),
    box('Search', el('div', { class: 'row' }, search.element, find.element), hits));
  const start = ctx.params.path;
  (start ? Promise.resolve(start) : ctx.invoke('get_home_dir', {})).then(go, (e) => note.fail(e));
}

function buildWorkspace(panel, ctx) {
  const dir = field('Workspace folder', { id: 'workspace-dir' });
  const note = outcomeLine({ id: 'workspace-outcome' });
  const folders = pagedList({
    id: 'workspace-folders', label: 'Project folders', empty: 'No project folders in this workspace.',
    load: () => (dir.input.value.trim() ? ctx.invoke('list_project_folders', { workspaceDir: dir.input.value.trim() }) : []),
    render: (name) => el('li', { class: 'sys-row' },
      el('span', { class: 'name' }, name),
      el('a', { href: ctx.address('projects', { tab: 'files', path: `${dir.input.value.trim().replace(/\/+$/, '')}/${name}` }) }, 'Browse')),
  });
  const pick = actionButton({
    label: 'Choose…', small: true, id: 'workspace-pick',
    run: () => ctx.invoke('pick_folder_dialog', {}),
    onDone: (chosen) => { if (chosen) { dir.input.value = chosen; return folders.reload(); } return undefined; },
  });
  const form = recordForm({
    id: 'scaffold-form', submitLabel: 'Create project folder',
    fields: [{ key: 'projectName', label: 'Project name', required: true }],
    onSubmit: (v) => ctx.invoke('scaffold_project', { workspaceDir: dir.input.value.trim(), projectName: v.projectName }),
    onDone: (made) => { note.ok(`Created ${made}`); form.set({}); return folders.reload(); },
  });
  dir.input.addEventListener('change', () => folders.reload());
  panel.append(
    box('Workspace', el('div', { class: 'row' }, dir.element, pick.element,
      el('button', { type: 'button', class: 'small', onclick: () => folders.reload() }, 'List')), folders.element, note.element),
    box('New project', form.element),
    box('Folders of the program', el('div', { class: 'row' },
      actionButton({ label: 'Open the logs folder', small: true, run: () => ctx.invoke('open_logs_folder', {}) }).element,
      actionButton({ label: 'Open the presets folder', small: true, run: () => ctx.invoke('open_presets_folder', {}) }).element)));
  ctx.invoke('get_documents_dir', {}).then((d) => { if (!dir.input.value) dir.input.value = d; return folders.reload(); }, (e) => note.fail(e));
}

function buildBackups(panel, ctx) {
  const note = outcomeLine({ id: 'backup-outcome' });
  const result = el('div', { id: 'backup-result', 'aria-live': 'polite' });
  const replaced = el('ul', { id: 'backup-replaced', class: 'list', 'aria-label': 'What a restore replaces' });
  let dataDir = '';
  async function loadData() {
    try {
      dataDir = `${String(await ctx.invoke('get_home_dir', {})).replace(/\/+$/, '')}/.dravik`;
      const rows = await ctx.invoke('fs_list_dir', { path: dataDir });
      replaced.replaceChildren(...rows.map((e) => el('li', {}, `${e.name}${e.is_dir ? '/' : ''}`)));
      return rows;
    } catch (e) { replaced.replaceChildren(el('li', { class: 'hint' }, ctx.errorText(e))); return []; }
  }
  const create = actionButton({
    label: 'Make a backup…', id: 'backup-create',
    run: () => { note.clear(); return ctx.invoke('backup_create', {}); },
    onDone: (r) => {
      result.replaceChildren(backupSaved(r));
      note.ok('Backup made.');
      return loadData();
    },
  });
  const restore = actionButton({
    label: 'Restore a backup…', id: 'backup-restore',
    run: async () => {
      note.clear();
      const rows = await loadData();
      return confirmed({
        title: 'Restore a backup?',
        message: `The backup you choose replaces the whole data folder ${dataDir} (${rows.length} entries: ${rows.map((e) => e.name).join(', ')}). The current folder is kept beside it as .dravik.pre-restore-….`,
        confirmLabel: 'Choose the backup and restore',
      }, () => ctx.invoke('backup_restore', {}));
    },
    onDone: async (r) => {
      if (r === DECLINED) return;
      result.replaceChildren(backupRestored(r));
      note.ok(RESTART_AFTER_RESTORE);
      await loadData();
    },
  });
  panel.append(
    box('Backups', el('p', { class: 'hint' }, 'A backup is a zip of the whole data folder: settings, conversations, skills and the backend store.'),
      el('div', { class: 'row' }, create.element, restore.element), note.element, result),
    box('What a restore replaces', replaced));
  loadData();
  // Opened again, the tab lists the data folder as it is now.
  return () => { loadData(); };
}

function buildTerminal(panel, ctx, state) {
  const host = el('div', { id: 'terminal', class: 'terminal-host' });
  const note = outcomeLine({ id: 'terminal-outcome' });
  // A shell that has ended (exit typed, or ended elsewhere) refuses what is
  // sent in the words of its pipe; the page says what became of the line.
  const send = (name, args) => ctx.invoke(name, args).catch((e) => {
    const text = ctx.errorText(e);
    if (/disconnected channel|No terminal process/.test(text)) {
      const what = args.input !== undefined ? `"${args.input.replace(/\r?\n$/, '')}" was not run` : 'the key was not sent';
      note.fail(`The shell has ended, so ${what}. Press New shell to start another.`);
    } else note.fail(e);
  });
  const control = (label, key) => el('button', { type: 'button', class: 'small', onclick: () => send('send_terminal_control', { control: key }) }, label);
  const restart = actionButton({
    label: 'New shell', small: true, id: 'terminal-restart',
    run: () => { note.clear(); if (state.term) state.term.write('\r\n'); return ctx.invoke('spawn_terminal', {}); },
    onDone: () => { if (state.term) state.term.focus(); },
  });
  panel.append(box('Terminal',
    el('p', { class: 'hint' }, 'The shell takes a line at a time: edit it here, Enter runs it, Up and Down bring back earlier lines.'),
    el('div', { class: 'row' }, control('Ctrl+C', 'C'), control('Ctrl+D', 'D'), restart.element), host, note.element));
  state.started = (async () => {
    const { openTerminal, COLUMNS } = await terminalDeps.load();
    const editor = lineEditor({ columns: COLUMNS });
    // Keys and output take turns on the screen, each after the one before
    // has been drawn, so the line always stands after the latest output.
    let turn = Promise.resolve();
    const inTurn = (work) => { turn = turn.then(work).catch((e) => note.fail(e)); return turn; };
    const typed = (data) => inTurn(async () => {
      const { echo, lines, controls } = editor.key(data);
      if (echo) await term.write(echo);
      for (const input of lines) await send('send_terminal_input', { input });
      for (const key of controls) await send('send_terminal_control', { control: key });
    });
    const term = await openTerminal(host, { onData: typed });
    state.term = term;
    ctx.listen('terminal-output', ({ payload }) => inTurn(async () => {
      await term.write(editor.beforeOutput() + (typeof payload === 'string' ? payload : String(payload ?? '')));
      const again = editor.afterOutput(term.column());
      if (again) await term.write(again);
    }));
    await ctx.invoke('spawn_terminal', {});
    host.dataset.ready = 'true';
    term.focus();
  })().catch((e) => note.fail(e));
}

export function mount(root, ctx) {
  const state = { term: null, started: null };
  const view = tabs({
    id: 'projects-tabs',
    selected: ctx.params.tab || 'files',
    onChange: (key) => keepTab(ctx, key),
    items: [
      { key: 'files', label: 'Files', build: (p) => buildFiles(p, ctx) },
      { key: 'chats', label: 'Chat projects', build: (p) => buildProjects(p, ctx) },
      { key: 'workspace', label: 'Workspace', build: (p) => buildWorkspace(p, ctx) },
      { key: 'backups', label: 'Backups', build: (p) => buildBackups(p, ctx) },
      { key: 'terminal', label: 'Terminal', build: (p) => buildTerminal(p, ctx, state) },
    ],
  });
  root.replaceChildren(view.element);
  return async () => {
    if (!state.started) return;
    await state.started;
    // The shell ends with the view: its output has nowhere to go once the view is closed.
    if (state.term) {
      state.term.dispose();
      ctx.invoke('kill_terminal', {}).catch(() => {});
    }
  };
}

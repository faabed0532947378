import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, terminalDeps, parentOf } = await import(page('views/projects.js'));

async function open(c, tab, params = {}) {
  const root = document.createElement('div');
  document.body.append(root);
  const cleanup = mount(root, fakeContext(c, { view: { id: 'projects' }, params: { tab, ...params } }));
  await settle(10);
  return { root, cleanup };
}
const yes = async () => { await settle(); document.querySelector('dialog [data-confirm="yes"]').click(); await settle(10); };

// A small file tree: path -> true for folders, text for files.
function filesCore(tree) {
  const list = (path) => Object.keys(tree).filter((p) => parentOf(p) === path)
    .map((p) => ({ name: p.slice(p.lastIndexOf('/') + 1), is_dir: tree[p] === true, path: p, modified_unix: 0 }));
  const name = (p) => p.slice(p.lastIndexOf('/') + 1);
  return fakeCore({
    get_home_dir: () => '/h',
    fs_list_dir: ({ path }) => { if (tree[path] !== true) throw `Not a folder: ${path}`; return list(path); },
    fs_copy_file: ({ srcPath, destDir }) => { const to = `${destDir}/copy of ${name(srcPath)}`; tree[to] = tree[srcPath]; return to; },
    fs_rename_item: ({ path, newName }) => { const to = `${parentOf(path)}/${newName}`; tree[to] = tree[path]; delete tree[path]; return to; },
    fs_move_item: ({ srcPath, destDir }) => { const to = `${destDir}/${name(srcPath)}`; tree[to] = tree[srcPath]; delete tree[srcPath]; return to; },
    fs_delete_item: ({ path }) => { delete tree[path]; return null; },
    fs_create_folder: ({ parentPath, name: n }) => { tree[`${parentPath}/${n}`] = true; return null; },
    fs_read_text_file: ({ path }) => tree[path],
    fs_read_image_data_url: () => 'data:image/png;base64,AAAA',
    fs_search: ({ query }) => Object.keys(tree).filter((p) => p.includes(query)).map((p) => ({ name: name(p), is_dir: tree[p] === true, path: p })),
  });
}

test('parent folders', () => {
  for (const [path, parent] of [['/h/a/b', '/h/a'], ['/h/a/', '/h'], ['/h', '/'], ['/', '/']]) assert.equal(parentOf(path), parent, path);
});

test('the browser opens folders, copies and renames a file, and deletes only after confirmation', async () => {
  const tree = { '/': true, '/h': true, '/h/docs': true, '/h/docs/note.txt': 'hello', '/h/pic.png': 'x' };
  const c = filesCore(tree);
  const { root } = await open(c, 'files');
  assert.equal(root.querySelector('#files-path').value, '/h');
  assert.deepEqual(all(root, '#files-list .name'), ['📁 docs', 'pic.png']);
  root.querySelector('[data-name="docs"] .name').click();
  await settle(10);
  assert.deepEqual(all(root, '#files-list .name'), ['note.txt']);
  root.querySelector('[data-name="note.txt"] .name').click();
  await settle();
  assert.equal(text(root, '#files-preview pre'), 'hello');

  const button = (row, label) => [...root.querySelectorAll(`[data-name="${row}"] button`)].find((b) => b.textContent === label);
  const go = async (target) => { root.querySelector('#files-op-target').value = target; root.querySelector('#files-op').dispatchEvent(new Event('submit', { cancelable: true })); await settle(10); };
  button('note.txt', 'Copy').click();
  assert.equal(root.querySelector('#files-op-target').value, '/h/docs');
  await go('/h/docs');
  assert.deepEqual(c.calls.find((x) => x.name === 'fs_copy_file').args, { srcPath: '/h/docs/note.txt', destDir: '/h/docs' });
  assert.deepEqual(all(root, '#files-list .name'), ['note.txt', 'copy of note.txt']);
  button('copy of note.txt', 'Rename').click();
  assert.equal(root.querySelector('#files-op-target').value, 'copy of note.txt');
  await go('kept.txt');
  assert.deepEqual(c.calls.find((x) => x.name === 'fs_rename_item').args, { path: '/h/docs/copy of note.txt', newName: 'kept.txt' });
  assert.equal(text(root, '#files-outcome'), 'Renamed to /h/docs/kept.txt');
  assert.ok(root.querySelector('#files-op').hidden);

  button('kept.txt', 'Delete').click();
  await settle();
  document.querySelector('dialog [data-confirm="no"]').click();
  await settle();
  assert.ok('/h/docs/kept.txt' in tree);
  button('kept.txt', 'Delete').click();
  await yes();
  assert.ok(!('/h/docs/kept.txt' in tree));
  assert.deepEqual(all(root, '#files-list .name'), ['note.txt']);

  root.querySelector('#files-up').click();
  await settle(10);
  root.querySelector('[data-name="pic.png"] .name').click();
  await settle();
  assert.equal(root.querySelector('#files-preview img').getAttribute('src'), 'data:image/png;base64,AAAA');

  root.querySelector('#files-search').value = 'note';
  root.querySelector('#files-search-go').click();
  await settle();
  assert.deepEqual(all(root, '#files-hits li'), ['/h/docs/note.txt']);
});

test('a refused move shows the core sentence and keeps the operation open', async () => {
  const tree = { '/h': true, '/h/a.txt': 'a' };
  const c = filesCore(tree);
  c.invoke = ((inner) => (name, args) => (name === 'fs_move_item' ? (c.calls.push({ name, args }), Promise.reject('Destination is not a folder')) : inner(name, args)))(c.invoke);
  const root = document.createElement('div');
  mount(root, fakeContext(c, { params: { tab: 'files' } }));
  await settle(10);
  [...root.querySelectorAll('[data-name="a.txt"] button')].find((b) => b.textContent === 'Move').click();
  root.querySelector('#files-op-target').value = '/nowhere';
  root.querySelector('#files-op').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.equal(text(root, '#files-outcome'), 'Destination is not a folder');
  assert.ok(!root.querySelector('#files-op').hidden);
});

test('a backup is made, and a restore says what it replaces before it runs', async () => {
  const c = fakeCore({
    get_home_dir: () => '/h',
    fs_list_dir: () => [{ name: 'config.json', is_dir: false, path: '/h/.dravik/config.json' }, { name: 'skills', is_dir: true, path: '/h/.dravik/skills' }],
    backup_create: () => ({ path: '/h/b.zip', size_bytes: 2048, file_count: 3 }),
    backup_restore: () => ({ restored_from: '/h/b.zip', file_count: 3, backup_of_existing: '/h/.dravik.pre-restore-2026' }),
  });
  const { root } = await open(c, 'backups');
  assert.deepEqual(all(root, '#backup-replaced li'), ['config.json', 'skills/']);
  root.querySelector('#backup-create').click();
  await settle();
  assert.equal(text(root, '#backup-result'), 'Saved 3 files (2.05 KB) to /h/b.zip');
  root.querySelector('#backup-restore').click();
  await settle();
  assert.match(document.querySelector('dialog').textContent, /replaces the whole data folder \/h\/\.dravik \(2 entries: config\.json, skills\)/);
  assert.ok(!c.calls.some((x) => x.name === 'backup_restore'));
  await yes();
  assert.match(text(root, '#backup-result'), /Restored 3 files from \/h\/b\.zip; the previous data folder is now \/h\/\.dravik\.pre-restore-2026/);
});

test('the terminal edits the line, sends it whole on Enter, and sends controls', async () => {
  const written = [];
  let typed = null;
  let disposed = false;
  terminalDeps.load = async () => ({
    COLUMNS: 80,
    openTerminal: async (host, { onData }) => {
      typed = onData;
      return { write: async (t) => { written.push(t); }, column: () => 2, focus() {}, dispose() { disposed = true; } };
    },
  });
  const c = fakeCore({ spawn_terminal: () => 'Terminal spawned', send_terminal_input: () => null, send_terminal_control: () => null, kill_terminal: () => null });
  const { root, cleanup } = await open(c, 'terminal');
  assert.equal(root.querySelector('#terminal').dataset.ready, 'true');
  assert.ok(c.calls.some((x) => x.name === 'spawn_terminal'));
  c.emit('terminal-output', '$ ');
  // Key by key, as the terminal reports them: nothing goes to the shell before Enter.
  for (const k of 'echo hellp') typed(k);
  typed('\x7f'); typed('o');
  await settle();
  const sent = () => c.calls.filter((x) => x.name.startsWith('send_terminal')).map((x) => [x.name, x.args]);
  assert.deepEqual(sent(), []);
  assert.ok(written.includes('e'), 'each key is echoed');
  typed('\r');
  await settle();
  c.emit('terminal-output', 'echo hello\r\nhello\r\n$ ');
  await settle();
  assert.ok(written.includes('echo hello\r\nhello\r\n$ '));
  typed('\x1b[A'); typed('\r');
  typed('\x03');
  await settle();
  [...root.querySelectorAll('button')].find((b) => b.textContent === 'Ctrl+D').click();
  await settle();
  assert.deepEqual(sent(), [['send_terminal_input', { input: 'echo hello' }], ['send_terminal_input', { input: 'echo hello' }],
    ['send_terminal_control', { control: 'C' }], ['send_terminal_control', { control: 'D' }]]);
  const fn = await cleanup;
  await fn();
  assert.ok(disposed);
  assert.ok(c.calls.some((x) => x.name === 'kill_terminal'));
});

test('a refused line says why and stays in the history', async () => {
  let typed = null;
  terminalDeps.load = async () => ({
    openTerminal: async (host, { onData }) => { typed = onData; return { write: async () => {}, column: () => 0, focus() {}, dispose() {} }; },
  });
  let refusal = 'No terminal process';
  const c = fakeCore({ spawn_terminal: () => 'Terminal spawned', send_terminal_input: () => { throw refusal; }, kill_terminal: () => null });
  const { root, cleanup } = await open(c, 'terminal');
  typed('ls\r');
  await settle();
  assert.equal(text(root, '#terminal-outcome'), 'The shell has ended, so "ls" was not run. Press New shell to start another.');
  // The shell ended by exit: the pipe's words are not shown either.
  refusal = 'Failed to send input: sending on a disconnected channel';
  typed('\x1b[A'); typed('\r');
  await settle();
  assert.equal(text(root, '#terminal-outcome'), 'The shell has ended, so "ls" was not run. Press New shell to start another.');
  assert.deepEqual(c.calls.filter((x) => x.name === 'send_terminal_input').map((x) => x.args.input), ['ls', 'ls']);
  await (await cleanup)();
});

test('chat projects list their topics; topics are added and deleted', async () => {
  const topics = [{ id: 't1', name: 'General' }];
  const c = fakeCore({
    get_home_dir: () => '/h', fs_list_dir: () => [],
    list_projects: () => [{ id: 'p1', name: 'Demo' }],
    list_topics: ({ projectId }) => (projectId === 'p1' ? topics.slice() : []),
    create_topic: ({ name }) => { topics.push({ id: 't2', name }); return topics.at(-1); },
    delete_topic: ({ topicId }) => { topics.splice(topics.findIndex((t) => t.id === topicId), 1); return null; },
  });
  const { root } = await open(c, 'chats');
  root.querySelector('[data-project="p1"] .name').click();
  await settle();
  assert.deepEqual(all(root, '#chat-topics .name'), ['General']);
  root.querySelector('#chat-topic-name').value = 'Ideas';
  root.querySelector('#chat-topic-add').click();
  await settle(10);
  assert.deepEqual(c.calls.find((x) => x.name === 'create_topic').args, { projectId: 'p1', name: 'Ideas' });
  assert.deepEqual(all(root, '#chat-topics .name'), ['General', 'Ideas']);
  root.querySelector('[data-topic="t1"] button').click();
  await yes();
  assert.deepEqual(c.calls.find((x) => x.name === 'delete_topic').args, { projectId: 'p1', topicId: 't1' });
  assert.deepEqual(all(root, '#chat-topics .name'), ['Ideas']);
});

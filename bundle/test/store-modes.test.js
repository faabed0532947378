'use strict';
// The databases in the data directory are the user's alone: the file and the
// WAL and shared-memory files SQLite makes beside it are 0600, whatever the
// umask, and a file an older version left wider is closed when opened.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const store = require('../lib/store');
const { openWorkspace } = require('../lib/team-host/workspace');

function tempDir(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-store-modes-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  return root;
}

function modes(folder) {
  const out = {};
  for (const name of fs.readdirSync(folder)) out[name] = fs.statSync(path.join(folder, name)).mode & 0o777;
  return out;
}

const cases = [
  {
    label: 'backend store',
    open: (folder) => {
      const db = store.open(path.join(folder, store.DB_FILE_NAME));
      db.exec('CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1)');
      return () => db.close();
    },
    file: store.DB_FILE_NAME,
  },
  {
    label: 'team host workspace',
    open: (folder) => {
      const ws = openWorkspace(folder);
      return () => ws.db.close();
    },
    file: 'workspace.sqlite3',
  },
];

for (const c of cases) {
  test(`${c.label}: database, WAL and shared memory are 0600`, (t) => {
    const folder = path.join(tempDir(t), '.dravik');
    const previous = process.umask(0o022);
    t.after(() => process.umask(previous));
    for (const older of [false, true]) {
      if (older) {
        for (const name of fs.readdirSync(folder)) fs.chmodSync(path.join(folder, name), 0o644);
      }
      const close = c.open(folder);
      const seen = modes(folder);
      assert.ok(seen[c.file] !== undefined, JSON.stringify(seen));
      assert.ok(seen[`${c.file}-wal`] !== undefined, JSON.stringify(seen));
      for (const [name, mode] of Object.entries(seen)) {
        assert.equal(mode, 0o600, `${name} is ${mode.toString(8)} (older file: ${older})`);
      }
      close();
    }
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  });
}

// The data folder is where it was when node:os found the home: the streamed
// message's runtime reads HOME itself, to spare loading node:os.
test('the data folder is found under the home node:os finds, whatever HOME holds', () => {
  const { dataDir } = require('../lib/data-dir');
  const saved = process.env.HOME;
  for (const home of ['/somewhere/else', '', undefined]) {
    if (home === undefined) delete process.env.HOME;
    else process.env.HOME = home;
    try {
      assert.equal(dataDir(), path.join(os.homedir(), '.dravik'), `HOME ${JSON.stringify(home)}`);
    } finally {
      if (saved === undefined) delete process.env.HOME;
      else process.env.HOME = saved;
    }
  }
});

'use strict';
// Files only this user may read, written through a private temporary file, an
// fsync and a rename, so a reader never sees half a file and a crash leaves
// either the old file or the new one.
const fs = require('node:fs');
const path = require('node:path');

let counter = 0;

function writePrivateFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  counter += 1;
  const tmp = `${file}.${process.pid}.${Date.now()}.${counter}.tmp`;
  try {
    const fd = fs.openSync(tmp, 'wx', 0o600);
    try {
      fs.writeFileSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
}

// SQLite gives a database's journal, WAL and shared-memory files the mode of
// the database itself, so a database that is 0600 before it is opened keeps
// them all private. Files an older version left wider are closed to 0600.
function preparePrivateDatabase(file) {
  // The usual case, an existing store, is told by stat results alone: a
  // failure thrown costs a fresh run more than the call itself.
  let own = fs.lstatSync(file, { throwIfNoEntry: false });
  if (!own) {
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    try {
      fs.closeSync(fs.openSync(file, 'wx', 0o600));
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    own = fs.lstatSync(file, { throwIfNoEntry: false });
  }
  for (const name of [file, `${file}-wal`, `${file}-shm`, `${file}-journal`]) {
    try {
      const st = name === file ? own : fs.lstatSync(name, { throwIfNoEntry: false });
      if (st && (st.mode & 0o777) !== 0o600) fs.chmodSync(name, 0o600);
    } catch {
      // Not ours to change: the database opens as before.
    }
  }
}

module.exports = { writePrivateFile, preparePrivateDatabase };

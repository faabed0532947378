'use strict';
// The backend's one database file in the data directory. One-shot runs, the
// worker lanes and the bridge all open it at the same time, so it runs in WAL
// mode (readers never wait for the writer) with a busy timeout for writers.
const fs = require('node:fs');
const path = require('node:path');
const { OperationError } = require('./envelope');
const { dataDir } = require('./data-dir');
const { loadSteps, latestVersion } = require('./migrations');
const { preparePrivateDatabase } = require('./private-file');

const DB_FILE_NAME = 'backend.sqlite3';
// Long enough to outwait another process's write, well inside the read lane's budget.
const BUSY_TIMEOUT_MS = 10000;

function defaultFile() {
  return path.join(dataDir(), DB_FILE_NAME);
}

function userVersion(db) {
  return db.pragma('user_version', { simple: true });
}

function refuseNewer(version) {
  if (version > latestVersion) {
    throw new OperationError(
      `The data store was written by a newer version of the program (schema ${version}, this one knows ${latestVersion})`,
    );
  }
}

function migrate(db, version) {
  if (version === latestVersion) return;
  // IMMEDIATE takes the write lock first, so of several processes opening a
  // fresh file at once exactly one applies each step.
  db.transaction(() => {
    const current = userVersion(db);
    refuseNewer(current);
    for (const step of loadSteps().slice(current)) step.up(db);
    db.pragma(`user_version = ${latestVersion}`);
  }).immediate();
}

// The native module, loaded from its own file, so opening skips the
// package's search of its build folders; a build elsewhere is left to that
// search (null). A spare runtime loads it while it waits (1-3 ms).
let nativeBinding;
function nativeAddon() {
  if (nativeBinding === undefined) {
    // Beside the package's lib/ folder, found from its main module: that
    // lookup is the one the require above made already, so it costs nothing.
    const file = path.join(path.dirname(require.resolve('better-sqlite3')), '..', 'build', 'Release', 'better_sqlite3.node');
    nativeBinding = fs.existsSync(file) ? require(file) : null;
  }
  return nativeBinding;
}

function openOnce(Database, file) {
  const db = new Database(file, { timeout: BUSY_TIMEOUT_MS, nativeBinding: nativeAddon() });
  try {
    db.exec('PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON');
    // One read of the version: a current store opens without the steps.
    const version = userVersion(db);
    refuseNewer(version);
    migrate(db, version);
    require('./scheduler-wake').publishWakeIfMissing(db);
  } catch (err) {
    db.close();
    throw err;
  }
  return db;
}

function open(file = defaultFile()) {
  // Loaded here so operations without storage start without the native module.
  const Database = require('better-sqlite3');
  preparePrivateDatabase(file);
  // Turning a fresh file to WAL while another process opens it can answer
  // "database is locked" at once, without waiting: the open is tried again
  // within the same time a busy write would wait.
  const deadline = Date.now() + BUSY_TIMEOUT_MS;
  for (let pause = 5; ; pause = Math.min(pause * 2, 100)) {
    try {
      return openOnce(Database, file);
    } catch (err) {
      if (!err || err.code !== 'SQLITE_BUSY' || Date.now() + pause > deadline) throw err;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, pause);
    }
  }
}

module.exports = { DB_FILE_NAME, BUSY_TIMEOUT_MS, dataDir, defaultFile, open, nativeAddon };

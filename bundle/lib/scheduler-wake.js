'use strict';
// What the core's scheduler reads each tick instead of starting a runtime to
// ask: the earliest moment a scheduled job is due, whether the continuous
// operations are switched on, and when work left mid-way is due for the
// supervisor. Kept beside the store as scheduler-wake.json and written again
// by every change of those, so a tick with nothing due does nothing:
//   {"jobsDueAt": MS|null, "continuousOps": BOOL, "supervisorDueAt": MS|null}
// A file that cannot be written is removed: the core then asks every tick.
const fs = require('node:fs');
const path = require('node:path');
const { writePrivateFile } = require('./private-file');
const { diag } = require('./stdio');

const FILE_NAME = 'scheduler-wake.json';
// A job still marked as running after this long was cut short (the process
// ended mid-run) and is due again.
const STALE_RUN_MS = 30 * 60_000;
// Work still marked as working after this long is blocked by the supervisor.
const STALE_WORK_MS = 30 * 60_000;

function wakeFile(db) {
  return db.memory ? null : path.join(path.dirname(db.name), FILE_NAME);
}

function wakeState(db) {
  const jobs = db
    .prepare(
      `SELECT MIN(CASE WHEN running_at_ms IS NULL THEN next_run_ms ELSE MAX(next_run_ms, running_at_ms + ?) END) AS due
         FROM scheduled_jobs WHERE enabled = 1 AND next_run_ms IS NOT NULL`,
    )
    .get(STALE_RUN_MS);
  const settings = db.prepare('SELECT enabled FROM co_settings WHERE id = 1').get();
  const working = db.prepare("SELECT MIN(updated_at) AS since FROM co_work_items WHERE state = 'working'").get();
  return {
    jobsDueAt: jobs.due ?? null,
    continuousOps: Boolean(settings && settings.enabled === 1),
    supervisorDueAt: working.since === null ? null : working.since + STALE_WORK_MS,
  };
}

// Writes the file when what it says has changed.
function publishWake(db) {
  const file = wakeFile(db);
  if (!file) return;
  const text = `${JSON.stringify(wakeState(db))}\n`;
  try {
    if (fs.readFileSync(file, 'utf8') === text) return;
  } catch {
    // Missing or unreadable: written below.
  }
  try {
    writePrivateFile(file, text);
  } catch (err) {
    diag(`could not write ${file}: ${err.message}`);
    fs.rmSync(file, { force: true });
  }
}

// For a store opened for the first time since the file went missing. One
// an older version left readable by others is closed to 0600, as the
// store's own files are.
function publishWakeIfMissing(db) {
  const file = wakeFile(db);
  if (!file) return;
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    publishWake(db);
    return;
  }
  if ((stat.mode & 0o077) !== 0) fs.chmodSync(file, 0o600);
}

module.exports = { FILE_NAME, STALE_RUN_MS, STALE_WORK_MS, wakeState, publishWake, publishWakeIfMissing };

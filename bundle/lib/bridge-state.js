'use strict';
// Files the bridge shares with the one-shot bridge operations: its live state
// (port, pid, connected companions) and the digest of the companion token.
// Only the digest of the companion token is kept on disk; the token itself is
// shown once, when it is made.
//
// The core asks the bridge's operator-status endpoint only after the state
// file's text has changed (or while it shows the operator at work), so the
// bridge writes the state anew whenever what that endpoint answers changes.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const store = require('./store');
const { writePrivateFile } = require('./private-file');

const STATE_FILE = 'bridge-state.json';
const COMPANION_DIGEST_FILE = 'bridge-companion-token.sha256';

function statePath() {
  return path.join(store.dataDir(), STATE_FILE);
}

function digestPath() {
  return path.join(store.dataDir(), COMPANION_DIGEST_FILE);
}

function writeState(state) {
  writePrivateFile(statePath(), JSON.stringify(state));
}

function removeState(pid) {
  const state = readState();
  if (state && state.pid === pid) fs.rmSync(statePath(), { force: true });
}

function readState() {
  try {
    const state = JSON.parse(fs.readFileSync(statePath(), 'utf8'));
    return state && typeof state === 'object' ? state : null;
  } catch {
    return null;
  }
}

function alive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

function sha256(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest();
}

function regenerateCompanionToken() {
  const token = crypto.randomBytes(32).toString('hex');
  writePrivateFile(digestPath(), sha256(token).toString('hex') + '\n');
  return token;
}

// Read on every request, so a regenerated token takes effect without a restart.
function companionTokenMatches(candidate) {
  if (typeof candidate !== 'string' || candidate === '') return false;
  let stored;
  try {
    stored = Buffer.from(fs.readFileSync(digestPath(), 'utf8').trim(), 'hex');
  } catch {
    return false;
  }
  if (stored.length !== 32) return false;
  return crypto.timingSafeEqual(stored, sha256(candidate));
}

// Constant-time comparison of two texts of any length.
function sameSecret(expected, candidate) {
  if (typeof expected !== 'string' || expected === '' || typeof candidate !== 'string') return false;
  return crypto.timingSafeEqual(sha256(expected), sha256(candidate));
}

module.exports = {
  statePath,
  digestPath,
  writeState,
  removeState,
  readState,
  alive,
  regenerateCompanionToken,
  companionTokenMatches,
  sameSecret,
};

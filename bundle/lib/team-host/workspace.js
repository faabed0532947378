'use strict';
// The Team workspace a local host serves, kept in one SQLite file in the host
// folder. The file is held in exclusive locking mode for the host's whole
// life, so a second host on the same folder cannot open it; the lock goes with
// the process, however it ends.
//
// Every credential (session, refresh and control tokens, invitation codes) is
// kept only as its SHA-256 digest and compared in constant time.
const crypto = require('node:crypto');
const path = require('node:path');
const { preparePrivateDatabase } = require('../private-file');

const DB_FILE_NAME = 'workspace.sqlite3';
const SCHEMA_VERSION = 1;
const INVITATION_LIFETIME_MS = 7 * 24 * 60 * 60 * 1000;
const ROLES = ['owner', 'member', 'viewer'];

class WorkspaceError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

class FolderBusyError extends Error {}

// 1 to 100 ASCII letters, digits, "-" and "_": safe in a path and a file name.
function isSafeIdentifier(text) {
  return typeof text === 'string' && /^[A-Za-z0-9_-]{1,100}$/.test(text);
}

// Credentials this host is handed must be long enough to be secret and fit
// an Authorization header as they stand.
function isToken(text) {
  return typeof text === 'string' && /^[A-Za-z0-9._~+/=-]{32,256}$/.test(text);
}

function newToken(bytes = 32) {
  return crypto.randomBytes(bytes).toString('base64url');
}

function digest(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest();
}

function sameDigest(a, b) {
  return Buffer.isBuffer(a) && Buffer.isBuffer(b) && a.length === b.length && crypto.timingSafeEqual(a, b);
}

// The row whose digest column matches, after comparing against every row, so
// the time taken says nothing about which row (if any) matched.
function findByDigest(rows, column, candidate) {
  const wanted = digest(candidate);
  let found = null;
  for (const row of rows) {
    if (sameDigest(row[column], wanted) && found === null) found = row;
  }
  return found;
}

const SCHEMA = `
CREATE TABLE workspace (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  workspace_id TEXT NOT NULL,
  business_id TEXT NOT NULL,
  business_name TEXT NOT NULL,
  owner_user_id TEXT NOT NULL,
  operator_device_id TEXT NOT NULL,
  control_digest BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE people (
  user_id TEXT PRIMARY KEY,
  role TEXT NOT NULL CHECK (role IN ('owner', 'member', 'viewer')),
  name TEXT,
  joined_at INTEGER NOT NULL
);
CREATE TABLE devices (
  device_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES people (user_id),
  name TEXT,
  session_digest BLOB NOT NULL,
  refresh_digest BLOB,
  previous_refresh_digest BLOB,
  enrolled_at INTEGER NOT NULL
);
CREATE TABLE invitations (
  invitation_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('device', 'member')),
  role TEXT NOT NULL,
  name TEXT,
  user_id TEXT NOT NULL,
  code_digest BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  used_by_device TEXT,
  revoked_at INTEGER
);
CREATE TABLE tasks (
  task_id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  done INTEGER NOT NULL CHECK (done IN (0, 1)),
  version INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE replays (
  device_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (device_id, idempotency_key)
);
`;

function migrate(db) {
  const version = db.pragma('user_version', { simple: true });
  if (version > SCHEMA_VERSION) {
    throw new Error(`The workspace was written by a newer version of the program (schema ${version})`);
  }
  if (version === SCHEMA_VERSION) return;
  db.exec(SCHEMA);
  db.pragma(`user_version = ${SCHEMA_VERSION}`);
}

function taskRecord(row) {
  return { id: row.task_id, title: row.title, version: row.version, done: row.done };
}

function isoTime(ms) {
  return new Date(ms).toISOString();
}

class Workspace {
  constructor(db, now) {
    this.db = db;
    this.now = now;
  }

  close() {
    this.db.close();
  }

  info() {
    return this.db.prepare('SELECT * FROM workspace WHERE id = 1').get();
  }

  // Made once per folder; a later start keeps the workspace, its people and
  // its tasks, takes the new control and session tokens, and refuses an
  // owner or business other than the one the folder was made for.
  adopt(request) {
    const t = this.now();
    return this.db
      .transaction(() => {
        let info = this.info();
        if (!info) {
          const workspaceId = `ws-${newToken(18)}`;
          this.db
            .prepare(
              `INSERT INTO workspace (id, workspace_id, business_id, business_name, owner_user_id,
                 operator_device_id, control_digest, created_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?)`,
            )
            .run(workspaceId, request.businessId, request.businessName, request.userId, request.deviceId,
              digest(request.controlToken), t);
          this.db.prepare('INSERT INTO people (user_id, role, name, joined_at) VALUES (?, ?, NULL, ?)').run(
            request.userId, 'owner', t);
          info = this.info();
        } else {
          if (info.business_id !== request.businessId) {
            throw new Error('This host folder belongs to another business');
          }
          if (info.owner_user_id !== request.userId) {
            throw new Error('This workspace belongs to another owner');
          }
          this.db
            .prepare('UPDATE workspace SET business_name = ?, operator_device_id = ?, control_digest = ? WHERE id = 1')
            .run(request.businessName, request.deviceId, digest(request.controlToken));
        }
        this.installOperatorSession(request.deviceId, request.deviceName, request.sessionToken);
        return this.info();
      })
      .immediate();
  }

  // The operator's device is the owner's; its session is whatever the
  // program handed over last.
  installOperatorSession(deviceId, deviceName, sessionToken) {
    const info = this.info();
    this.refuseSessionInUse(sessionToken, deviceId);
    const existing = this.db.prepare('SELECT user_id FROM devices WHERE device_id = ?').get(deviceId);
    if (existing && existing.user_id !== info.owner_user_id) {
      throw new WorkspaceError(409, 'Device is enrolled for another person');
    }
    if (existing) {
      this.db
        .prepare('UPDATE devices SET session_digest = ?, name = coalesce(?, name) WHERE device_id = ?')
        .run(digest(sessionToken), deviceName, deviceId);
    } else {
      this.db
        .prepare('INSERT INTO devices (device_id, user_id, name, session_digest, enrolled_at) VALUES (?, ?, ?, ?, ?)')
        .run(deviceId, info.owner_user_id, deviceName, digest(sessionToken), this.now());
    }
  }

  controlTokenMatches(token) {
    const info = this.info();
    return typeof token === 'string' && token !== '' && sameDigest(info.control_digest, digest(token));
  }

  reconnect(sessionToken) {
    return this.db
      .transaction(() => {
        const info = this.info();
        this.installOperatorSession(info.operator_device_id, null, sessionToken);
        return { workspaceId: info.workspace_id, deviceId: info.operator_device_id };
      })
      .immediate();
  }

  refuseSessionInUse(sessionToken, exceptDevice) {
    const rows = this.db.prepare('SELECT device_id, session_digest FROM devices').all();
    const holder = findByDigest(rows, 'session_digest', sessionToken);
    if (holder && holder.device_id !== exceptDevice) throw new WorkspaceError(409, 'Session token is already in use');
  }

  // The device and person a session token belongs to, or null.
  session(token) {
    if (typeof token !== 'string' || token === '') return null;
    const rows = this.db
      .prepare(
        `SELECT d.device_id, d.user_id, d.session_digest, p.role FROM devices d
           JOIN people p ON p.user_id = d.user_id`,
      )
      .all();
    const row = findByDigest(rows, 'session_digest', token);
    return row ? { deviceId: row.device_id, userId: row.user_id, role: row.role } : null;
  }

  capabilities(session) {
    return {
      version: 1,
      workspaceId: this.info().workspace_id,
      userId: session.userId,
      enrollment: true,
      areas: ['tasks'],
      role: session.role,
      deviceRenewal: true,
    };
  }

  registerRefreshToken(session, refreshToken) {
    this.db
      .prepare('UPDATE devices SET refresh_digest = ?, previous_refresh_digest = NULL WHERE device_id = ?')
      .run(digest(refreshToken), session.deviceId);
  }

  // A renewal swaps both tokens of the device holding refreshToken. When an
  // answer was lost the pilot sends the same three values again: if they are
  // exactly what the last renewal installed, the same answer goes back.
  renew(refreshToken, nextRefreshToken, sessionToken) {
    return this.db
      .transaction(() => {
        const rows = this.db.prepare('SELECT * FROM devices').all();
        const answer = (row) => ({
          workspaceId: this.info().workspace_id,
          userId: row.user_id,
          deviceId: row.device_id,
        });
        const current = findByDigest(rows, 'refresh_digest', refreshToken);
        if (current) {
          this.refuseSessionInUse(sessionToken, current.device_id);
          if (sameDigest(digest(nextRefreshToken), current.refresh_digest)) {
            throw new WorkspaceError(400, 'nextRefreshToken must differ from refreshToken');
          }
          this.db
            .prepare(
              `UPDATE devices SET session_digest = ?, refresh_digest = ?, previous_refresh_digest = ?
                 WHERE device_id = ?`,
            )
            .run(digest(sessionToken), digest(nextRefreshToken), current.refresh_digest, current.device_id);
          return answer(current);
        }
        const repeated = findByDigest(rows, 'previous_refresh_digest', refreshToken);
        if (
          repeated &&
          sameDigest(repeated.refresh_digest, digest(nextRefreshToken)) &&
          sameDigest(repeated.session_digest, digest(sessionToken))
        ) {
          return answer(repeated);
        }
        throw new WorkspaceError(401, 'Refresh token is invalid');
      })
      .immediate();
  }

  createInvitation(session, { kind, role, name }) {
    const t = this.now();
    const code = newToken(32);
    const invitationId = `inv-${newToken(18)}`;
    const expiresAt = t + INVITATION_LIFETIME_MS;
    // A device invitation adds a device to the inviting person, with that
    // person's role; a member invitation adds a new person.
    const grantedRole = kind === 'device' ? session.role : role;
    this.db
      .prepare(
        `INSERT INTO invitations (invitation_id, kind, role, name, user_id, code_digest, created_at, expires_at)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(invitationId, kind, grantedRole, name, session.userId, digest(code), t, expiresAt);
    return { code, expiresAt: isoTime(expiresAt), invitationId };
  }

  // The code is never kept, so a repeated creation cannot show the first one
  // again: an invitation still open gets a fresh code in place of the lost one.
  reissueInvitation(invitationId) {
    const row = this.db.prepare('SELECT * FROM invitations WHERE invitation_id = ?').get(invitationId);
    if (!row || row.used_at !== null || row.revoked_at !== null || row.expires_at <= this.now()) {
      throw new WorkspaceError(409, 'The invitation made by this request is no longer open; create a new one');
    }
    const code = newToken(32);
    this.db.prepare('UPDATE invitations SET code_digest = ? WHERE invitation_id = ?').run(digest(code), invitationId);
    return { code, expiresAt: isoTime(row.expires_at), invitationId };
  }

  listInvitations() {
    const t = this.now();
    return this.db
      .prepare('SELECT * FROM invitations ORDER BY created_at, invitation_id')
      .all()
      .map((row) => ({
        invitationId: row.invitation_id,
        kind: row.kind,
        role: row.role,
        name: row.name,
        createdAt: isoTime(row.created_at),
        expiresAt: isoTime(row.expires_at),
        state:
          row.revoked_at !== null ? 'revoked' : row.used_at !== null ? 'used' : row.expires_at <= t ? 'expired' : 'open',
      }));
  }

  revokeInvitation(invitationId) {
    const row = this.db.prepare('SELECT * FROM invitations WHERE invitation_id = ?').get(invitationId);
    if (!row) throw new WorkspaceError(404, 'Invitation not found');
    if (row.revoked_at === null && row.used_at === null) {
      this.db.prepare('UPDATE invitations SET revoked_at = ? WHERE invitation_id = ?').run(this.now(), invitationId);
    }
    return { invitationId, revoked: true };
  }

  enroll({ code, deviceId, deviceName, sessionToken }) {
    return this.db
      .transaction(() => {
        const t = this.now();
        const open = this.db
          .prepare('SELECT * FROM invitations WHERE used_at IS NULL AND revoked_at IS NULL AND expires_at > ?')
          .all(t);
        const invitation = typeof code === 'string' ? findByDigest(open, 'code_digest', code) : null;
        if (!invitation) throw new WorkspaceError(401, 'Invitation is invalid or expired');
        if (this.db.prepare('SELECT 1 FROM devices WHERE device_id = ?').get(deviceId)) {
          throw new WorkspaceError(409, 'Device is already enrolled');
        }
        this.refuseSessionInUse(sessionToken, null);
        let userId = invitation.user_id;
        if (invitation.kind === 'member') {
          userId = `user-${newToken(18)}`;
          this.db
            .prepare('INSERT INTO people (user_id, role, name, joined_at) VALUES (?, ?, ?, ?)')
            .run(userId, invitation.role, invitation.name, t);
        }
        this.db
          .prepare('INSERT INTO devices (device_id, user_id, name, session_digest, enrolled_at) VALUES (?, ?, ?, ?, ?)')
          .run(deviceId, userId, deviceName, digest(sessionToken), t);
        this.db
          .prepare('UPDATE invitations SET used_at = ?, used_by_device = ? WHERE invitation_id = ?')
          .run(t, deviceId, invitation.invitation_id);
        return { workspaceId: this.info().workspace_id, userId, deviceId };
      })
      .immediate();
  }

  listDevices(session) {
    const info = this.info();
    const rows =
      session.role === 'owner'
        ? this.db.prepare('SELECT * FROM devices ORDER BY enrolled_at, device_id').all()
        : this.db.prepare('SELECT * FROM devices WHERE user_id = ? ORDER BY enrolled_at, device_id').all(session.userId);
    return rows.map((row) => ({
      deviceId: row.device_id,
      userId: row.user_id,
      name: row.name,
      enrolledAt: isoTime(row.enrolled_at),
      current: row.device_id === session.deviceId,
      host: row.device_id === info.operator_device_id,
    }));
  }

  // Removing a device ends its session at once: the next request with its
  // token finds no device.
  removeDevice(session, deviceId) {
    const row = this.db.prepare('SELECT * FROM devices WHERE device_id = ?').get(deviceId);
    if (!row || (session.role !== 'owner' && row.user_id !== session.userId)) {
      throw new WorkspaceError(404, 'Device not found');
    }
    this.db.transaction(() => {
      this.db.prepare('DELETE FROM replays WHERE device_id = ?').run(deviceId);
      this.db.prepare('DELETE FROM devices WHERE device_id = ?').run(deviceId);
    })();
    return { deviceId, removed: true };
  }

  listMembers() {
    return this.db
      .prepare(
        `SELECT p.*, (SELECT count(*) FROM devices d WHERE d.user_id = p.user_id) AS devices
           FROM people p ORDER BY p.joined_at, p.user_id`,
      )
      .all()
      .map((row) => ({
        userId: row.user_id,
        role: row.role,
        name: row.name,
        joinedAt: isoTime(row.joined_at),
        devices: row.devices,
      }));
  }

  listTasks() {
    return this.db.prepare('SELECT * FROM tasks ORDER BY created_at, task_id').all().map(taskRecord);
  }

  getTask(taskId) {
    const row = this.db.prepare('SELECT * FROM tasks WHERE task_id = ?').get(taskId);
    if (!row) throw new WorkspaceError(404, 'Task not found');
    return taskRecord(row);
  }

  createTask(session, { title, done }) {
    const t = this.now();
    const taskId = `task-${newToken(18)}`;
    this.db
      .prepare(
        `INSERT INTO tasks (task_id, title, done, version, created_by, created_at, updated_at)
           VALUES (?, ?, ?, 1, ?, ?, ?)`,
      )
      .run(taskId, title, done ? 1 : 0, session.userId, t, t);
    return this.getTask(taskId);
  }

  // A change names the version it was made against; one made against an
  // older version is refused rather than silently overwriting the newer one.
  currentTask(taskId, version) {
    const row = this.db.prepare('SELECT * FROM tasks WHERE task_id = ?').get(taskId);
    if (!row) throw new WorkspaceError(404, 'Task not found');
    if (row.version !== version) throw new WorkspaceError(409, 'Task changed since it was read; reload it and try again');
    return row;
  }

  updateTask(taskId, version, changes) {
    return this.db
      .transaction(() => {
        const row = this.currentTask(taskId, version);
        const title = changes.title !== undefined ? changes.title : row.title;
        const done = changes.done !== undefined ? (changes.done ? 1 : 0) : row.done;
        this.db
          .prepare('UPDATE tasks SET title = ?, done = ?, version = version + 1, updated_at = ? WHERE task_id = ?')
          .run(title, done, this.now(), taskId);
        return this.getTask(taskId);
      })
      .immediate();
  }

  deleteTask(taskId, version) {
    return this.db
      .transaction(() => {
        this.currentTask(taskId, version);
        this.db.prepare('DELETE FROM tasks WHERE task_id = ?').run(taskId);
        return { id: taskId, deleted: true };
      })
      .immediate();
  }

  replay(deviceId, key) {
    return this.db.prepare('SELECT * FROM replays WHERE device_id = ? AND idempotency_key = ?').get(deviceId, key);
  }

  remember(deviceId, key, method, route, status, body) {
    this.db
      .prepare(
        `INSERT OR IGNORE INTO replays (device_id, idempotency_key, method, path, status, body, created_at)
           VALUES (?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(deviceId, key, method, route, status, JSON.stringify(body), this.now());
  }
}

// Opens (creating when missing) the workspace of a host folder and takes its
// lock; FolderBusyError when another host holds it.
function openWorkspace(folder, { now = Date.now } = {}) {
  const Database = require('better-sqlite3');
  const file = path.join(folder, DB_FILE_NAME);
  preparePrivateDatabase(file);
  // No busy wait: a second host must give up at once.
  const db = new Database(file, { timeout: 0 });
  try {
    db.pragma('locking_mode = EXCLUSIVE');
    try {
      // A write transaction takes the exclusive lock, kept until close.
      db.exec('BEGIN EXCLUSIVE; COMMIT;');
    } catch (err) {
      if (err.code === 'SQLITE_BUSY' || err.code === 'SQLITE_LOCKED') {
        throw new FolderBusyError('Another host is already serving this folder');
      }
      throw err;
    }
    db.pragma('journal_mode = WAL');
    db.pragma('synchronous = FULL');
    db.pragma('foreign_keys = ON');
    db.transaction(() => migrate(db)).immediate();
  } catch (err) {
    db.close();
    throw err;
  }
  return new Workspace(db, now);
}

module.exports = {
  DB_FILE_NAME,
  INVITATION_LIFETIME_MS,
  ROLES,
  Workspace,
  WorkspaceError,
  FolderBusyError,
  openWorkspace,
  isSafeIdentifier,
  isToken,
};

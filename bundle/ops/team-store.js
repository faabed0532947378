'use strict';
// Saved Team connections, one of them active. Every operation answers the
// whole store: {teams: [connection...], activeTeamId}.
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');

const ACTIVE = 'activeTeamId';

function activeTeamId(db) {
  const row = db.prepare('SELECT value FROM team_store_state WHERE name = ?').get(ACTIVE);
  return row ? row.value : null;
}

function setActive(db, teamId) {
  db.prepare(
    'INSERT INTO team_store_state (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value',
  ).run(ACTIVE, teamId);
}

function readStore(db) {
  const teams = db
    .prepare('SELECT connection FROM team_connections ORDER BY seq')
    .all()
    .map((row) => JSON.parse(row.connection));
  return { teams, activeTeamId: activeTeamId(db) };
}

// The connection names itself by `teamId` (or `id`).
function parseConnection(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw new OperationError(`The Team connection is not valid JSON: ${err.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new OperationError('The Team connection must be a JSON object');
  }
  const teamId = value.teamId !== undefined ? value.teamId : value.id;
  if (typeof teamId !== 'string' || teamId.trim() === '') {
    throw new OperationError('The Team connection has no teamId');
  }
  return { teamId, value };
}

function requireKnown(db, teamId) {
  if (!db.prepare('SELECT 1 FROM team_connections WHERE team_id = ?').get(teamId)) {
    throw new OperationError(`Unknown Team connection: ${teamId}`);
  }
}

// A connection saved again replaces the earlier one in its place.
function addConnection(db, text) {
  const { teamId, value } = parseConnection(text);
  return db.transaction(() => {
    db.prepare(
      `INSERT INTO team_connections (team_id, connection, added_at) VALUES (?, ?, ?)
       ON CONFLICT(team_id) DO UPDATE SET connection = excluded.connection`,
    ).run(teamId, JSON.stringify(value), new Date().toISOString());
    if (activeTeamId(db) === null) setActive(db, teamId);
    return readStore(db);
  }).immediate();
}

function switchConnection(db, teamId) {
  return db.transaction(() => {
    requireKnown(db, teamId);
    setActive(db, teamId);
    return readStore(db);
  }).immediate();
}

// Removing the active connection makes the first remaining one active.
function removeConnection(db, teamId) {
  return db.transaction(() => {
    requireKnown(db, teamId);
    db.prepare('DELETE FROM team_connections WHERE team_id = ?').run(teamId);
    if (activeTeamId(db) === teamId) {
      const next = db.prepare('SELECT team_id FROM team_connections ORDER BY seq LIMIT 1').get();
      setActive(db, next ? next.team_id : null);
    }
    return readStore(db);
  }).immediate();
}

register('team-store-get', (args, ctx) => readStore(ctx.db()));
register('team-store-add', (args, ctx) => addConnection(ctx.db(), requireText(args, 0, 'connectionJson')));
register('team-store-switch', (args, ctx) => switchConnection(ctx.db(), requireText(args, 0, 'teamId')));
register('team-store-remove', (args, ctx) => removeConnection(ctx.db(), requireText(args, 0, 'teamId')));

module.exports = { readStore };

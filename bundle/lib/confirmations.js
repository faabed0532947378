'use strict';
// Actions an agent asked for that wait for the person's approval, each under
// a nonce of its own. An action is held "asking" while the run that asked is
// still going, and waits from the moment that run has given its answer. It
// stops waiting when it is approved or declined, or ends without a decision:
//   - a newer message in its conversation (the conversation moved on);
//   - the run that asked fails or is stopped before its answer;
//   - WAIT_MINUTES after its answer;
//   - a restart of the program (the core names each start in QV_CORE_RUN).
// What the page offers is exactly what waits() answers, so it never shows an
// Approve the core would refuse.
const { OperationError } = require('./envelope');

const WAIT_MINUTES = 15;
const WAIT_MS = WAIT_MINUTES * 60 * 1000;

const coreRun = () => process.env.QV_CORE_RUN || '';
const nowIso = () => new Date().toISOString();

const WHY = {
  'moved-on': 'a newer message was sent in its conversation before it was approved',
  'run-ended': 'the run that asked for it ended before it gave its answer',
  time: `it waited ${WAIT_MINUTES} minutes without an answer`,
  restart: 'the program was restarted since it was asked',
};

function parsed(text, fallback) {
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

// The request as the page and the bridge see it.
function askOf(row) {
  const shown = parsed(row.shown, {});
  const ask = { toolName: row.tool_name, nonce: row.nonce, reason: row.reason, params: parsed(row.params, {}) };
  if (shown.summary) ask.summary = shown.summary;
  if (Array.isArray(shown.details) && shown.details.length) ask.details = shown.details;
  if (shown.warning) ask.warning = shown.warning;
  if (row.expires_at_ms) ask.expiresAt = new Date(row.expires_at_ms).toISOString();
  return ask;
}

// Keeps a change under a fresh nonce. With `runId` it waits once that run
// has answered (open); without, at once.
function hold(db, { toolName, params, reason, businessId, workingDirectory, projectId, topicId, runId = '', shown = {} }) {
  const nonce = require('node:crypto').randomBytes(18).toString('base64url');
  const waiting = !runId;
  db.prepare(
    `INSERT INTO agent_confirmations (nonce, tool_name, params, reason, business_id, working_directory, project_id, topic_id,
       state, run_id, core_run, expires_at_ms, shown, created_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  ).run(
    nonce,
    toolName,
    JSON.stringify(params),
    reason,
    businessId || '',
    workingDirectory || '',
    projectId || '',
    topicId || '',
    waiting ? 'waiting' : 'asking',
    runId,
    coreRun(),
    waiting ? Date.now() + WAIT_MS : 0,
    JSON.stringify(shown),
    nowIso(),
  );
  return askOf(db.prepare('SELECT * FROM agent_confirmations WHERE nonce = ?').get(nonce));
}

// The run has answered: what it held starts to wait. Answers those requests,
// in the order they were asked (an action ended meanwhile is left out).
function open(db, runId) {
  return db.transaction(() => {
    db.prepare("UPDATE agent_confirmations SET state = 'waiting', expires_at_ms = ? WHERE run_id = ? AND state = 'asking'").run(
      Date.now() + WAIT_MS,
      runId,
    );
    return db.prepare("SELECT * FROM agent_confirmations WHERE run_id = ? AND state = 'waiting' ORDER BY seq").all(runId).map(askOf);
  }).immediate();
}

// The decided call and its outcome go into the conversation the run came
// from, so the next message continues from them. A topic deleted meanwhile
// only loses the note, never the outcome.
// `outcome` ({result}, {error}, {declined}, {notRun}) gives the person's line.
function appendOutcome(db, row, result, outcome) {
  if (!row.project_id || !row.topic_id) return;
  const history = require('./agent-runtime/history');
  // An id of the model's own: the nonce stays between the core and the page.
  const callId = history.freshCallId();
  try {
    history.appendTurn(db, row.project_id, row.topic_id, [
      history.toolCallMessage({ id: callId, name: row.tool_name, arguments: row.params }),
      history.toolResultMessage({ id: callId, name: row.tool_name, content: result, said: outcome && saidOf(row, outcome) }),
    ]);
  } catch (err) {
    require('./stdio').diag(`confirmations: the outcome of ${row.tool_name} was not added to its conversation: ${err.message}`);
  }
}

function saidOf(row, outcome) {
  try {
    return require('./change-words').outcomeWords(row.tool_name, parsed(row.shown, {}).summary, outcome);
  } catch {
    return '';
  }
}

// The model learns of an action that ended unrun when it next reads the conversation.
function noteEnded(db, row, because) {
  appendOutcome(db, row, JSON.stringify({ notRun: `Not run: ${WHY[because]}. Ask the person again if it is still wanted.` }), { notRun: WHY[because], because });
}

function end(db, rows, because) {
  const mark = db.prepare("UPDATE agent_confirmations SET state = 'ended', ended_because = ?, decided_at = ? WHERE nonce = ?");
  for (const row of rows) {
    mark.run(because, nowIso(), row.nonce);
    if (row.state === 'waiting') noteEnded(db, row, because);
  }
}

// The run failed or was cancelled: what it held never waits.
function endRun(db, runId) {
  db.transaction(() => {
    end(db, db.prepare("SELECT * FROM agent_confirmations WHERE run_id = ? AND state = 'asking'").all(runId), 'run-ended');
  }).immediate();
}

// A new message in the conversation: whatever waited there ends, and the
// model is told of each action that was not run.
function endConversation(db, projectId, topicId) {
  db.transaction(() => {
    const rows = db
      .prepare("SELECT * FROM agent_confirmations WHERE project_id = ? AND topic_id = ? AND state IN ('asking', 'waiting') ORDER BY seq")
      .all(projectId, topicId);
    end(db, rows, 'moved-on');
  }).immediate();
}

// Why a waiting row no longer waits, or null while it does.
function lapsed(row, now = Date.now()) {
  if (row.state !== 'waiting') return null;
  if (row.core_run !== coreRun()) return 'restart';
  if (row.expires_at_ms <= now) return 'time';
  return null;
}

// The actions of a conversation that still wait, oldest first. One that
// lapsed (its time, a restart) ends here, so its conversation says so.
function waits(db, projectId, topicId) {
  const now = Date.now();
  return db.transaction(() => {
    const rows = db
      .prepare("SELECT * FROM agent_confirmations WHERE project_id = ? AND topic_id = ? AND state = 'waiting' ORDER BY seq")
      .all(projectId, topicId);
    for (const row of rows) {
      const because = lapsed(row, now);
      if (because) end(db, [row], because);
    }
    return rows.filter((row) => !lapsed(row, now)).map(askOf);
  }).immediate();
}

function notWaiting(because) {
  return new OperationError(`This action no longer waits for approval: ${WHY[because]}. It was not run; ask again if you still want it.`);
}

// Canonical JSON, so the approval's parameters compare whatever their member order.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

// Takes the waiting action of a nonce for running (or declining), exactly
// once. toolName and params of null take it whatever it is (a decline).
function take(db, nonce, toolName, params, state) {
  const outcome = db.transaction(() => {
    const row = db.prepare('SELECT * FROM agent_confirmations WHERE nonce = ?').get(nonce);
    if (!row) return { error: new OperationError('No action waits for this confirmation: the nonce is unknown') };
    if (row.state === 'approved' || row.state === 'declined') {
      return { error: new OperationError(`This action was already ${row.state}; it is not run again`) };
    }
    if (row.state === 'asking') {
      return { error: new OperationError('This action does not wait for approval: the run that asked for it has not given its answer') };
    }
    if (row.state === 'ended') return { error: notWaiting(row.ended_because || 'run-ended') };
    const because = lapsed(row);
    if (because) {
      end(db, [row], because);
      return { error: notWaiting(because) };
    }
    if (toolName !== null && (row.tool_name !== toolName || canonical(parsed(row.params, null)) !== canonical(params))) {
      return { error: new OperationError('The approval does not match the action that waits for it: its tool or parameters differ') };
    }
    db.prepare('UPDATE agent_confirmations SET state = ?, decided_at = ? WHERE nonce = ?').run(state, nowIso(), nonce);
    return { row };
  }).immediate();
  if (outcome.error) throw outcome.error;
  return outcome.row;
}

module.exports = { WAIT_MINUTES, hold, open, endRun, endConversation, waits, take, appendOutcome };

'use strict';
// Video research, one operation with an action and a JSON payload. Reference
// videos are added by link, studied and turned into plans by the language
// model; a session works through its references, planning each and drafting
// a script from the plan; drafts carry scripts (every save a version) that
// are reviewed by the model, approved and adapted to other formats; a draft
// can name the HeyGen avatar and voice that will present it.
//
// run-session keeps each step's state as it goes, so a run that fails midway
// leaves the session failed at the step it reached, and retry-preparation
// carries on from there without doing a finished step again.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, parseJson, isObject } = require('../lib/args');
const { register } = require('../lib/registry');
const { now } = require('../lib/records');
const heygen = require('../lib/heygen');

// Each action's payload members: required ones, then optional ones.
const ACTIONS = {
  add: { required: ['url'], optional: ['title', 'notes'] },
  list: { optional: ['status'] },
  dismiss: { required: ['id'] },
  research: { required: ['id'] },
  emulate: { required: ['id'], optional: ['format'] },
  'start-session': { required: ['referenceIds'], optional: ['title'] },
  'list-sessions': {},
  'run-session': { required: ['id'] },
  'scan-status': {},
  'retry-preparation': { required: ['id'] },
  'open-draft': { required: ['id'] },
  'list-drafts': { optional: ['sessionId', 'archived'] },
  'archive-draft': { required: ['id'] },
  'restore-draft': { required: ['id'] },
  'set-draft-spokesperson': { required: ['id', 'avatarId', 'voiceId'] },
  'save-script': { required: ['draftId', 'text'] },
  'review-script': { required: ['id'] },
  'approve-script': { required: ['id'] },
  'revise-plan': { required: ['id', 'feedback'] },
  'run-adaptation-drafts': { required: ['scriptId', 'formats'] },
  'list-presenters': {},
};
// Members that are lists of texts; every other member is a text, `archived` a boolean.
const LIST_MEMBERS = new Set(['referenceIds', 'formats']);

const PERSONA =
  'You help a small business make short marketing videos. Answer with the requested text only, without notes about it.';

function fromRow(row) {
  return JSON.parse(row.record);
}

// ---- payload -----------------------------------------------------------------

function payloadOf(action, text) {
  const spec = ACTIONS[action];
  const value = text.trim() === '' ? {} : parseJson(text, `${action} payload`);
  if (!isObject(value)) throw new OperationError(`The ${action} payload must be a JSON object`);
  const out = {};
  for (const key of [...(spec.required || []), ...(spec.optional || [])]) {
    const required = (spec.required || []).includes(key);
    const v = value[key];
    if (v === undefined || v === null || v === '') {
      if (required) throw new OperationError(`The ${action} payload needs ${key}`);
      continue;
    }
    if (LIST_MEMBERS.has(key)) {
      if (!Array.isArray(v) || v.length === 0 || v.some((x) => typeof x !== 'string' || x.trim() === '')) {
        throw new OperationError(`The ${action} payload member ${key} must be a list of texts`);
      }
      out[key] = [...new Set(v.map((x) => x.trim()))];
    } else if (key === 'archived') {
      if (typeof v !== 'boolean') throw new OperationError(`The ${action} payload member archived must be true or false`);
      out[key] = v;
    } else {
      if (typeof v !== 'string') throw new OperationError(`The ${action} payload member ${key} must be a text`);
      out[key] = v.trim();
      if (required && out[key] === '') throw new OperationError(`The ${action} payload needs ${key}`);
    }
  }
  return out;
}

// ---- records -----------------------------------------------------------------

function find(db, table, id, what) {
  const row = db.prepare(`SELECT record FROM ${table} WHERE id = ?`).get(id);
  if (!row) throw new OperationError(`Unknown ${what}: ${id}`);
  return fromRow(row);
}

const findReference = (db, id) => find(db, 'video_references', id, 'video reference');
const findSession = (db, id) => find(db, 'video_sessions', id, 'research session');
const findDraft = (db, id) => find(db, 'video_drafts', id, 'video draft');
const findScript = (db, id) => find(db, 'video_scripts', id, 'video script');

function putReference(db, r) {
  r.updatedAt = now();
  db.prepare('UPDATE video_references SET status = ?, record = ? WHERE id = ?').run(r.status, JSON.stringify(r), r.id);
  return r;
}

function putSession(db, s) {
  s.updatedAt = now();
  db.prepare('UPDATE video_sessions SET status = ?, record = ? WHERE id = ?').run(s.status, JSON.stringify(s), s.id);
  return s;
}

function putDraft(db, d) {
  d.updatedAt = now();
  db.prepare('UPDATE video_drafts SET archived = ?, record = ? WHERE id = ?').run(d.archived ? 1 : 0, JSON.stringify(d), d.id);
  return d;
}

function insertDraft(db, members) {
  const at = now();
  const d = { id: randomUUID(), status: 'draft', archived: false, spokesperson: null, ...members, createdAt: at, updatedAt: at };
  db.prepare('INSERT INTO video_drafts (id, session_id, archived, record) VALUES (?, ?, 0, ?)').run(d.id, d.sessionId || '', JSON.stringify(d));
  return d;
}

function insertScript(db, draftId, text, members = {}) {
  const version = db.prepare('SELECT COALESCE(MAX(version), 0) + 1 AS v FROM video_scripts WHERE draft_id = ?').get(draftId).v;
  const at = now();
  const s = { id: randomUUID(), draftId, version, text, status: 'draft', review: null, ...members, createdAt: at, updatedAt: at };
  db.prepare('INSERT INTO video_scripts (id, draft_id, version, record) VALUES (?, ?, ?, ?)').run(s.id, draftId, version, JSON.stringify(s));
  return s;
}

function putScript(db, s) {
  s.updatedAt = now();
  db.prepare('UPDATE video_scripts SET record = ? WHERE id = ?').run(JSON.stringify(s), s.id);
  return s;
}

function scriptsOf(db, draftId) {
  return db.prepare('SELECT record FROM video_scripts WHERE draft_id = ? ORDER BY version DESC').all(draftId).map(fromRow);
}

const write = (db, fn) => db.transaction(fn).immediate();

// ---- the model -----------------------------------------------------------------

async function ask(db, message) {
  const { runAgentTurn } = require('../lib/agent-runtime');
  const turn = await runAgentTurn({ message, persona: PERSONA, db });
  const text = typeof turn.response === 'string' ? turn.response.trim() : '';
  if (text === '') throw new OperationError('The model gave an empty answer');
  return text;
}

function describe(reference) {
  return [`Reference video: ${reference.url}`, reference.title && `Title: ${reference.title}`, reference.notes && `Notes: ${reference.notes}`]
    .filter(Boolean)
    .join('\n');
}

const researchPrompt = (r) =>
  `${describe(r)}\n\nStudy this video: its hook, structure, pacing and why it works. Then write a plan for a video of ours built the same way.`;
const emulatePrompt = (r, format) =>
  `${describe(r)}\n\nWrite a plan for a video of ours that emulates this one closely${format ? `, as a ${format}` : ''}: scene by scene, with timings.`;
const scriptPrompt = (plan) => `Plan:\n${plan}\n\nWrite the spoken script of this video, ready for a presenter to read.`;

// ---- references ------------------------------------------------------------------

function addReference(db, p) {
  let url;
  try {
    url = new URL(p.url);
  } catch {
    throw new OperationError(`Not a link: ${p.url}`);
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') throw new OperationError(`A reference must be a web link: ${p.url}`);
  const at = now();
  const r = { id: randomUUID(), url: url.toString(), title: p.title || '', notes: p.notes || '', status: 'active', plan: null, createdAt: at, updatedAt: at };
  db.prepare('INSERT INTO video_references (id, status, record) VALUES (?, ?, ?)').run(r.id, r.status, JSON.stringify(r));
  return r;
}

function listReferences(db, p) {
  const status = p.status || 'active';
  return db.prepare('SELECT record FROM video_references WHERE status = ? ORDER BY seq').all(status).map(fromRow);
}

async function planReference(db, id, kind, format) {
  const r = findReference(db, id);
  if (r.status === 'dismissed') throw new OperationError(`The video reference ${id} was dismissed`);
  const text = await ask(db, kind === 'research' ? researchPrompt(r) : emulatePrompt(r, format));
  return write(db, () => {
    const current = findReference(db, id);
    current.plan = { kind, format: format || '', text, at: now() };
    return putReference(db, current);
  });
}

// ---- sessions ---------------------------------------------------------------------

function startSession(db, p) {
  for (const id of p.referenceIds) {
    if (findReference(db, id).status === 'dismissed') throw new OperationError(`The video reference ${id} was dismissed`);
  }
  const at = now();
  const s = {
    id: randomUUID(),
    title: p.title || '',
    status: 'pending',
    steps: p.referenceIds.map((referenceId) => ({ referenceId, plan: 'pending', draft: 'pending', draftId: null })),
    failedStep: null,
    error: null,
    createdAt: at,
    updatedAt: at,
  };
  db.prepare('INSERT INTO video_sessions (id, status, record) VALUES (?, ?, ?)').run(s.id, s.status, JSON.stringify(s));
  return s;
}

function listSessions(db) {
  return db.prepare('SELECT record FROM video_sessions ORDER BY seq').all().map(fromRow);
}

// Works through the steps not yet done, each kept as soon as it is.
async function runSession(db, id) {
  let s = findSession(db, id);
  if (s.status === 'done') return s;
  s = write(db, () => putSession(db, { ...findSession(db, id), status: 'running', failedStep: null, error: null }));
  for (let i = 0; i < s.steps.length; i += 1) {
    const step = s.steps[i];
    let where = 'plan';
    try {
      if (step.plan !== 'done') {
        const r = findReference(db, step.referenceId);
        const text = await ask(db, researchPrompt(r));
        s = write(db, () => {
          const ref = findReference(db, step.referenceId);
          ref.plan = { kind: 'research', format: '', text, at: now() };
          putReference(db, ref);
          const cur = findSession(db, id);
          cur.steps[i].plan = 'done';
          return putSession(db, cur);
        });
      }
      where = 'draft';
      if (s.steps[i].draft !== 'done') {
        const r = findReference(db, step.referenceId);
        const text = await ask(db, scriptPrompt(r.plan.text));
        s = write(db, () => {
          const d = insertDraft(db, { sessionId: id, referenceId: r.id, title: r.title || r.url, format: '', plan: r.plan, parentScriptId: null });
          insertScript(db, d.id, text);
          const cur = findSession(db, id);
          cur.steps[i].draft = 'done';
          cur.steps[i].draftId = d.id;
          return putSession(db, cur);
        });
      }
    } catch (err) {
      const message = err && err.message ? err.message : String(err);
      write(db, () => {
        const cur = findSession(db, id);
        cur.status = 'failed';
        cur.failedStep = { index: i, referenceId: step.referenceId, step: where };
        cur.error = message;
        putSession(db, cur);
      });
      throw err instanceof OperationError ? err : new OperationError(message);
    }
  }
  return write(db, () => putSession(db, { ...findSession(db, id), status: 'done' }));
}

function retryPreparation(db, id) {
  const s = findSession(db, id);
  if (s.status !== 'failed') throw new OperationError(`The research session ${id} has not failed (it is ${s.status})`);
  return runSession(db, id);
}

// A session names its references as the person added them, by title or
// link; a reference no longer stored has neither.
function referenceName(db, id) {
  const row = db.prepare('SELECT record FROM video_references WHERE id = ?').get(id);
  const r = row ? fromRow(row) : null;
  return r ? r.title || r.url || null : null;
}

function scanStatus(db) {
  return listSessions(db).map((s) => ({
    id: s.id,
    title: s.title,
    status: s.status,
    failedStep: s.failedStep,
    error: s.error,
    preparations: s.steps.map((step) => ({
      ...step,
      referenceName: referenceName(db, step.referenceId),
      state: step.draft === 'done' ? 'done' : step.plan === 'done' ? 'planned' : 'pending',
    })),
  }));
}

// ---- drafts and scripts --------------------------------------------------------------

function openDraft(db, id) {
  return { draft: findDraft(db, id), scripts: scriptsOf(db, id) };
}

function listDrafts(db, p) {
  const archived = p.archived === true ? 1 : 0;
  const rows = p.sessionId
    ? db.prepare('SELECT record FROM video_drafts WHERE archived = ? AND session_id = ? ORDER BY seq').all(archived, p.sessionId)
    : db.prepare('SELECT record FROM video_drafts WHERE archived = ? ORDER BY seq').all(archived);
  return rows.map(fromRow);
}

function setArchived(db, id, archived) {
  const d = findDraft(db, id);
  d.archived = archived;
  return putDraft(db, d);
}

async function setSpokesperson(db, p) {
  findDraft(db, p.id);
  const [avatars, voices] = await Promise.all([heygen.listAvatars(), heygen.listVoices()]);
  const avatar = avatars.find((a) => a.avatarId === p.avatarId);
  if (!avatar) throw new OperationError(`HeyGen has no avatar ${p.avatarId}`);
  const voice = voices.find((v) => v.voiceId === p.voiceId);
  if (!voice) throw new OperationError(`HeyGen has no voice ${p.voiceId}`);
  return write(db, () => {
    const d = findDraft(db, p.id);
    d.spokesperson = { avatarId: avatar.avatarId, avatarName: avatar.name, voiceId: voice.voiceId, voiceName: voice.name };
    return putDraft(db, d);
  });
}

function saveScript(db, p) {
  findDraft(db, p.draftId);
  return insertScript(db, p.draftId, p.text);
}

async function reviewScript(db, id) {
  const s = findScript(db, id);
  const notes = await ask(db, `Script:\n${s.text}\n\nReview this video script. Give short numbered notes on what to improve.`);
  return write(db, () => putScript(db, { ...findScript(db, id), status: 'reviewed', review: { notes, at: now() } }));
}

function approveScript(db, id) {
  const s = putScript(db, { ...findScript(db, id), status: 'approved' });
  const d = findDraft(db, s.draftId);
  putDraft(db, { ...d, status: 'approved', approvedScriptId: s.id });
  return s;
}

async function revisePlan(db, p) {
  const d = findDraft(db, p.id);
  const plan = d.plan && d.plan.text ? d.plan.text : '(no plan yet)';
  const text = await ask(db, `Plan:\n${plan}\n\nFeedback:\n${p.feedback}\n\nRewrite the plan to follow the feedback.`);
  return write(db, () => {
    const cur = findDraft(db, p.id);
    cur.plan = { kind: 'revision', format: cur.format || '', text, feedback: p.feedback, at: now() };
    return putDraft(db, cur);
  });
}

// One new draft per asked format, each kept as soon as it is made; a format
// the script already has a draft for is skipped, so a repeated run does
// nothing twice.
async function runAdaptations(db, p) {
  const script = findScript(db, p.scriptId);
  if (script.status !== 'approved') throw new OperationError(`The video script ${p.scriptId} is not approved`);
  const draft = findDraft(db, script.draftId);
  const existing = new Set(
    db
      .prepare("SELECT json_extract(record, '$.format') AS f FROM video_drafts WHERE json_extract(record, '$.parentScriptId') = ?")
      .all(script.id)
      .map((r) => r.f),
  );
  const drafts = [];
  const skipped = [];
  for (const format of p.formats) {
    if (existing.has(format)) {
      skipped.push(format);
      continue;
    }
    const text = await ask(db, `Script:\n${script.text}\n\nAdapt this video script to the format: ${format}. Keep its message.`);
    drafts.push(
      write(db, () => {
        const d = insertDraft(db, {
          sessionId: draft.sessionId,
          referenceId: draft.referenceId,
          title: `${draft.title} (${format})`,
          format,
          plan: draft.plan,
          parentScriptId: script.id,
        });
        insertScript(db, d.id, text);
        return d;
      }),
    );
  }
  return { scriptId: script.id, drafts, skipped };
}

// HeyGen's avatars, each with the agents that carry it.
async function listPresenters(db) {
  const avatars = await heygen.listAvatars();
  const agents = db
    .prepare("SELECT id, name, heygen_avatar_id AS avatar FROM agents WHERE heygen_avatar_id IS NOT NULL AND heygen_avatar_id <> '' ORDER BY seq")
    .all();
  return avatars.map((a) => ({
    ...a,
    agents: agents.filter((x) => x.avatar === a.avatarId).map((x) => ({ id: x.id, name: x.name })),
  }));
}

// ---- the operation --------------------------------------------------------------------

const HANDLERS = {
  add: (db, p) => write(db, () => addReference(db, p)),
  list: (db, p) => listReferences(db, p),
  dismiss: (db, p) => write(db, () => putReference(db, { ...findReference(db, p.id), status: 'dismissed' })),
  research: (db, p) => planReference(db, p.id, 'research', ''),
  emulate: (db, p) => planReference(db, p.id, 'emulation', p.format || ''),
  'start-session': (db, p) => write(db, () => startSession(db, p)),
  'list-sessions': (db) => listSessions(db),
  'run-session': (db, p) => runSession(db, p.id),
  'scan-status': (db) => scanStatus(db),
  'retry-preparation': (db, p) => retryPreparation(db, p.id),
  'open-draft': (db, p) => openDraft(db, p.id),
  'list-drafts': (db, p) => listDrafts(db, p),
  'archive-draft': (db, p) => write(db, () => setArchived(db, p.id, true)),
  'restore-draft': (db, p) => write(db, () => setArchived(db, p.id, false)),
  'set-draft-spokesperson': (db, p) => setSpokesperson(db, p),
  'save-script': (db, p) => write(db, () => saveScript(db, p)),
  'review-script': (db, p) => reviewScript(db, p.id),
  'approve-script': (db, p) => write(db, () => approveScript(db, p.id)),
  'revise-plan': (db, p) => revisePlan(db, p),
  'run-adaptation-drafts': (db, p) => runAdaptations(db, p),
  'list-presenters': (db) => listPresenters(db),
};

register('video-research', (args, ctx) => {
  const action = requireText(args, 0, 'operation');
  if (!Object.hasOwn(ACTIONS, action)) throw new OperationError(`Unknown video research action: ${action}`);
  const payload = payloadOf(action, requireText(args, 1, 'payloadJson'));
  return HANDLERS[action](ctx.db(), payload);
});

module.exports = { ACTIONS };

'use strict';
// The support desk: questions answered by the configured language model from
// the program's own guide, their history, feedback on answers and counts.
// Every operation gets one text (the question, the feedback or nothing) and
// the program's version.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg } = require('../lib/args');
const { register } = require('../lib/registry');
const { supportSystemPrompt } = require('../lib/support-guide');

function versionArg(args) {
  const version = requireText(args, 1, 'version').trim();
  if (version === '') throw new OperationError('The program version is missing');
  return version;
}

function questionArg(args) {
  const q = objectArg(args, 0, 'question', 'support question');
  if (typeof q.question !== 'string' || q.question.trim() === '') {
    throw new OperationError('The support question must have a non-empty "question" text');
  }
  if (q.section !== undefined && q.section !== null && typeof q.section !== 'string') {
    throw new OperationError('The support question\'s "section" must be a text');
  }
  return { question: q.question.trim(), section: typeof q.section === 'string' ? q.section.trim() : '' };
}

function feedbackArg(args) {
  const f = objectArg(args, 0, 'feedback', 'support feedback');
  if (typeof f.id !== 'string' || f.id === '') throw new OperationError('The support feedback needs the answer\'s "id"');
  if (typeof f.helpful !== 'boolean') throw new OperationError('The support feedback\'s "helpful" must be true or false');
  if (f.comment !== undefined && f.comment !== null && typeof f.comment !== 'string') {
    throw new OperationError('The support feedback\'s "comment" must be a text');
  }
  return { id: f.id, helpful: f.helpful, comment: typeof f.comment === 'string' ? f.comment : '' };
}

function iso(ms) {
  return ms === null || ms === undefined ? null : new Date(ms).toISOString();
}

async function ask(args, ctx) {
  const { question, section } = questionArg(args);
  const version = versionArg(args);
  const db = ctx.db();
  const id = randomUUID();
  const askedAt = Date.now();
  let answer = null;
  let failure = null;
  try {
    // Loaded for a question only: the history and insights need none of it.
    const turn = await require('../lib/agent-runtime').runAgentTurn({ message: question, persona: supportSystemPrompt(version, section), db });
    answer = turn.response;
  } catch (err) {
    failure = err;
  }
  // The question is kept even when no answer could be had, so the counts
  // show what went unanswered.
  db.prepare(
    `INSERT INTO support_questions (id, question, section, answer, error, app_version, asked_at)
     VALUES (?, ?, ?, ?, ?, ?, ?)`,
  ).run(id, question, section || null, answer, failure ? String(failure.message || failure) : null, version, askedAt);
  if (failure) throw failure instanceof OperationError ? failure : new OperationError(String(failure.message || failure));
  return { id, question, answer, version, askedAt: iso(askedAt) };
}

function history(args, ctx) {
  versionArg(args);
  const rows = ctx
    .db()
    .prepare('SELECT * FROM support_questions ORDER BY asked_at DESC, seq DESC')
    .all();
  return rows.map((r) => ({
    id: r.id,
    question: r.question,
    section: r.section,
    answer: r.answer,
    error: r.error,
    version: r.app_version,
    askedAt: iso(r.asked_at),
    feedback: r.helpful === null ? null : { helpful: r.helpful === 1, comment: r.feedback_comment, at: iso(r.feedback_at) },
  }));
}

function feedback(args, ctx) {
  const f = feedbackArg(args);
  versionArg(args);
  const at = Date.now();
  const done = ctx
    .db()
    .prepare('UPDATE support_questions SET helpful = ?, feedback_comment = ?, feedback_at = ? WHERE id = ? AND answer IS NOT NULL')
    .run(f.helpful ? 1 : 0, f.comment, at, f.id);
  if (done.changes === 0) throw new OperationError(`No support answer has the id ${f.id}`);
  return { id: f.id, helpful: f.helpful, comment: f.comment, at: iso(at) };
}

function insights(args, ctx) {
  versionArg(args);
  const db = ctx.db();
  const count = (where) => db.prepare(`SELECT COUNT(*) AS n FROM support_questions ${where}`).get().n;
  const perVersion = db
    .prepare(
      `SELECT app_version AS version, COUNT(*) AS questions, COUNT(answer) AS answered,
              SUM(helpful = 1) AS helpful, SUM(helpful = 0) AS unhelpful
       FROM support_questions GROUP BY app_version ORDER BY app_version`,
    )
    .all()
    .map((r) => ({ version: r.version, questions: r.questions, answered: r.answered, helpful: r.helpful || 0, unhelpful: r.unhelpful || 0 }));
  const last = db.prepare('SELECT MAX(asked_at) AS at FROM support_questions').get().at;
  return {
    questions: count(''),
    answered: count('WHERE answer IS NOT NULL'),
    helpful: count('WHERE helpful = 1'),
    unhelpful: count('WHERE helpful = 0'),
    perVersion,
    lastQuestionAt: iso(last),
  };
}

register('support-desk-ask', ask);
register('support-desk-history', history);
register('support-desk-feedback', feedback);
register('support-desk-insights', insights);

module.exports = { questionArg, feedbackArg };

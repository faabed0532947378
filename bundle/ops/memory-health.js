'use strict';
// The memory's health: whether the local model server answers, whether the
// skill embedding model is there, one embedding check, and whether every
// retrievable skill has its vector. `memory-health` answers the last report
// (making one the first time); `memory-health-refresh` always makes a new one.
const { register } = require('../lib/registry');
const { getSetting } = require('../lib/settings-store');
const { MODEL_SETTING, retrievable } = require('./skills');
const skills = require('../lib/skills');
const modelServer = require('../lib/model-server');

async function indexState(db, model) {
  const usable = retrievable(await skills.listSkills(null, db));
  if (!model) return { skills: usable.length, embedded: 0, fresh: usable.length === 0 };
  const find = db.prepare('SELECT 1 FROM skill_vectors WHERE content_hash = ? AND model = ?');
  const embedded = usable.filter((s) => find.get(skills.contentHash(skills.retrievalText(s)), model)).length;
  return { skills: usable.length, embedded, fresh: embedded === usable.length };
}

async function makeReport(db) {
  const model = (getSetting(db, MODEL_SETTING) || '').trim() || null;
  const version = await modelServer.version();
  const server = { address: modelServer.address(), running: version !== null, version };
  const report = { server, model: { name: model, present: null, error: null }, embedding: { ok: false, dims: null, error: null } };
  if (!model) {
    report.model.error = `No embedding model is set: set the backend setting ${MODEL_SETTING}`;
    report.embedding.error = report.model.error;
  } else if (!server.running) {
    report.model.error = `The local model server is not running on ${server.address}: start it (memory setup)`;
    report.embedding.error = report.model.error;
  } else {
    try {
      report.model.present = modelServer.hasModel(await modelServer.modelNames(), model);
      if (!report.model.present) report.model.error = `The model "${model}" is not on the local model server: download it (memory setup)`;
    } catch (err) {
      report.model.error = err.message;
    }
    try {
      const [v] = await modelServer.embed(model, ['memory health check']);
      report.embedding = { ok: true, dims: v.length, error: null };
    } catch (err) {
      report.embedding.error = err.message;
    }
  }
  report.index = await indexState(db, model);
  report.healthy = server.running && report.model.present === true && report.embedding.ok && report.index.fresh;
  report.checkedAt = Date.now();
  db.prepare('INSERT OR REPLACE INTO memory_health (id, report, checked_at) VALUES (1, ?, ?)').run(
    JSON.stringify(report),
    report.checkedAt,
  );
  return report;
}

register('memory-health', async (_args, ctx) => {
  const row = ctx.db().prepare('SELECT report FROM memory_health WHERE id = 1').get();
  return row ? JSON.parse(row.report) : makeReport(ctx.db());
});
register('memory-health-refresh', (_args, ctx) => makeReport(ctx.db()));

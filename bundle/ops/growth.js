'use strict';
// Growth campaigns: the campaigns themselves, their events, artefacts (every
// save a new version), review items and metric snapshots, and a library of
// source materials the campaigns draw on. Records are stored whole, so
// members this file does not know are kept; a save with the id of a stored
// record merges the given members into it, one without an id makes a new
// record. Filters narrow by the members each list knows (`businessId`,
// `campaignId`, `status`); their values reach SQL only as bound parameters.
//
// The daily run drafts a campaign's artefacts through the language model:
// it claims a source material, asks the model once per artefact (one-off
// turns without history), and writes the artefacts, their review items and
// the run's event together at the end, so a failed turn leaves nothing.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg, isObject } = require('../lib/args');
const { register } = require('../lib/registry');
const { now, withoutOwned, optionalText, requiredName, countArg, registerWrite, registerRead } = require('../lib/records');

// The most artefacts one daily run drafts, each one model turn.
const MAX_ASSETS = 50;
// A daily run's claim on its material lapses after this, so a run whose
// process died does not hold the material for ever.
const CLAIM_TTL_MS = 60 * 60 * 1000;
const DRAFT_PERSONA =
  'You write drafts for a marketing campaign. Answer with the text of the draft only, ready to publish, ' +
  'without notes about it.';

function fromRow(row) {
  return JSON.parse(row.record);
}

function newId() {
  return randomUUID();
}

// ---- filters -------------------------------------------------------------------

// `columns` maps the filter members a list knows to its columns; members it
// does not know are ignored.
function filterClause(filter, columns) {
  const clauses = [];
  const values = [];
  for (const [member, column] of Object.entries(columns)) {
    const v = filter[member];
    if (v === undefined || v === null) continue;
    if (typeof v !== 'string') throw new OperationError(`The filter member ${member} must be a text`);
    clauses.push(`${column} = ?`);
    values.push(v);
  }
  return { sql: clauses.length ? `WHERE ${clauses.join(' AND ')}` : '', values };
}

function listWhere(db, table, filter, columns, order) {
  const { sql, values } = filterClause(filter, columns);
  return db.prepare(`SELECT record FROM ${table} ${sql} ORDER BY ${order}`).all(...values).map(fromRow);
}

const filterArg = (args, what) => objectArg(args, 0, 'filterJson', `${what} filter`);
const rowArg = (args, what) => objectArg(args, 0, 'rowJson', what);

// The id of a save: absent, null or empty for a new record.
// The stored record a save with `id` replaces; none for a new one.
function existingRecord(db, table, id, unknown) {
  if (id === '') return null;
  const found = db.prepare(`SELECT record FROM ${table} WHERE id = ?`).get(id);
  if (!found) throw new OperationError(`${unknown}: ${id}`);
  return fromRow(found);
}

function rowId(row, what) {
  const id = row.id;
  if (id === undefined || id === null || id === '') return '';
  if (typeof id !== 'string') throw new OperationError(`The ${what} id must be a text`);
  return id;
}

function optionalStatus(record, what, fallback) {
  return optionalText(record, 'status', what).trim().toLowerCase() || fallback;
}

function assetCount(value, what) {
  if (value === undefined || value === null) return 1;
  if (!Number.isInteger(value) || value < 0 || value > MAX_ASSETS) {
    throw new OperationError(`The ${what} must be a whole number from 0 to ${MAX_ASSETS}`);
  }
  return value;
}

function textList(record, key, what) {
  const v = record[key];
  if (v === undefined || v === null) return [];
  if (!Array.isArray(v) || v.some((t) => typeof t !== 'string')) {
    throw new OperationError(`The ${what} ${key} must be a list of texts`);
  }
  return v.map((t) => t.trim()).filter((t) => t !== '');
}

// ---- campaigns -----------------------------------------------------------------

const CAMPAIGN_OWNED = ['id', 'createdAt', 'updatedAt'];

function campaignRecord(data, id, createdAt, updatedAt) {
  return {
    ...withoutOwned(data, CAMPAIGN_OWNED),
    id,
    name: requiredName(data, 'name', 'campaign'),
    businessId: optionalText(data, 'businessId', 'campaign'),
    status: optionalStatus(data, 'campaign', 'active'),
    dailyLimit: assetCount(data.dailyLimit, 'campaign dailyLimit'),
    channels: textList(data, 'channels', 'campaign'),
    createdAt,
    updatedAt,
  };
}

function findCampaign(db, id) {
  const row = db.prepare('SELECT record FROM growth_campaigns WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown growth campaign: ${id}`);
  return fromRow(row);
}

function saveCampaign(db, row) {
  const id = rowId(row, 'campaign');
  const at = now();
  if (id === '') {
    const record = campaignRecord(row, newId(), at, at);
    db.prepare('INSERT INTO growth_campaigns (id, business_id, status, record) VALUES (?, ?, ?, ?)').run(
      record.id,
      record.businessId,
      record.status,
      JSON.stringify(record),
    );
    return record;
  }
  const old = findCampaign(db, id);
  const record = campaignRecord({ ...old, ...withoutOwned(row, CAMPAIGN_OWNED) }, id, old.createdAt, at);
  db.prepare('UPDATE growth_campaigns SET business_id = ?, status = ?, record = ? WHERE id = ?').run(
    record.businessId,
    record.status,
    JSON.stringify(record),
    id,
  );
  // Records of the campaign follow it to another business.
  if (record.businessId !== old.businessId) {
    for (const table of ['growth_events', 'growth_artifacts', 'growth_review_items', 'growth_metric_snapshots']) {
      db.prepare(
        `UPDATE ${table} SET business_id = ?, record = json_set(record, '$.businessId', ?) WHERE campaign_id = ?`,
      ).run(record.businessId, record.businessId, id);
    }
  }
  return record;
}

// The campaign's events, artefacts, review items, snapshots and picks go
// with it (by cascade); its own source materials stay in the library.
function deleteCampaign(db, id) {
  db.prepare(
    `UPDATE growth_source_materials SET campaign_id = '', record = json_set(record, '$.campaignId', '')
     WHERE campaign_id = ?`,
  ).run(id);
  return db.prepare('DELETE FROM growth_campaigns WHERE id = ?').run(id).changes > 0;
}

function listCampaigns(db, filter) {
  return listWhere(db, 'growth_campaigns', filter, { businessId: 'business_id', campaignId: 'id', status: 'status' }, 'seq');
}

// A record that belongs to a campaign: `campaignId` must name one, and the
// record takes the campaign's business.
function owningCampaign(db, data, what) {
  const campaignId = optionalText(data, 'campaignId', what);
  if (campaignId === '') throw new OperationError(`A ${what} needs a campaignId`);
  return findCampaign(db, campaignId);
}

// ---- events --------------------------------------------------------------------

const EVENT_OWNED = ['id', 'businessId', 'createdAt'];

function insertEvent(db, record) {
  db.prepare('INSERT INTO growth_events (id, campaign_id, business_id, type, record) VALUES (?, ?, ?, ?, ?)').run(
    record.id,
    record.campaignId,
    record.businessId,
    record.type,
    JSON.stringify(record),
  );
  return record;
}

function newEvent(campaign, type, members, at = now()) {
  return { ...members, id: newId(), campaignId: campaign.id, businessId: campaign.businessId, type, at, createdAt: at };
}

function saveEvent(db, row) {
  const id = rowId(row, 'event');
  const old = existingRecord(db, 'growth_events', id, 'Unknown growth campaign event');
  const data = { ...(old || {}), ...withoutOwned(row, EVENT_OWNED) };
  const campaign = owningCampaign(db, data, 'campaign event');
  const at = now();
  const record = {
    ...data,
    id: id || newId(),
    campaignId: campaign.id,
    businessId: campaign.businessId,
    type: optionalText(data, 'type', 'campaign event').trim() || 'note',
    at: optionalText(data, 'at', 'campaign event') || at,
    createdAt: old ? old.createdAt : at,
  };
  if (!old) return insertEvent(db, record);
  db.prepare('UPDATE growth_events SET campaign_id = ?, business_id = ?, type = ?, record = ? WHERE id = ?').run(
    record.campaignId,
    record.businessId,
    record.type,
    JSON.stringify(record),
    id,
  );
  return record;
}

function listEvents(db, filter) {
  return listWhere(db, 'growth_events', filter, { businessId: 'business_id', campaignId: 'campaign_id' }, 'seq DESC');
}

// ---- artefacts -----------------------------------------------------------------

const ARTIFACT_OWNED = ['id', 'businessId', 'version', 'createdAt', 'updatedAt'];

function findArtifact(db, id) {
  const row = db.prepare('SELECT record FROM growth_artifacts WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown growth campaign artifact: ${id}`);
  return fromRow(row);
}

// Every save is a new version, kept whole.
function writeArtifact(db, data, old) {
  const campaign = owningCampaign(db, data, 'campaign artifact');
  const at = now();
  const record = {
    ...data,
    id: old ? old.id : newId(),
    campaignId: campaign.id,
    businessId: campaign.businessId,
    kind: optionalText(data, 'kind', 'campaign artifact').trim() || 'post',
    title: optionalText(data, 'title', 'campaign artifact'),
    body: optionalText(data, 'body', 'campaign artifact'),
    status: optionalStatus(data, 'campaign artifact', 'draft'),
    version: old ? old.version + 1 : 1,
    createdAt: old ? old.createdAt : at,
    updatedAt: at,
  };
  const text = JSON.stringify(record);
  if (old) {
    db.prepare(
      'UPDATE growth_artifacts SET campaign_id = ?, business_id = ?, status = ?, version = ?, record = ? WHERE id = ?',
    ).run(record.campaignId, record.businessId, record.status, record.version, text, record.id);
  } else {
    db.prepare(
      'INSERT INTO growth_artifacts (id, campaign_id, business_id, status, version, record) VALUES (?, ?, ?, ?, ?, ?)',
    ).run(record.id, record.campaignId, record.businessId, record.status, record.version, text);
  }
  db.prepare('INSERT INTO growth_artifact_versions (artifact_id, version, record) VALUES (?, ?, ?)').run(
    record.id,
    record.version,
    text,
  );
  return record;
}

function saveArtifact(db, row) {
  const id = rowId(row, 'campaign artifact');
  const old = id === '' ? null : findArtifact(db, id);
  return writeArtifact(db, { ...(old || {}), ...withoutOwned(row, ARTIFACT_OWNED) }, old);
}

function listArtifacts(db, filter) {
  return listWhere(
    db,
    'growth_artifacts',
    filter,
    { businessId: 'business_id', campaignId: 'campaign_id', status: 'status' },
    'seq',
  );
}

// Newest first.
function artifactVersions(db, id) {
  findArtifact(db, id);
  return db
    .prepare('SELECT record FROM growth_artifact_versions WHERE artifact_id = ? ORDER BY version DESC')
    .all(id)
    .map(fromRow);
}

// ---- source materials ----------------------------------------------------------

const MATERIAL_OWNED = ['id', 'used', 'usedAt', 'useCount', 'createdAt', 'updatedAt'];

function findMaterial(db, id) {
  const row = db.prepare('SELECT * FROM growth_source_materials WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown growth source material: ${id}`);
  return row;
}

function materialRecord(db, data, id, old) {
  const at = now();
  const title = optionalText(data, 'title', 'source material').trim();
  const content = optionalText(data, 'content', 'source material');
  const url = optionalText(data, 'url', 'source material').trim();
  if (title === '' && content.trim() === '' && url === '') {
    throw new OperationError('A source material needs a title, a content or a url');
  }
  const campaignId = optionalText(data, 'campaignId', 'source material');
  let businessId = optionalText(data, 'businessId', 'source material');
  if (campaignId !== '') businessId = findCampaign(db, campaignId).businessId;
  return {
    ...data,
    id,
    title,
    content,
    url,
    businessId,
    campaignId,
    status: optionalStatus(data, 'source material', 'active'),
    used: old ? old.used : false,
    usedAt: old ? old.usedAt : null,
    useCount: old ? old.useCount : 0,
    createdAt: old ? old.createdAt : at,
    updatedAt: at,
  };
}

function saveMaterial(db, row) {
  const id = rowId(row, 'source material');
  if (id === '') {
    const record = materialRecord(db, withoutOwned(row, MATERIAL_OWNED), newId(), null);
    db.prepare(
      'INSERT INTO growth_source_materials (id, business_id, campaign_id, status, record) VALUES (?, ?, ?, ?, ?)',
    ).run(record.id, record.businessId, record.campaignId, record.status, JSON.stringify(record));
    return record;
  }
  const old = fromRow(findMaterial(db, id));
  const record = materialRecord(db, { ...old, ...withoutOwned(row, MATERIAL_OWNED) }, id, old);
  db.prepare('UPDATE growth_source_materials SET business_id = ?, campaign_id = ?, status = ?, record = ? WHERE id = ?').run(
    record.businessId,
    record.campaignId,
    record.status,
    JSON.stringify(record),
    id,
  );
  return record;
}

function listMaterials(db, filter) {
  return listWhere(
    db,
    'growth_source_materials',
    filter,
    { businessId: 'business_id', campaignId: 'campaign_id', status: 'status' },
    'seq',
  );
}

function deleteMaterial(db, id) {
  return db.prepare('DELETE FROM growth_source_materials WHERE id = ?').run(id).changes > 0;
}

// A use moves the material to the back of every rotation: `last_use` is a
// counter, so uses within one millisecond still keep their order.
function recordUse(db, id) {
  const record = fromRow(findMaterial(db, id));
  const next = db.prepare('SELECT COALESCE(MAX(last_use), 0) + 1 AS n FROM growth_source_materials').get().n;
  const updated = { ...record, used: true, usedAt: now(), useCount: (record.useCount || 0) + 1 };
  db.prepare('UPDATE growth_source_materials SET used = 1, last_use = ?, record = ? WHERE id = ?').run(
    next,
    JSON.stringify(updated),
    id,
  );
  return updated;
}

function markUsed(db, id, usedText) {
  if (usedText !== 'true' && usedText !== 'false') {
    throw new OperationError(`The used flag must be true or false, not "${usedText}"`);
  }
  if (usedText === 'true') return recordUse(db, id);
  const record = fromRow(findMaterial(db, id));
  const updated = { ...record, used: false, usedAt: null };
  db.prepare('UPDATE growth_source_materials SET used = 0, record = ? WHERE id = ?').run(JSON.stringify(updated), id);
  return updated;
}

// Ids of the materials that running daily runs of the campaign hold.
function claimedMaterials(db, campaignId, atMs = Date.now()) {
  return new Set(
    db
      .prepare("SELECT material_id FROM growth_source_picks WHERE campaign_id = ? AND state = 'running' AND picked_at > ?")
      .all(campaignId, atMs - CLAIM_TTL_MS)
      .map((r) => r.material_id),
  );
}

// The campaign's materials are its own and the library's of its business;
// the least recently used comes first, a never used one before any other.
function rotationPick(db, campaign) {
  const claimed = claimedMaterials(db, campaign.id);
  const rows = db
    .prepare(
      `SELECT * FROM growth_source_materials
       WHERE (campaign_id = ? OR (campaign_id = '' AND business_id = ?)) AND status <> 'archived'
       ORDER BY used, last_use, seq`,
    )
    .all(campaign.id, campaign.businessId);
  const row = rows.find((r) => !claimed.has(r.id));
  return row ? fromRow(row) : null;
}

function insertPick(db, campaignId, materialId, state) {
  const id = newId();
  db.prepare('INSERT INTO growth_source_picks (id, campaign_id, material_id, state, picked_at) VALUES (?, ?, ?, ?, ?)').run(
    id,
    campaignId,
    materialId,
    state,
    Date.now(),
  );
  return id;
}

function sourceRotation(db, campaignId) {
  const campaign = findCampaign(db, campaignId);
  const pick = rotationPick(db, campaign);
  if (!pick) return null;
  insertPick(db, campaign.id, pick.id, 'done');
  return recordUse(db, pick.id);
}

// ---- review items and metric snapshots -------------------------------------------

const REVIEW_OWNED = ['id', 'businessId', 'createdAt', 'updatedAt'];

function saveReviewItem(db, row) {
  const id = rowId(row, 'review item');
  const old = existingRecord(db, 'growth_review_items', id, 'Unknown growth review item');
  const data = { ...(old || {}), ...withoutOwned(row, REVIEW_OWNED) };
  const campaign = owningCampaign(db, data, 'review item');
  const artifactId = optionalText(data, 'artifactId', 'review item');
  if (artifactId !== '' && findArtifact(db, artifactId).campaignId !== campaign.id) {
    throw new OperationError(`The artifact ${artifactId} belongs to another campaign`);
  }
  const at = now();
  const record = {
    ...data,
    id: id || newId(),
    campaignId: campaign.id,
    businessId: campaign.businessId,
    artifactId,
    status: optionalStatus(data, 'review item', 'pending'),
    createdAt: old ? old.createdAt : at,
    updatedAt: at,
  };
  const values = [record.campaignId, record.businessId, record.artifactId, record.status, JSON.stringify(record)];
  if (old) {
    db.prepare(
      'UPDATE growth_review_items SET campaign_id = ?, business_id = ?, artifact_id = ?, status = ?, record = ? WHERE id = ?',
    ).run(...values, id);
  } else {
    db.prepare(
      'INSERT INTO growth_review_items (campaign_id, business_id, artifact_id, status, record, id) VALUES (?, ?, ?, ?, ?, ?)',
    ).run(...values, record.id);
  }
  return record;
}

function listReviewItems(db, filter) {
  return listWhere(
    db,
    'growth_review_items',
    filter,
    { businessId: 'business_id', campaignId: 'campaign_id', status: 'status' },
    'seq',
  );
}

const SNAPSHOT_OWNED = ['id', 'businessId', 'createdAt'];

function insertSnapshot(db, record) {
  db.prepare('INSERT INTO growth_metric_snapshots (id, campaign_id, business_id, record) VALUES (?, ?, ?, ?)').run(
    record.id,
    record.campaignId,
    record.businessId,
    JSON.stringify(record),
  );
  return record;
}

function saveSnapshot(db, row) {
  const id = rowId(row, 'metric snapshot');
  const old = existingRecord(db, 'growth_metric_snapshots', id, 'Unknown growth metric snapshot');
  const data = { ...(old || {}), ...withoutOwned(row, SNAPSHOT_OWNED) };
  const campaign = owningCampaign(db, data, 'metric snapshot');
  const metrics = data.metrics === undefined || data.metrics === null ? {} : data.metrics;
  if (!isObject(metrics)) throw new OperationError('The metric snapshot metrics must be a JSON object');
  const at = now();
  const record = {
    ...data,
    id: id || newId(),
    campaignId: campaign.id,
    businessId: campaign.businessId,
    metrics,
    at: optionalText(data, 'at', 'metric snapshot') || at,
    createdAt: old ? old.createdAt : at,
  };
  if (!old) return insertSnapshot(db, record);
  db.prepare('UPDATE growth_metric_snapshots SET campaign_id = ?, business_id = ?, record = ? WHERE id = ?').run(
    record.campaignId,
    record.businessId,
    JSON.stringify(record),
    id,
  );
  return record;
}

function listSnapshots(db, filter) {
  return listWhere(db, 'growth_metric_snapshots', filter, { businessId: 'business_id', campaignId: 'campaign_id' }, 'seq DESC');
}

function latestSnapshot(db, campaignId) {
  const row = db.prepare('SELECT record FROM growth_metric_snapshots WHERE campaign_id = ? ORDER BY seq DESC LIMIT 1').get(campaignId);
  return row ? fromRow(row) : null;
}

const deleteById = (table) => (db, id) => db.prepare(`DELETE FROM ${table} WHERE id = ?`).run(id).changes > 0;

// ---- harvest, insights and hand-off ------------------------------------------------

function countsBy(db, table, column, campaignId) {
  const out = {};
  for (const r of db.prepare(`SELECT ${column} AS k, COUNT(*) AS n FROM ${table} WHERE campaign_id = ? GROUP BY ${column} ORDER BY ${column}`).all(campaignId)) {
    out[r.k] = r.n;
  }
  return out;
}

function dailyRunEvents(db, campaignId) {
  return db
    .prepare("SELECT record FROM growth_events WHERE campaign_id = ? AND type = 'daily-run' ORDER BY seq")
    .all(campaignId)
    .map(fromRow);
}

function campaignCounts(db, campaignId) {
  const count = (table) => db.prepare(`SELECT COUNT(*) AS n FROM ${table} WHERE campaign_id = ?`).get(campaignId).n;
  const runs = dailyRunEvents(db, campaignId);
  return {
    artifacts: count('growth_artifacts'),
    artifactsByStatus: countsBy(db, 'growth_artifacts', 'status', campaignId),
    reviewItems: count('growth_review_items'),
    reviewItemsByStatus: countsBy(db, 'growth_review_items', 'status', campaignId),
    events: count('growth_events'),
    dailyRuns: runs.length,
    drafted: runs.reduce((n, e) => n + ((e.counts && e.counts.drafted) || 0), 0),
    sourcePicks: db.prepare("SELECT COUNT(*) AS n FROM growth_source_picks WHERE campaign_id = ? AND state = 'done'").get(campaignId).n,
  };
}

// Approved review items make their artefacts ready (a new version each),
// then the campaign's counts are kept as a snapshot.
function harvest(db, campaignId) {
  const campaign = findCampaign(db, campaignId);
  const at = now();
  const harvested = [];
  const items = db
    .prepare("SELECT record FROM growth_review_items WHERE campaign_id = ? AND status = 'approved' AND artifact_id <> '' ORDER BY seq")
    .all(campaign.id)
    .map(fromRow);
  for (const item of items) {
    const row = db.prepare('SELECT record FROM growth_artifacts WHERE id = ?').get(item.artifactId);
    if (!row) continue;
    const artifact = fromRow(row);
    if (artifact.status === 'ready') continue;
    harvested.push(writeArtifact(db, { ...artifact, status: 'ready', harvestedAt: at }, artifact));
    const done = { ...item, harvestedAt: at, updatedAt: at };
    db.prepare('UPDATE growth_review_items SET record = ? WHERE id = ?').run(JSON.stringify(done), item.id);
  }
  const snapshot = insertSnapshot(db, {
    id: newId(),
    campaignId: campaign.id,
    businessId: campaign.businessId,
    source: 'harvest',
    metrics: campaignCounts(db, campaign.id),
    at,
    createdAt: at,
  });
  return { campaignId: campaign.id, harvested, snapshot };
}

// Each numeric metric's latest value less its own first one, over the
// snapshots (oldest first) that hold it: a snapshot may record one metric.
function metricChange(snapshots) {
  const first = {};
  const latest = {};
  for (const s of snapshots) {
    for (const [k, v] of Object.entries(s.metrics || {})) {
      if (typeof v !== 'number' || !Number.isFinite(v)) continue;
      if (!(k in first)) first[k] = v;
      latest[k] = v;
    }
  }
  const change = {};
  for (const k of Object.keys(first)) change[k] = latest[k] - first[k];
  return change;
}

function insights(db, filter) {
  const campaigns = listCampaigns(db, filter).map((c) => {
    const events = db.prepare('SELECT COUNT(*) AS n FROM growth_events WHERE campaign_id = ?').get(c.id).n;
    const runs = dailyRunEvents(db, c.id);
    const snapshots = db
      .prepare('SELECT record FROM growth_metric_snapshots WHERE campaign_id = ? ORDER BY seq')
      .all(c.id)
      .map(fromRow);
    const first = snapshots[0] || null;
    const latest = snapshots[snapshots.length - 1] || null;
    return {
      campaignId: c.id,
      name: c.name,
      businessId: c.businessId,
      status: c.status,
      events,
      dailyRuns: runs.length,
      drafted: runs.reduce((n, e) => n + ((e.counts && e.counts.drafted) || 0), 0),
      lastRunAt: runs.length ? runs[runs.length - 1].at : null,
      snapshots: snapshots.length,
      firstSnapshot: first,
      latestSnapshot: latest,
      metricChange: metricChange(snapshots),
    };
  });
  const sum = (key) => campaigns.reduce((n, c) => n + c[key], 0);
  return {
    campaigns,
    totals: {
      campaigns: campaigns.length,
      events: sum('events'),
      dailyRuns: sum('dailyRuns'),
      drafted: sum('drafted'),
      snapshots: sum('snapshots'),
    },
  };
}

// Artefacts that are ready or whose review was approved.
function approvedArtifacts(db, campaignId) {
  return db
    .prepare(
      `SELECT record FROM growth_artifacts a WHERE a.campaign_id = ? AND (a.status IN ('approved', 'ready') OR EXISTS
         (SELECT 1 FROM growth_review_items r WHERE r.artifact_id = a.id AND r.status = 'approved'))
       ORDER BY a.seq`,
    )
    .all(campaignId)
    .map(fromRow);
}

function evidenceHandoff(db, id) {
  const campaign = findCampaign(db, id);
  const artifacts = approvedArtifacts(db, campaign.id);
  const snapshot = latestSnapshot(db, campaign.id);
  const events = listEvents(db, { campaignId: campaign.id });
  const handoff = insertEvent(
    db,
    newEvent(campaign, 'evidence-handoff', {
      counts: { approvedArtifacts: artifacts.length, events: events.length },
      snapshotId: snapshot ? snapshot.id : null,
    }),
  );
  return { campaignId: campaign.id, campaign, approvedArtifacts: artifacts, latestSnapshot: snapshot, events, handoff };
}

// ---- the daily run ------------------------------------------------------------------

const MODES = new Map([
  ['', 'draft'],
  ['draft', 'draft'],
  ['dry-run', 'dry-run'],
]);

function runMode(text) {
  const mode = MODES.get(text.trim().toLowerCase());
  if (!mode) throw new OperationError(`Unknown daily run mode: ${text} (use draft or dry-run)`);
  return mode;
}

function runCount(text, campaign) {
  if (text === '') return campaign.dailyLimit;
  const n = countArg(text, 'number of assets');
  if (n > MAX_ASSETS) throw new OperationError(`A daily run drafts at most ${MAX_ASSETS} assets, not ${n}`);
  return n;
}

function draftPrompt(campaign, material, kind, index, count) {
  const lines = [`Campaign: ${campaign.name}`];
  for (const [label, key] of [
    ['Goal', 'goal'],
    ['Audience', 'audience'],
    ['Tone', 'tone'],
    ['Brief', 'brief'],
  ]) {
    if (typeof campaign[key] === 'string' && campaign[key].trim() !== '') lines.push(`${label}: ${campaign[key].trim()}`);
  }
  lines.push(`Channel: ${kind}`);
  if (material) {
    lines.push('', 'Draw on this source material:');
    if (material.title) lines.push(`Title: ${material.title}`);
    if (material.url) lines.push(`Link: ${material.url}`);
    if (material.content.trim() !== '') lines.push(material.content.trim());
  }
  lines.push('', `Write draft ${index + 1} of ${count}: one ${kind} for this campaign.`);
  return lines.join('\n');
}

function planOf(campaign, material, count) {
  const channels = campaign.channels.length ? campaign.channels : ['post'];
  return Array.from({ length: count }, (_, i) => {
    const kind = channels[i % channels.length];
    return { kind, prompt: draftPrompt(campaign, material, kind, i, count) };
  });
}

// The run's campaign, count and material; for a drafting run the material is
// claimed in the same transaction, so a second run at the same time takes
// another one.
function startRun(db, campaignId, materialId, maxText, mode) {
  const campaign = findCampaign(db, campaignId);
  if (campaign.status === 'paused') throw new OperationError(`The growth campaign ${campaign.name} is paused`);
  const count = runCount(maxText, campaign);
  let material = null;
  if (materialId !== '') {
    const row = findMaterial(db, materialId);
    if (row.campaign_id !== campaign.id && !(row.campaign_id === '' && row.business_id === campaign.businessId)) {
      throw new OperationError(`The source material ${materialId} belongs to another campaign or business`);
    }
    if (mode !== 'dry-run' && claimedMaterials(db, campaign.id).has(materialId)) {
      throw new OperationError(`Another daily run of this campaign is drafting from the source material ${materialId}`);
    }
    material = fromRow(row);
  } else if (count > 0) {
    material = rotationPick(db, campaign);
  }
  if (count === 0) material = null;
  const claim = mode !== 'dry-run' && material ? insertPick(db, campaign.id, material.id, 'running') : null;
  return { campaign, count, material, claim };
}

function finishRun(db, run, drafts, reason, mode, runId) {
  const { campaign, material, claim } = run;
  const current = db.prepare('SELECT record FROM growth_campaigns WHERE id = ?').get(campaign.id);
  if (!current) throw new OperationError(`The growth campaign ${campaign.name} was deleted during its daily run`);
  const artifacts = [];
  const reviewItems = [];
  const at = now();
  for (const d of drafts) {
    const artifact = writeArtifact(
      db,
      {
        campaignId: campaign.id,
        kind: d.kind,
        title: `${campaign.name}: ${d.kind}`,
        body: d.body,
        status: 'draft',
        sourceMaterialId: material ? material.id : null,
        runId,
        model: d.model,
        provider: d.provider,
      },
      null,
    );
    artifacts.push(artifact);
    reviewItems.push(saveReviewItem(db, { campaignId: campaign.id, artifactId: artifact.id, status: 'pending', runId }));
  }
  let usedMaterial = null;
  if (material) {
    usedMaterial = recordUse(db, material.id);
    db.prepare("UPDATE growth_source_picks SET state = 'done' WHERE id = ?").run(claim);
  }
  const event = insertEvent(
    db,
    newEvent(
      campaign,
      'daily-run',
      { reason, mode, runId, sourceMaterialId: material ? material.id : null, counts: { drafted: artifacts.length, reviewItems: reviewItems.length } },
      at,
    ),
  );
  return { runId, campaignId: campaign.id, reason, mode, maxAssets: run.count, sourceMaterial: usedMaterial, artifacts, reviewItems, event };
}

async function dailyRun(args, ctx, runTurn) {
  const campaignId = requireText(args, 0, 'campaignId');
  const reason = requireText(args, 1, 'reason');
  const mode = runMode(requireText(args, 2, 'mode'));
  const maxText = requireText(args, 3, 'maxAssets');
  const materialId = requireText(args, 4, 'sourceMaterialId');
  const db = ctx.db();
  const run = db.transaction(() => startRun(db, campaignId, materialId, maxText, mode)).immediate();
  const plan = planOf(run.campaign, run.material, run.count);
  if (mode === 'dry-run') {
    return { campaignId: run.campaign.id, reason, mode, maxAssets: run.count, sourceMaterial: run.material, plan };
  }
  const runId = newId();
  try {
    const drafts = [];
    for (const step of plan) {
      const turn = await runTurn({ message: step.prompt, persona: DRAFT_PERSONA, db });
      const body = typeof turn.response === 'string' ? turn.response.trim() : '';
      if (body === '') throw new OperationError(`The model gave an empty ${step.kind} draft`);
      drafts.push({ kind: step.kind, body, model: turn.model, provider: turn.provider });
    }
    return db.transaction(() => finishRun(db, run, drafts, reason, mode, runId)).immediate();
  } catch (err) {
    if (run.claim) db.prepare('DELETE FROM growth_source_picks WHERE id = ?').run(run.claim);
    throw err;
  }
}

function agentTurn(options) {
  return require('../lib/agent-runtime').runAgentTurn(options);
}

// ---- operations ----------------------------------------------------------------------

registerRead('growth-campaigns-list', (db, args) => listCampaigns(db, filterArg(args, 'campaign')));
registerWrite('growth-campaign-save', (db, args) => saveCampaign(db, rowArg(args, 'campaign')));
registerWrite('growth-campaign-delete', (db, args) => deleteCampaign(db, requireText(args, 0, 'id')));
registerWrite('growth-campaign-source-rotation', (db, args) => sourceRotation(db, requireText(args, 0, 'campaignId')));
registerWrite('growth-campaign-harvest', (db, args) => harvest(db, requireText(args, 0, 'campaignId')));
registerRead('growth-campaign-insights', (db, args) => insights(db, filterArg(args, 'campaign insights')));
registerWrite('growth-campaign-evidence-handoff', (db, args) => evidenceHandoff(db, requireText(args, 0, 'id')));
register('growth-campaign-daily-run', (args, ctx) => dailyRun(args, ctx, agentTurn));

registerRead('growth-campaign-events-list', (db, args) => listEvents(db, filterArg(args, 'campaign event')));
registerWrite('growth-campaign-event-save', (db, args) => saveEvent(db, rowArg(args, 'campaign event')));

registerRead('growth-campaign-artifacts-list', (db, args) => listArtifacts(db, filterArg(args, 'campaign artifact')));
registerWrite('growth-campaign-artifact-save', (db, args) => saveArtifact(db, rowArg(args, 'campaign artifact')));
registerRead('growth-campaign-artifact-versions', (db, args) => artifactVersions(db, requireText(args, 0, 'id')));

registerRead('growth-source-materials-list', (db, args) => listMaterials(db, filterArg(args, 'source material')));
registerWrite('growth-source-material-save', (db, args) => saveMaterial(db, rowArg(args, 'source material')));
registerWrite('growth-source-material-delete', (db, args) => deleteMaterial(db, requireText(args, 0, 'id')));
registerWrite('growth-source-material-mark-used', (db, args) =>
  markUsed(db, requireText(args, 0, 'id'), requireText(args, 1, 'used')),
);

registerRead('growth-review-items-list', (db, args) => listReviewItems(db, filterArg(args, 'review item')));
registerWrite('growth-review-item-save', (db, args) => saveReviewItem(db, rowArg(args, 'review item')));
registerWrite('growth-review-item-delete', (db, args) => deleteById('growth_review_items')(db, requireText(args, 0, 'id')));

registerRead('growth-metric-snapshots-list', (db, args) => listSnapshots(db, filterArg(args, 'metric snapshot')));
registerWrite('growth-metric-snapshot-save', (db, args) => saveSnapshot(db, rowArg(args, 'metric snapshot')));
registerWrite('growth-metric-snapshot-delete', (db, args) =>
  deleteById('growth_metric_snapshots')(db, requireText(args, 0, 'id')),
);

module.exports = { dailyRun, MAX_ASSETS };

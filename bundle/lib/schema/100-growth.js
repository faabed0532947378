'use strict';
// Growth campaigns and what hangs off them: events, artefacts with every
// saved version, review items and metric snapshots go with their campaign.
// Source materials are a library of their own; a material may name a
// campaign, and picks record which campaign drew on which material. A pick
// in state 'running' is a daily run's claim, held until the run ends.
// Each row keeps the whole record as JSON; the other columns are copies of
// members that lookups need.
module.exports = {
  name: 'growth',
  up(db) {
    db.exec(`
      CREATE TABLE growth_campaigns (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL,
        status      TEXT NOT NULL,
        record      TEXT NOT NULL
      );
      CREATE TABLE growth_events (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        campaign_id TEXT NOT NULL REFERENCES growth_campaigns(id) ON DELETE CASCADE,
        business_id TEXT NOT NULL,
        type        TEXT NOT NULL,
        record      TEXT NOT NULL
      );
      CREATE INDEX growth_events_campaign ON growth_events (campaign_id);
      CREATE TABLE growth_artifacts (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        campaign_id TEXT NOT NULL REFERENCES growth_campaigns(id) ON DELETE CASCADE,
        business_id TEXT NOT NULL,
        status      TEXT NOT NULL,
        version     INTEGER NOT NULL,
        record      TEXT NOT NULL
      );
      CREATE INDEX growth_artifacts_campaign ON growth_artifacts (campaign_id);
      CREATE TABLE growth_artifact_versions (
        seq         INTEGER PRIMARY KEY,
        artifact_id TEXT NOT NULL REFERENCES growth_artifacts(id) ON DELETE CASCADE,
        version     INTEGER NOT NULL,
        record      TEXT NOT NULL,
        UNIQUE (artifact_id, version)
      );
      CREATE TABLE growth_source_materials (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        business_id TEXT NOT NULL,
        campaign_id TEXT NOT NULL,
        status      TEXT NOT NULL,
        used        INTEGER NOT NULL DEFAULT 0,
        last_use    INTEGER NOT NULL DEFAULT 0,
        record      TEXT NOT NULL
      );
      CREATE INDEX growth_source_materials_business ON growth_source_materials (business_id, campaign_id);
      CREATE TABLE growth_source_picks (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        campaign_id TEXT NOT NULL REFERENCES growth_campaigns(id) ON DELETE CASCADE,
        material_id TEXT NOT NULL REFERENCES growth_source_materials(id) ON DELETE CASCADE,
        state       TEXT NOT NULL,
        picked_at   INTEGER NOT NULL
      );
      CREATE INDEX growth_source_picks_campaign ON growth_source_picks (campaign_id, state);
      CREATE TABLE growth_review_items (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        campaign_id TEXT NOT NULL REFERENCES growth_campaigns(id) ON DELETE CASCADE,
        business_id TEXT NOT NULL,
        artifact_id TEXT NOT NULL,
        status      TEXT NOT NULL,
        record      TEXT NOT NULL
      );
      CREATE INDEX growth_review_items_campaign ON growth_review_items (campaign_id, status);
      CREATE TABLE growth_metric_snapshots (
        seq         INTEGER PRIMARY KEY,
        id          TEXT NOT NULL UNIQUE,
        campaign_id TEXT NOT NULL REFERENCES growth_campaigns(id) ON DELETE CASCADE,
        business_id TEXT NOT NULL,
        record      TEXT NOT NULL
      );
      CREATE INDEX growth_metric_snapshots_campaign ON growth_metric_snapshots (campaign_id);
    `);
  },
};

'use strict';
// Video research: reference videos with their plans, research sessions that
// work through their references step by step (each step's state kept, so a
// failed run resumes where it stopped), drafts, and the scripts of a draft
// with every saved version.
module.exports = {
  name: 'video-research',
  up(db) {
    db.exec(`
      CREATE TABLE video_references (
        seq    INTEGER PRIMARY KEY,
        id     TEXT NOT NULL UNIQUE,
        status TEXT NOT NULL,
        record TEXT NOT NULL
      );
      CREATE TABLE video_sessions (
        seq    INTEGER PRIMARY KEY,
        id     TEXT NOT NULL UNIQUE,
        status TEXT NOT NULL,
        record TEXT NOT NULL
      );
      CREATE TABLE video_drafts (
        seq        INTEGER PRIMARY KEY,
        id         TEXT NOT NULL UNIQUE,
        session_id TEXT NOT NULL,
        archived   INTEGER NOT NULL DEFAULT 0,
        record     TEXT NOT NULL
      );
      CREATE INDEX video_drafts_session ON video_drafts (session_id);
      CREATE TABLE video_scripts (
        seq      INTEGER PRIMARY KEY,
        id       TEXT NOT NULL UNIQUE,
        draft_id TEXT NOT NULL REFERENCES video_drafts(id) ON DELETE CASCADE,
        version  INTEGER NOT NULL,
        record   TEXT NOT NULL
      );
      CREATE INDEX video_scripts_draft ON video_scripts (draft_id, version);
    `);
  },
};

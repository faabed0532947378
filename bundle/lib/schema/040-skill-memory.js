'use strict';
// Skill retrieval vectors by content hash and embedding model, parsed front
// matter by document hash (so unchanged documents skip the YAML reader), the last MCP
// reload's outcome per server, and the last memory-health report.
module.exports = {
  name: 'skill retrieval, MCP state and memory health',
  up(db) {
    db.exec(`
      CREATE TABLE skill_vectors (
        content_hash TEXT NOT NULL,
        model        TEXT NOT NULL,
        dims         INTEGER NOT NULL,
        vector       BLOB NOT NULL,
        created_at   INTEGER NOT NULL,
        PRIMARY KEY (content_hash, model)
      );
      CREATE TABLE skill_documents (
        content_hash TEXT PRIMARY KEY,
        frontmatter  TEXT NOT NULL,
        body_offset  INTEGER NOT NULL
      );
      CREATE TABLE mcp_server_state (
        server_key  TEXT PRIMARY KEY,
        name        TEXT NOT NULL,
        transport   TEXT NOT NULL,
        state       TEXT NOT NULL,
        tools       TEXT NOT NULL,
        error       TEXT,
        checked_at  INTEGER NOT NULL
      );
      CREATE TABLE mcp_reloads (
        id          INTEGER PRIMARY KEY CHECK (id = 1),
        reloaded_at INTEGER NOT NULL
      );
      CREATE TABLE memory_health (
        id         INTEGER PRIMARY KEY CHECK (id = 1),
        report     TEXT NOT NULL,
        checked_at INTEGER NOT NULL
      );
    `);
  },
};

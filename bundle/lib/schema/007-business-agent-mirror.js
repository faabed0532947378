'use strict';
// A business's whole agent list as the page last mirrored it.
module.exports = {
  name: 'business agent mirror',
  up(db) {
    db.exec(`
      CREATE TABLE business_agent_mirror (
        seq         INTEGER PRIMARY KEY,
        business_id TEXT NOT NULL,
        position    INTEGER NOT NULL,
        agent       TEXT NOT NULL,
        UNIQUE (business_id, position)
      );
    `);
  },
};

'use strict';
// What skill retrieval keeps of each skills folder per embedding model: the
// folder's stat stamp, one record per skill folder (its file's stamp, what
// was read from it, where its vector sits) and the vectors packed one after
// another, so a query reads a folder's whole index in one row.
module.exports = {
  name: 'skill retrieval index',
  up(db) {
    db.exec(`
      CREATE TABLE skill_index (
        folder  TEXT NOT NULL,
        model   TEXT NOT NULL,
        stamp   TEXT,
        records TEXT NOT NULL,
        vectors BLOB NOT NULL,
        PRIMARY KEY (folder, model)
      );
    `);
  },
};

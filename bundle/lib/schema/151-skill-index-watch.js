'use strict';
// Skill retrieval's index keeps the token of the core's watch over the
// user's skills folder that was current when the row was last checked
// against the documents: while the core hands the same token, nothing there
// moved and the row is taken as it stands. The columns go in the order they
// are read: a column behind a large one is reached only by walking that
// one's pages, so the small ones come first, then what every query reads
// (the digest), then what only a check against the documents reads. The
// index is rebuilt from the documents and the kept vectors, so the old rows
// simply go.
module.exports = {
  name: 'skill retrieval watch',
  up(db) {
    db.exec(`
      DROP TABLE skill_index;
      DELETE FROM skill_index_texts;
      CREATE TABLE skill_index (
        folder   TEXT NOT NULL,
        model    TEXT NOT NULL,
        stamp    TEXT,
        watch    TEXT,
        ready    INTEGER NOT NULL,
        complete INTEGER NOT NULL,
        count    INTEGER NOT NULL,
        gates    TEXT NOT NULL,
        names    BLOB NOT NULL,
        digest   BLOB NOT NULL,
        columns  BLOB NOT NULL,
        vectors  BLOB NOT NULL,
        stamps   BLOB NOT NULL,
        records  TEXT NOT NULL,
        PRIMARY KEY (folder, model)
      );
    `);
  },
};

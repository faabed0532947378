'use strict';
// Skill retrieval's index gains a digest for ranking beside its records:
// how many skills surely take part and whether every enabled one has its
// vector, the names, the credential keys, per skill its flags, sum of squares
// and vector place, and one row per skill of the texts a reply shows. The
// index is rebuilt from the documents and the kept vectors, so the old rows
// simply go.
module.exports = {
  name: 'skill retrieval digest',
  up(db) {
    db.exec(`
      DROP TABLE skill_index;
      CREATE TABLE skill_index (
        folder   TEXT NOT NULL,
        model    TEXT NOT NULL,
        stamp    TEXT,
        records  TEXT NOT NULL,
        ready    INTEGER NOT NULL,
        complete INTEGER NOT NULL,
        count    INTEGER NOT NULL,
        names    TEXT NOT NULL,
        stamps   BLOB NOT NULL,
        gates    TEXT NOT NULL,
        digest   BLOB NOT NULL,
        vectors  BLOB NOT NULL,
        PRIMARY KEY (folder, model)
      );
      CREATE TABLE skill_index_texts (
        folder TEXT NOT NULL,
        model  TEXT NOT NULL,
        pos    INTEGER NOT NULL,
        detail TEXT NOT NULL,
        PRIMARY KEY (folder, model, pos)
      );
    `);
  },
};

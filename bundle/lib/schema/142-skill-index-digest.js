'use strict';
// Skill retrieval's index gains a digest for ranking beside its records: the
// names, the credential keys, per skill its flags, sum of squares and vector
// place, and the texts a reply shows. The index is rebuilt from the
// documents and the kept vectors, so the old rows simply go.
module.exports = {
  name: 'skill retrieval digest',
  up(db) {
    db.exec(`
      DROP TABLE skill_index;
      CREATE TABLE skill_index (
        folder  TEXT NOT NULL,
        model   TEXT NOT NULL,
        stamp   TEXT,
        records TEXT NOT NULL,
        names   TEXT NOT NULL,
        gates   TEXT NOT NULL,
        digest  BLOB NOT NULL,
        details BLOB NOT NULL,
        vectors BLOB NOT NULL,
        PRIMARY KEY (folder, model)
      );
    `);
  },
};

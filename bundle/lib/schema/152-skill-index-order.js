'use strict';
// Skill retrieval's index keeps, per skill, its place among the folder's
// names in the collator's order, with what that order depends on, so ranking
// breaks equal scores without comparing names. The names follow what every
// query reads, as a query needs only those of the skills it picks, which
// their texts rows now carry. Each row has a generation that its texts rows
// carry too; those of the generation before stay while a newer one is
// written, so a run that read a row never takes its successor's texts for
// its own. The index is rebuilt from the documents and the kept vectors, so
// the old rows simply go.
module.exports = {
  name: 'skill retrieval name order',
  up(db) {
    db.exec(`
      DROP TABLE skill_index;
      DROP TABLE skill_index_texts;
      CREATE TABLE skill_index (
        folder     TEXT NOT NULL,
        model      TEXT NOT NULL,
        stamp      TEXT,
        watch      TEXT,
        ready      INTEGER NOT NULL,
        complete   INTEGER NOT NULL,
        count      INTEGER NOT NULL,
        generation INTEGER NOT NULL,
        collation  TEXT NOT NULL,
        gates      TEXT NOT NULL,
        digest     BLOB NOT NULL,
        columns    BLOB NOT NULL,
        vectors    BLOB NOT NULL,
        names      BLOB NOT NULL,
        stamps     BLOB NOT NULL,
        records    TEXT NOT NULL,
        PRIMARY KEY (folder, model)
      );
      CREATE TABLE skill_index_texts (
        folder     TEXT NOT NULL,
        model      TEXT NOT NULL,
        generation INTEGER NOT NULL,
        pos        INTEGER NOT NULL,
        detail     TEXT NOT NULL,
        PRIMARY KEY (folder, model, generation, pos)
      );
    `);
  },
};

'use strict';
// Skill retrieval's index keeps the values of vectors kept by dimension as
// codes into a dictionary where few values recur, which rows written before
// cannot be read as. Its rows are rebuilt from the documents and the kept
// vectors, so the old ones simply go.
module.exports = {
  name: 'skill retrieval value codes',
  up(db) {
    db.exec('DELETE FROM skill_index_texts; DELETE FROM skill_index;');
  },
};

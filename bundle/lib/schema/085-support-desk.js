'use strict';
// The support desk: each question asked, its answer (null when none could be
// had), the program version it was asked under, and the user's feedback.
module.exports = {
  name: 'support desk',
  up(db) {
    db.exec(`
      CREATE TABLE support_questions (
        seq              INTEGER PRIMARY KEY,
        id               TEXT NOT NULL UNIQUE,
        question         TEXT NOT NULL,
        section          TEXT,
        answer           TEXT,
        error            TEXT,
        app_version      TEXT NOT NULL,
        asked_at         INTEGER NOT NULL,
        helpful          INTEGER,
        feedback_comment TEXT,
        feedback_at      INTEGER
      );
    `);
  },
};

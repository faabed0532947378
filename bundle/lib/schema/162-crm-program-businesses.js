'use strict';
// A CRM business follows one business of the program's own list: `app_id`
// is that business's id, at most one CRM business per id. Businesses made
// for a program business carry its id as their own too; older ones keep
// theirs, so Team connections saved under them still find them.
module.exports = {
  name: 'crm program businesses',
  up(db) {
    db.exec(`
      ALTER TABLE crm_businesses ADD COLUMN app_id TEXT;
      CREATE UNIQUE INDEX crm_businesses_app ON crm_businesses (app_id);
    `);
  },
};

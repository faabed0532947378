'use strict';
// The ledger in the order it is listed and paged (newest first, the id
// breaking ties), so a page is read straight off the index.
module.exports = {
  name: 'ledger-order',
  up(db) {
    db.exec('CREATE INDEX acc_transactions_listed ON acc_transactions (business_id, date, created_at, id)');
  },
};

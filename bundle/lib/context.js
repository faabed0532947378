'use strict';
// What operations get besides their arguments. The database opens on first
// use and then stays open for the life of the process (one per lane worker).
const { OperationError } = require('./envelope');
const store = require('./store');

function createContext() {
  let db = null;
  return {
    db() {
      if (db === null) {
        try {
          db = store.open();
        } catch (err) {
          if (err instanceof OperationError) throw err;
          throw new OperationError(`Could not open the data store: ${err.message}`);
        }
      }
      return db;
    },
    // Whether an operation has used the store in this process.
    isOpen() {
      return db !== null;
    },
    close() {
      if (db !== null) db.close();
      db = null;
    },
  };
}

module.exports = { createContext };

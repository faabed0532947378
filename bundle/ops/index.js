'use strict';
// Loads every operation module in this folder; each registers its own
// operations, so a new area needs no edit here.
const fs = require('node:fs');
const path = require('node:path');

for (const file of fs.readdirSync(__dirname).sort()) {
  if (file.endsWith('.js') && file !== 'index.js') require(path.join(__dirname, file));
}

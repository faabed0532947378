'use strict';
// config.json of the data directory, which the core owns and we only read.
const fs = require('node:fs');
const path = require('node:path');
const { OperationError } = require('./envelope');
const store = require('./store');

// The top-level object; a missing file means the defaults.
function readSettings() {
  const file = path.join(store.dataDir(), 'config.json');
  let text;
  try {
    // A missing file is told without an error thrown: the first one of a
    // fresh run costs a streamed message's request most of a millisecond.
    if (!fs.statSync(file, { throwIfNoEntry: false })) return {};
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return {};
    throw new OperationError(`Could not read the settings (${file}): ${err.message}`);
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw new OperationError(`The settings file ${file} is not valid JSON: ${err.message}`);
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

module.exports = { readSettings };

'use strict';
// Schema steps, applied in order: one file per step in schema/, named
// NNN-what.js and taken in the order of NNN. The database's user_version says
// how many have run; a new step is a new file with a higher number than any
// before it, and a step that has shipped never changes.
const fs = require('node:fs');
const path = require('node:path');

const dir = path.join(__dirname, 'schema');
const files = fs
  .readdirSync(dir)
  .filter((f) => /^\d{3}-[a-z0-9-]+\.js$/.test(f))
  .sort();

// The steps themselves are loaded only when a store is behind: opening an
// up-to-date store needs no more than their count.
function loadSteps() {
  return files.map((file, i) => {
    const step = require(path.join(dir, file));
    if (typeof step.up !== 'function') throw new Error(`Schema step ${file} has no up()`);
    if (i > 0 && file.slice(0, 3) === files[i - 1].slice(0, 3)) {
      throw new Error(`Schema steps ${files[i - 1]} and ${file} share a number`);
    }
    return { version: i + 1, name: step.name || file, up: step.up };
  });
}

module.exports = { loadSteps, latestVersion: files.length };

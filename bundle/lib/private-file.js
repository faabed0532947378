'use strict';
// Files only this user may read, written through a private temporary file, an
// fsync and a rename, so a reader never sees half a file and a crash leaves
// either the old file or the new one.
const fs = require('node:fs');
const path = require('node:path');

let counter = 0;

function writePrivateFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  counter += 1;
  const tmp = `${file}.${process.pid}.${Date.now()}.${counter}.tmp`;
  try {
    const fd = fs.openSync(tmp, 'wx', 0o600);
    try {
      fs.writeFileSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
}

module.exports = { writePrivateFile };

'use strict';
// The application's lifecycle log for the page: its newest part, starting at
// a whole line.
const fs = require('node:fs');
const path = require('node:path');
const { OperationError } = require('../lib/envelope');
const { register } = require('../lib/registry');
const store = require('../lib/store');

const LOG_FILE = path.join('logs', 'app-lifecycle.jsonl');
const TAIL_BYTES = 256 * 1024;

function readTail(file, limit) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch (err) {
    if (err.code === 'ENOENT') return '';
    throw new OperationError(`Cannot read the log file: ${err.message}`);
  }
  try {
    const size = fs.fstatSync(fd).size;
    if (size <= limit) return fs.readFileSync(fd, 'utf8');
    // One byte more than the window, to tell whether the window already
    // starts a line.
    const start = size - limit - 1;
    const buf = Buffer.alloc(limit + 1);
    let got = 0;
    while (got < buf.length) {
      const n = fs.readSync(fd, buf, got, buf.length - got, start + got);
      if (n === 0) break;
      got += n;
    }
    const window = buf.subarray(0, got);
    const newline = window.indexOf(0x0a);
    return newline < 0 ? '' : window.subarray(newline + 1).toString('utf8');
  } catch (err) {
    throw new OperationError(`Cannot read the log file: ${err.message}`);
  } finally {
    fs.closeSync(fd);
  }
}

register('read-log-file', () => readTail(path.join(store.dataDir(), LOG_FILE), TAIL_BYTES));

module.exports = { readTail, TAIL_BYTES };

'use strict';
// Server for companion apps on the given port. Not built yet: it answers one
// failure envelope and ends with a non-zero code, so the core sees the start fail.
const { fail, encodeReply } = require('../lib/envelope');
const { writeLine } = require('../lib/stdio');

async function main() {
  writeLine(encodeReply(fail('The bridge server is not available in this version')));
  process.exitCode = 1;
}

module.exports = { main };

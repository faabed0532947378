'use strict';
// Streamed agent run: token and step lines, then the final envelope line. Not
// built yet: only the final envelope, a failure, is written.
const { fail, encodeReply } = require('../lib/envelope');
const { writeLine } = require('../lib/stdio');

async function main() {
  writeLine(encodeReply(fail('Streamed agent messages are not available in this version')));
  process.exitCode = 1;
}

module.exports = { main };

'use strict';
// For backend stand-ins: the arguments a run was started for. The core
// starts one-shot runs ahead as `one-shot` and hands them their operation,
// arguments and environment on standard input, as the bundle reads them;
// any other mode comes on the command line. None for a spare let go unused.
const path = require('node:path');

function operationArgs() {
  const argv = process.argv.slice(2);
  if (argv[0] !== 'one-shot') return argv;
  try {
    const args = require(path.join(__dirname, '..', '..', 'bundle', 'lib', 'handed-env.js')).takeHandedRun();
    process.argv = [process.argv[0], process.argv[1], ...args];
    return args;
  } catch (err) {
    if (err.unused) return null;
    throw err;
  }
}

module.exports = { operationArgs };

'use strict';
// Standard output belongs to replies alone: the core reads it as one envelope
// (one-shot runs) or as reply lines (rpc-server). Anything a module prints
// through console goes to standard error instead.
function keepStdoutForReplies() {
  // Made when first used: most runs print nothing, and a streamed message
  // should not wait for it.
  let diagnostics = null;
  Object.defineProperty(globalThis, 'console', {
    get: () => {
      if (!diagnostics) {
        const { Console } = require('node:console');
        diagnostics = new Console({ stdout: process.stderr, stderr: process.stderr });
      }
      return diagnostics;
    },
    set: (value) => {
      diagnostics = value;
    },
    configurable: true,
  });
  // The reader may go away (the core killed a lane); nothing is left to tell.
  process.stdout.on('error', (err) => {
    if (err.code === 'EPIPE') process.exit(0);
    throw err;
  });
}

function writeLine(text) {
  process.stdout.write(text + '\n');
}

function diag(message) {
  process.stderr.write(`[backend] ${message}\n`);
}

module.exports = { keepStdoutForReplies, writeLine, diag };

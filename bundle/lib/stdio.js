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
  // The stream is made when first taken, whoever takes it: making it costs a
  // streamed message's request a millisecond when done before it.
  const made = Object.getOwnPropertyDescriptor(process, 'stdout');
  Object.defineProperty(process, 'stdout', {
    configurable: true,
    enumerable: made.enumerable,
    get() {
      const stream = made.get.call(process);
      Object.defineProperty(process, 'stdout', made);
      stream.on('error', (err) => {
        if (err.code === 'EPIPE') process.exit(0);
        throw err;
      });
      return stream;
    },
  });
}

function writeLine(text) {
  process.stdout.write(text + '\n');
}

function diag(message) {
  process.stderr.write(`[backend] ${message}\n`);
}

module.exports = { keepStdoutForReplies, writeLine, diag };

#!/usr/bin/env node
'use strict';
// Entry of the backend. The first argument is either a long-running mode or
// the name of one operation to run once:
//   index.js OPERATION ARG...              one envelope on stdout, exit 0
//   index.js rpc-server                    JSON lines on stdin/stdout
//   index.js bridge-server PORT            companion-app server
//   index.js send-agent-message-stream ... streamed agent run
//   index.js workspace-pilot-host FOLDER   local Team host of one business
// A streamed message starts a runtime of its own: its modules come compiled
// from the code cache.
if (process.argv[2] === 'send-agent-message-stream') require('./lib/code-cache').install();
const { keepStdoutForReplies, writeLine, diag } = require('./lib/stdio');

keepStdoutForReplies();

const modes = new Map([
  ['rpc-server', () => require('./lib/rpc-server').serve()],
  ['bridge-server', (args) => require('./modes/bridge-server').main(args)],
  ['send-agent-message-stream', (args) => require('./modes/agent-stream').main(args)],
  ['workspace-pilot-host', (args) => require('./modes/workspace-pilot-host').main(args)],
]);

async function runOnce(argv) {
  const { runOperation } = require('./lib/dispatch');
  const { encodeReply } = require('./lib/envelope');
  const { createContext } = require('./lib/context');
  const ctx = createContext();
  try {
    writeLine(encodeReply(await runOperation(argv, ctx)));
  } finally {
    ctx.close();
  }
  process.exitCode = 0;
}

async function main(argv) {
  const mode = modes.get(argv[0]);
  if (mode) return mode(argv.slice(1));
  return runOnce(argv);
}

main(process.argv.slice(2)).catch((err) => {
  diag(`fatal: ${err && err.stack ? err.stack : err}`);
  process.exitCode = 1;
});

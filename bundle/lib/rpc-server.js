'use strict';
// Worker-lane mode: one JSON request line {"args": [...], "id": N} in, one
// reply line {"id": N, "result": envelope} out, in the order the requests came.
// The core matches replies to requests by id and stops the worker on a stray
// line, so nothing but reply lines is ever written to standard output.
const readline = require('node:readline');
const { fail, encodeReply } = require('./envelope');
const { runOperation } = require('./dispatch');
const { createContext } = require('./context');
const { writeLine, diag } = require('./stdio');

function parseRequest(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch (err) {
    return { ignore: `request line is not JSON: ${err.message}` };
  }
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    return { ignore: 'request line is not a JSON object' };
  }
  // Without an id no reply could be matched; answering anyway would leave a
  // stray line for the core's next call.
  if (!Object.hasOwn(request, 'id')) return { ignore: 'request has no id' };
  const { id, args } = request;
  if (!Array.isArray(args) || args.length === 0 || args.some((a) => typeof a !== 'string')) {
    return { id, invalid: 'Invalid request: args must be a non-empty list of texts' };
  }
  return { id, args };
}

async function handleLine(line, ctx, write) {
  const text = line.trim();
  if (text === '') return;
  const request = parseRequest(text);
  if (request.ignore) {
    diag(`rpc-server ignored a line: ${request.ignore}`);
    return;
  }
  const result = request.invalid ? fail(request.invalid) : await runOperation(request.args, ctx);
  write(encodeReply(result, (envelope) => ({ id: request.id, result: envelope })));
}

function serve({ input = process.stdin, write = writeLine, ctx = createContext() } = {}) {
  const lines = readline.createInterface({ input, crlfDelay: Infinity });
  let queue = Promise.resolve();
  lines.on('line', (line) => {
    // A failure here must not stall the lines queued behind this one.
    queue = queue
      .then(() => handleLine(line, ctx, write))
      .catch((err) => diag(`rpc-server: ${err && err.stack ? err.stack : err}`));
  });
  return new Promise((resolve) => {
    lines.on('close', () => {
      queue.then(() => {
        ctx.close();
        resolve();
      });
    });
  });
}

module.exports = { serve, parseRequest };

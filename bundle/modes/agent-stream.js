'use strict';
// Streamed agent run:
//   index.js send-agent-message-stream PROJECT TOPIC MESSAGE WORKDIR MODEL PROVIDER
// Standard output carries one JSON object per line: {"type":"token",
// "content"}, {"type":"token_reset"} and {"type":"step","step"} while the
// answer is made, then the final reply envelope, always last. Standard input
// may bring interrupt lines {"intent","message","type":"interrupt"}.
const { EventEmitter } = require('node:events');
const { ok, encodeReply, OperationError } = require('../lib/envelope');
const { resolveArguments } = require('../lib/staging');
const { writeLine, diag } = require('../lib/stdio');
const { runAgentTurn, agentResponse, conversationTools } = require('../lib/agent-runtime');

function line(value) {
  writeLine(JSON.stringify(value));
}

// Interrupt lines from the core; anything else is noted and skipped. No line
// can be read before the event loop's first turn, so the reader is set up
// then: in most runs that is after the model request has gone out.
function listenForInterrupts(source) {
  const interrupts = new EventEmitter();
  let lines = null;
  const start = () => {
    const input = source();
    lines = require('node:readline').createInterface({ input, crlfDelay: Infinity });
    lines.on('line', (text) => {
      if (text.trim() === '') return;
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        diag('agent-stream: ignored an input line that is not JSON');
        return;
      }
      if (!value || value.type !== 'interrupt') {
        diag('agent-stream: ignored an input line that is not an interrupt');
        return;
      }
      interrupts.emit('interrupt', { intent: value.intent, message: value.message });
    });
    // The core closes our input when a newer run takes over; the run goes on.
    input.on('error', () => {});
  };
  const soon = setImmediate(start);
  const close = () => {
    clearImmediate(soon);
    if (lines) lines.close();
  };
  return { interrupts, close };
}

async function main(argv, { input } = {}) {
  // This run's own runtime, there for the request or two of one message.
  require('../lib/agent-runtime/post').preferPlainClient();
  // Standard input unless the caller brings its own, taken when first read.
  const listener = listenForInterrupts(() => input || process.stdin);
  let reply;
  try {
    if (argv.length < 3) throw new OperationError('Missing argument: message');
    const [projectId, topicId, message, workingDirectory = '', model = '', provider = ''] = resolveArguments(argv);
    const result = await runAgentTurn({
      projectId,
      topicId,
      message,
      model,
      provider,
      toolbox: conversationTools(workingDirectory),
      interrupts: listener.interrupts,
      onToken: (content) => line({ type: 'token', content }),
      onReset: () => line({ type: 'token_reset' }),
      onStep: (step) => line({ type: 'step', step }),
    });
    reply = ok(agentResponse(result));
  } catch (err) {
    // Loaded only on failure: it brings the operations table along.
    reply = require('../lib/dispatch').failureFrom('send-agent-message-stream', err);
  } finally {
    listener.close();
  }
  writeLine(encodeReply(reply));
  process.exitCode = reply.success ? 0 : 1;
  // Nothing else may keep the run alive once its reply is out.
  if (!input) process.stdin.destroy();
}

module.exports = { main };

'use strict';
// Runs one operation and always answers an envelope, whatever goes wrong.
const { OperationError, ok, fail } = require('./envelope');
const registry = require('./registry');
const { resolveArguments } = require('./staging');
const { diag } = require('./stdio');
const { recordOutcome } = require('./audit');
const ops = require('../ops');

function failureFrom(name, err) {
  if (err instanceof OperationError) return fail(err.message, err.details);
  if (err && err.name === 'SqliteError') {
    diag(`${name}: ${err.code}: ${err.message}`);
    return fail(`Data store error: ${err.message}`);
  }
  diag(`${name} failed: ${err && err.stack ? err.stack : err}`);
  return fail(`${name} failed: ${err && err.message ? err.message : err}`);
}

async function runOperation(argv, ctx) {
  if (argv.length === 0) return fail('No operation given');
  const [name, ...rest] = argv;
  let handler = registry.lookup(name);
  if (!handler && ops.load(name)) handler = registry.lookup(name);
  if (!handler) return fail(`Unknown operation: ${name}`);
  try {
    const data = await handler(resolveArguments(rest), ctx);
    return recordOutcome(name, ctx, ok(data));
  } catch (err) {
    return recordOutcome(name, ctx, failureFrom(name, err));
  }
}

module.exports = { runOperation, failureFrom };

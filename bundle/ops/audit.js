'use strict';
// Reading and clearing the audit log; entries come newest first.
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const { readEntries, clearEntries } = require('../lib/audit');

function requireLimit(args) {
  const text = requireText(args, 0, 'limit');
  if (!/^\d{1,10}$/.test(text) || Number(text) > 0xffffffff) {
    throw new OperationError(`The audit limit must be a whole number from 0 to 4294967295: ${text}`);
  }
  return Number(text);
}

register('audit-read', (args, ctx) => readEntries(ctx.db(), requireLimit(args)));

register('audit-clear', (args, ctx) => ({ cleared: clearEntries(ctx.db()) }));

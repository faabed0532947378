'use strict';
// The owner's weekly receipts: the work the supervisor's agents finished in
// the last seven days.
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const { weeklyReceipts } = require('../lib/continuous-ops');

register('weekly-bot-receipts-owner', (args, ctx) => {
  let request;
  try {
    request = JSON.parse(requireText(args, 0, 'request'));
  } catch (e) {
    if (e instanceof OperationError) throw e;
    throw new OperationError(`The receipts request is not JSON: ${e.message}`);
  }
  return weeklyReceipts(ctx.db(), request);
});

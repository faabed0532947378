'use strict';
// Checks for operation arguments, which always arrive as texts.
const { OperationError } = require('./envelope');

function requireText(args, index, label) {
  const value = args[index];
  if (typeof value !== 'string') throw new OperationError(`Missing argument: ${label}`);
  return value;
}

// A name is kept without its surrounding blanks; one made only of blanks is refused.
function requireName(args, index, label, what) {
  const name = requireText(args, index, label).trim();
  if (name === '') throw new OperationError(`${what} name must not be empty`);
  return name;
}

module.exports = { requireText, requireName };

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

// An argument that carries JSON text; `what` names it in the sentences.
function parseJson(text, what) {
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new OperationError(`The ${what} is not valid JSON: ${err.message}`);
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function objectArg(args, index, label, what) {
  const value = parseJson(requireText(args, index, label), what);
  if (!isObject(value)) throw new OperationError(`The ${what} must be a JSON object`);
  return value;
}

module.exports = { requireText, requireName, parseJson, isObject, objectArg };

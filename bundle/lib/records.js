'use strict';
// Helpers for operations that keep whole JSON records in the store.
const { OperationError } = require('./envelope');
const { register } = require('./registry');

function now() {
  return new Date().toISOString();
}

// The page's members without those the store keeps for itself.
function withoutOwned(data, owned) {
  const out = { ...data };
  for (const key of owned) delete out[key];
  return out;
}

// A member that must be a text when given; absent and null give `fallback`.
function optionalText(record, key, what, fallback = '') {
  const v = record[key];
  if (v === undefined || v === null) return fallback;
  if (typeof v !== 'string') throw new OperationError(`The ${what} ${key} must be a text`);
  return v;
}

// A member that must be true or false when given.
function optionalBool(record, key, what, fallback = false) {
  const v = record[key];
  if (v === undefined || v === null) return fallback;
  if (typeof v !== 'boolean') throw new OperationError(`The ${what} ${key} must be true or false`);
  return v;
}

// A member that must be a finite number of at least 0 when given.
function optionalAmount(record, key, what, fallback) {
  const v = record[key];
  if (v === undefined || v === null) return fallback;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) {
    throw new OperationError(`The ${what} ${key} must be a number of at least 0`);
  }
  return v;
}

// A required member: a text with something in it, kept without its blanks.
function requiredName(record, key, what) {
  const v = record[key];
  if (typeof v !== 'string' || v.trim() === '') throw new OperationError(`A ${what} needs a ${key}`);
  return v.trim();
}

// A decimal count argument such as a list limit.
function countArg(text, label) {
  if (!/^\d{1,10}$/.test(text)) throw new OperationError(`The ${label} must be a whole number, not "${text}"`);
  return Number(text);
}

// Registers an operation that runs in one write transaction, so a failure
// leaves nothing half done.
function registerWrite(name, fn) {
  register(name, (args, ctx) => {
    const db = ctx.db();
    return db.transaction(() => fn(db, args)).immediate();
  });
}

// Registers an operation that only reads.
function registerRead(name, fn) {
  register(name, (args, ctx) => fn(ctx.db(), args));
}

module.exports = {
  now,
  withoutOwned,
  optionalText,
  optionalBool,
  optionalAmount,
  requiredName,
  countArg,
  registerWrite,
  registerRead,
};

'use strict';
// Money as integer cents inside, decimal text with two places on the wire
// ("-4.10"). Shared by the books and personal finance.
const { OperationError } = require('./envelope');

const AMOUNT = /^(-?)(\d{1,13})(?:\.(\d{1,2}))?$/;

// Cents from decimal text, or from a JSON number through its decimal text.
function toCents(value, what) {
  const text = typeof value === 'number' && Number.isFinite(value) ? String(value) : value;
  const m = typeof text === 'string' ? AMOUNT.exec(text.trim()) : null;
  if (!m) {
    throw new OperationError(`The ${what} must be an amount with at most two decimal places, such as "-4.10": ${JSON.stringify(value)}`);
  }
  const cents = Number(m[2]) * 100 + Number((m[3] || '').padEnd(2, '0'));
  return m[1] === '-' ? -cents : cents;
}

function formatCents(cents) {
  const sign = cents < 0 ? '-' : '';
  const abs = Math.abs(cents);
  return `${sign}${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, '0')}`;
}

module.exports = { toCents, formatCents };

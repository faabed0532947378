'use strict';
// Calendar dates as the user reads them on this computer's clock: its own
// time zone, not UTC, so an invoice made late in the evening carries today.
function localDate(at = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
}

function localMonth(at = new Date()) {
  return localDate(at).slice(0, 7);
}

module.exports = { localDate, localMonth };

// Money on the page, as integer cents and never through a float. The bundle
// sends amounts as decimal text with two places ("-4.10"); what a person
// types is read into cents digit by digit; what is shown is built from the
// whole and the hundredths, with Intl only for the currency sign, grouping
// and separators.
//
//   parseCents(text)            typed or wire amount -> integer cents, or null
//   toWire(cents)               integer cents -> "-4.10", the bundle's form
//   formatMoney(cents, opts)    integer cents -> "-$1,234.05" ({ currency, locale })
//   BOOKS_CURRENCY              the currency the books are kept in
//
// A wire value that is a JSON number is read through its decimal text.

// The core keeps no currency per business; the books and their checkout
// sessions are in US dollars.
export const BOOKS_CURRENCY = 'USD';

const AMOUNT = /^([+-]?)\s*(?:[$€£¥]\s*)?(\d{1,3}(?:,\d{3})+|\d+)?(?:\.(\d{0,2}))?$/;

export function parseCents(value) {
  let text = typeof value === 'number' && Number.isFinite(value) ? String(value) : value;
  if (typeof text !== 'string') return null;
  text = text.trim();
  let negative = false;
  // An accountant's (12.50) is a negative amount.
  const bracket = /^\((.*)\)$/.exec(text);
  if (bracket) { text = bracket[1].trim(); negative = true; }
  const m = AMOUNT.exec(text);
  if (!m || (m[2] === undefined && !m[3])) return null;
  if (bracket && m[1]) return null;
  const whole = (m[2] || '0').replace(/,/g, '');
  if (whole.length > 13) return null;
  const cents = Number(whole) * 100 + Number((m[3] || '').padEnd(2, '0'));
  if (m[1] === '-') negative = true;
  return negative && cents !== 0 ? -cents : cents;
}

export function toWire(cents) {
  if (!Number.isSafeInteger(cents)) throw new TypeError(`not a whole number of cents: ${cents}`);
  const abs = Math.abs(cents);
  return `${cents < 0 ? '-' : ''}${Math.trunc(abs / 100)}.${String(abs % 100).padStart(2, '0')}`;
}

const formats = new Map();
function formatsFor(currency, locale) {
  const key = `${locale || ''}|${currency}`;
  if (!formats.has(key)) {
    const money = new Intl.NumberFormat(locale, { style: 'currency', currency, maximumFractionDigits: 0, minimumFractionDigits: 0 });
    const plain = new Intl.NumberFormat(locale, { maximumFractionDigits: 0, useGrouping: true });
    const decimal = (new Intl.NumberFormat(locale).formatToParts(1.5).find((p) => p.type === 'decimal') || { value: '.' }).value;
    // The shape of a positive and a negative amount, with a place for the digits.
    const shape = (n) => money.formatToParts(n).map((p) => (p.type === 'integer' ? null : p.value));
    formats.set(key, { plain, decimal, positive: shape(1), negative: shape(-1) });
  }
  return formats.get(key);
}

export function formatMoney(cents, { currency = BOOKS_CURRENCY, locale } = {}) {
  if (!Number.isSafeInteger(cents)) return '';
  const f = formatsFor(currency, locale);
  const abs = Math.abs(cents);
  const digits = `${f.plain.format(BigInt(Math.trunc(abs / 100)))}${f.decimal}${String(abs % 100).padStart(2, '0')}`;
  return (cents < 0 ? f.negative : f.positive).map((part) => (part === null ? digits : part)).join('');
}

// A wire amount shown in the books' currency; an unreadable one as it came.
export function showWire(value, opts) {
  const cents = parseCents(value);
  return cents === null ? String(value ?? '') : formatMoney(cents, opts);
}

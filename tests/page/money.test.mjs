import test from 'node:test';
import assert from 'node:assert/strict';
import { page } from './support.mjs';

const { parseCents, toWire, formatMoney, showWire } = await import(page('ui/money.js'));

test('typed and wire amounts read into whole cents exactly, or not at all', () => {
  for (const [input, cents] of [
    ['-4.10', -410], ['-4.1', -410], ['0.07', 7], ['1,234.56', 123456], ['$1,234,567.89', 123456789], ['-$3', -300],
    ['(12.50)', -1250], [' 7 ', 700], ['.5', 50], ['12.', 1200], ['+3.00', 300], ['-0', 0], ['9999999999999.99', 999999999999999],
    // JSON numbers through their decimal text: 0.1 stays ten cents.
    [0.1, 10], [0.29, 29], [12000, 1200000], [-0.2, -20],
    ['12.345', null], ['1,23', null], ['12,34.00', null], ['abc', null], ['', null], ['.', null], ['1e3', null], ['--1', null],
    ['(-1)', null], ['10000000000000', null], [1e21, null], [Number.NaN, null], [null, null], [undefined, null], [{}, null],
  ]) {
    assert.equal(parseCents(input), cents, JSON.stringify(input));
  }
});

test('cents go to the wire as decimal text with two places', () => {
  for (const [cents, wire] of [[0, '0.00'], [5, '0.05'], [-5, '-0.05'], [-410, '-4.10'], [100, '1.00'], [123456789, '1234567.89'], [900719925474099, '9007199254740.99']]) {
    assert.equal(toWire(cents), wire);
    assert.equal(parseCents(wire), cents, wire);
  }
  assert.throws(() => toWire(1.5));
});

test('amounts show in the currency with grouping, built from the cents', () => {
  for (const [cents, opts, shown] of [
    [0, {}, '$0.00'], [-5, {}, '-$0.05'], [123456, {}, '$1,234.56'], [-123456789, {}, '-$1,234,567.89'],
    [900719925474099, {}, '$9,007,199,254,740.99'],
    [123456, { currency: 'EUR', locale: 'de-DE' }, '1.234,56\u00a0€'],
    [-410, { currency: 'EUR', locale: 'de-DE' }, '-4,10\u00a0€'],
    [12345678, { currency: 'INR', locale: 'en-IN' }, '₹1,23,456.78'],
  ]) {
    assert.equal(formatMoney(cents, opts), shown, `${cents} ${JSON.stringify(opts)}`);
  }
  assert.equal(formatMoney(1.5), '');
  assert.equal(showWire('-700.30'), '-$700.30');
  assert.equal(showWire('not money'), 'not money');
});

test('what is shown in dollars reads back to the same cents', () => {
  for (let cents = -100000; cents <= 100000; cents += 997) assert.equal(parseCents(formatMoney(cents)), cents);
  for (const cents of [1, 10, 99, 101, 1000001, 2 ** 40 + 3]) assert.equal(parseCents(formatMoney(-cents)), -cents);
});

'use strict';
// Household lists run in this process against a fresh store per test.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withStore } = require('./helpers');

async function expectFailures(failure, cases) {
  for (const [args, error] of cases) {
    const got = await failure(...args);
    if (error instanceof RegExp) assert.match(got, error, args[0]);
    else assert.equal(got, error, args.join(' '));
  }
}

test('grocery items: defaults, merging updates, refusals and a restart', async (t) => {
  const { data, failure, json, reopen } = withStore(t);
  const milk = await data('home-grocery-create', json({ name: ' Milk ', aisle: 3 }));
  assert.deepEqual([milk.name, milk.quantity, milk.unit, milk.checked, milk.aisle], ['Milk', 1, '', false, 3]);
  const eggs = await data('home-grocery-create', json({ name: 'Eggs', quantity: 12, unit: 'pcs' }));
  const checked = await data('home-grocery-update', milk.id, json({ checked: true }));
  assert.deepEqual([checked.name, checked.checked, checked.aisle, checked.createdAt], ['Milk', true, 3, milk.createdAt]);
  reopen();
  assert.deepEqual(await data('home-grocery-list'), [checked, eggs]);
  await expectFailures(failure, [
    [['home-grocery-create', json({ quantity: 2 })], 'A grocery item needs a name'],
    [['home-grocery-create', json({ name: 'X', quantity: -1 })], 'The grocery item quantity must be a number of at least 0'],
    [['home-grocery-create', json({ name: 'X', checked: 'yes' })], 'The grocery item checked must be true or false'],
    [['home-grocery-create', json({ name: 'X', unit: 5 })], 'The grocery item unit must be a text'],
    [['home-grocery-create', 'null'], 'The grocery item must be a JSON object'],
    [['home-grocery-update', 'ghost', json({})], 'Unknown grocery item: ghost'],
    [['home-grocery-update', eggs.id, json({ name: '' })], 'A grocery item needs a name'],
    [['home-grocery-delete', 'ghost'], 'Unknown grocery item: ghost'],
  ]);
  assert.equal(await data('home-grocery-delete', milk.id), null);
  assert.deepEqual((await data('home-grocery-list')).map((g) => g.id), [eggs.id]);
});

test('household items upsert by id and the essentials say what needs restocking', async (t) => {
  const { data, failure, json } = withStore(t);
  const soap = await data('home-household-upsert', json({ name: 'Soap', essential: true, quantity: 1, minQuantity: 2 }));
  const rice = await data('home-household-upsert', json({ id: 'rice', name: 'Rice', essential: true, quantity: 5, minQuantity: 2 }));
  assert.equal(rice.id, 'rice');
  await data('home-household-upsert', json({ name: 'Vase' }));
  assert.deepEqual(
    (await data('home-essentials-list')).map((e) => [e.name, e.needsRestock]),
    [['Soap', true], ['Rice', false]],
  );
  const merged = await data('home-household-upsert', json({ id: soap.id, quantity: 4, shelf: 'top' }));
  assert.deepEqual([merged.name, merged.quantity, merged.essential, merged.shelf, merged.createdAt], ['Soap', 4, true, 'top', soap.createdAt]);
  await data('home-household-upsert', json({ id: 'rice', essential: false }));
  assert.deepEqual((await data('home-essentials-list')).map((e) => [e.name, e.needsRestock]), [['Soap', false]]);
  assert.equal((await data('home-household-list')).length, 3);
  await expectFailures(failure, [
    [['home-household-upsert', json({ essential: true })], 'A household item needs a name'],
    [['home-household-upsert', json({ id: 7, name: 'X' })], 'The household item id must be a text that is not empty'],
    [['home-household-upsert', json({ name: 'X', minQuantity: 'two' })], 'The household item minQuantity must be a number of at least 0'],
    [['home-household-delete', 'ghost'], 'Unknown household item: ghost'],
  ]);
  assert.equal(await data('home-household-delete', 'rice'), null);
  assert.equal((await data('home-household-list')).length, 2);
});

test('health entries are keyed by a checked date and listed newest first up to the limit', async (t) => {
  const { data, failure, json, reopen } = withStore(t);
  for (const date of ['2024-01-02', '2024-03-01', '2023-12-31']) {
    await data('home-health-upsert', json({ date, steps: 1000 }));
  }
  const merged = await data('home-health-upsert', json({ date: '2024-01-02', sleepHours: 7 }));
  assert.deepEqual([merged.steps, merged.sleepHours], [1000, 7]);
  reopen();
  assert.deepEqual((await data('home-health-list', '2')).map((e) => e.date), ['2024-03-01', '2024-01-02']);
  assert.deepEqual((await data('home-health-list', '365')).map((e) => e.date), ['2024-03-01', '2024-01-02', '2023-12-31']);
  await expectFailures(failure, [
    [['home-health-upsert', json({ steps: 1 })], 'A health entry needs a date written YYYY-MM-DD'],
    [['home-health-upsert', json({ date: '2024-1-2' })], 'A health entry needs a date written YYYY-MM-DD'],
    [['home-health-upsert', json({ date: '2023-02-29' })], 'Not a calendar date: 2023-02-29'],
    [['home-health-upsert', json({ date: '2024-13-01' })], 'Not a calendar date: 2024-13-01'],
    [['home-health-list', '0'], 'The health list limit must be from 1 to 365'],
    [['home-health-list', '366'], 'The health list limit must be from 1 to 365'],
    [['home-health-list', '-1'], 'The health list limit must be a whole number, not "-1"'],
    [['home-health-delete', '2020-01-01'], 'Unknown health entry: 2020-01-01'],
  ]);
  assert.equal(await data('home-health-delete', '2024-01-02'), null);
  assert.equal((await data('home-health-list', '14')).length, 2);
});

test('the exercise reminder is off until set, checked, and kept', async (t) => {
  const { data, failure, json, reopen } = withStore(t);
  assert.deepEqual(await data('home-health-exercise-reminder-get'), { enabled: false, time: null, weekdays: [] });
  const set = await data('home-health-exercise-reminder-set', json({ enabled: true, time: '07:30', weekdays: [5, 1, 1, 3] }));
  assert.deepEqual([set.enabled, set.time, set.weekdays], [true, '07:30', [1, 3, 5]]);
  const off = await data('home-health-exercise-reminder-set', json({ enabled: false }));
  assert.deepEqual([off.enabled, off.time, off.weekdays], [false, '07:30', [1, 3, 5]], 'a set merges');
  reopen();
  assert.deepEqual(await data('home-health-exercise-reminder-get'), off);
  await expectFailures(failure, [
    [['home-health-exercise-reminder-set', json({ time: '24:00' })], 'The exercise reminder time must be written HH:MM (00:00 to 23:59)'],
    [['home-health-exercise-reminder-set', json({ weekdays: [7] })], 'The exercise reminder weekdays must be a list of days 0 (Sunday) to 6'],
    [['home-health-exercise-reminder-set', json({ enabled: true, time: null })], 'An enabled exercise reminder needs a time of day'],
    [['home-health-exercise-reminder-set', '[]'], 'The exercise reminder must be a JSON object'],
  ]);
  assert.deepEqual(await data('home-health-exercise-reminder-get'), off, 'a refused set changes nothing');
});

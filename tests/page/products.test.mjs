import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, eventRow, detailsOf } = await import(page('views/products.js'));

function productCore() {
  const events = [];
  const goals = [];
  return fakeCore({
    list_businesses: () => JSON.stringify([{ id: 'default', name: 'My Business' }, { id: 'b2', name: 'Shop' }]),
    // The core keeps the active business in config.json, read through the file commands.
    get_home_dir: () => '/home/me',
    fs_read_text_file: () => JSON.stringify({ activeBusinessId: 'b2' }),
    product_lifecycle_events_list: ({ filterJson }) => {
      const f = JSON.parse(filterJson);
      return events.filter((e) => (!f.event || e.event === f.event) && (!f.syncStatus || e.syncStatus === f.syncStatus));
    },
    product_lifecycle_event_record: ({ rowJson }) => { const e = { id: `e${events.length + 1}`, at: '2026-01-01T00:00:00.000Z', syncStatus: 'pending', syncError: null, ...JSON.parse(rowJson) }; events.push(e); return e; },
    product_lifecycle_event_sync_status: ({ rowJson }) => { const r = JSON.parse(rowJson); const e = events.find((x) => x.id === r.id); e.syncStatus = r.syncStatus; e.syncError = r.syncStatus === 'failed' ? r.error : null; return e; },
    monetization_goals_list: ({ businessId }) => goals.filter((g) => g.businessId === businessId),
    monetization_goal_save: ({ goalJson }) => { const g = { id: `g${goals.length + 1}`, ...JSON.parse(goalJson) }; goals.push(g); return g; },
    monetization_goal_create_x: () => Promise.reject('Reading followers from X needs DRAVIK_X_API_HOST to be set'),
  });
}

test('an event is recorded with its details and its sync state set', async () => {
  const core = productCore();
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  root.querySelector('#pl-event-form-event').value = 'launch';
  root.querySelector('#pl-event-form-product').value = 'Starter';
  // Two details, the second on a row of its own; an empty row is passed over.
  root.querySelector('#pl-event-details .pair-name').value = 'plan';
  root.querySelector('#pl-event-details .pair-value').value = 'Pro';
  root.querySelector('#pl-event-details-add').click();
  root.querySelector('#pl-event-details-add').click();
  const rows = root.querySelectorAll('#pl-event-details .pair');
  assert.equal(rows.length, 3);
  rows[1].querySelector('.pair-name').value = 'channel';
  rows[1].querySelector('.pair-value').value = 'web shop';
  root.querySelector('#pl-event-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(JSON.parse(core.calls.find((c) => c.name === 'product_lifecycle_event_record').args.rowJson), { plan: 'Pro', channel: 'web shop', event: 'launch', product: 'Starter' });
  assert.match(text(root, '#pl-events li'), /launch.*channel: web shop, plan: Pro, product: Starter.*pending/);
  // The form starts empty again, details and all.
  assert.equal(root.querySelectorAll('#pl-event-details .pair').length, 1);
  assert.equal(root.querySelector('#pl-event-details .pair-name').value, '');
  const li = root.querySelector('#pl-events li');
  li.querySelector('select').value = 'failed';
  li.querySelector('input').value = 'HTTP 500';
  [...li.querySelectorAll('button')].find((b) => b.textContent === 'Set sync state').click();
  await settle();
  assert.deepEqual(JSON.parse(core.calls.find((c) => c.name === 'product_lifecycle_event_sync_status').args.rowJson), { id: 'e1', syncStatus: 'failed', error: 'HTTP 500' });
  assert.match(text(root, '#pl-events .chip'), /failed: HTTP 500/);
  assert.deepEqual(eventRow({ event: 'x', product: '', at: '' }, { seats: '3' }), { seats: '3', event: 'x' });
  assert.equal(detailsOf({ id: 'e', event: 'x', plan: 'pro', seats: 3 }), 'plan: pro, seats: 3');
});

test('goals belong to the active business; the X goal shows what to set', async () => {
  const core = productCore();
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  assert.equal(root.querySelector('#pl-business').value, 'b2');
  root.querySelector('#pl-goal-form-metric').value = 'monthly_revenue';
  root.querySelector('#pl-goal-form-target').value = '5000';
  root.querySelector('#pl-goal-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(JSON.parse(core.calls.find((c) => c.name === 'monetization_goal_save').args.goalJson), { businessId: 'b2', metric: 'monthly_revenue', target: 5000 });
  assert.match(text(root, '#pl-goals li'), /monthly_revenue.*target 5000/);
  root.querySelector('#pl-goal-x-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.equal(text(root, '#pl-goal-x-form-outcome'), 'Reading followers from X needs DRAVIK_X_API_HOST to be set');
});

test('a detail the form cannot store is refused at the form, and nothing is recorded', async () => {
  const cases = [
    [[['event', 'sale']], /More details: the event name has its own field above\./],
    [[['syncStatus', 'synced']], /More details: "syncStatus" is kept by the program itself/],
    [[['plan', 'a'], ['plan', 'b']], /More details: "plan" is given twice\./],
    [[['', 'orphan']], /More details: a row has a value but no detail\./],
  ];
  for (const [pairs, sentence] of cases) {
    const core = productCore();
    const root = document.createElement('div');
    await mount(root, fakeContext(core));
    await settle();
    root.querySelector('#pl-event-form-event').value = 'launch';
    pairs.forEach(([name, value], i) => {
      if (i > 0) root.querySelector('#pl-event-details-add').click();
      const row = root.querySelectorAll('#pl-event-details .pair')[i];
      row.querySelector('.pair-name').value = name;
      row.querySelector('.pair-value').value = value;
    });
    root.querySelector('#pl-event-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    assert.match(text(root, '#pl-event-form-outcome'), sentence);
    assert.ok(!core.calls.some((c) => c.name === 'product_lifecycle_event_record'));
    // What was typed stays, to be put right.
    assert.equal(root.querySelectorAll('#pl-event-details .pair').length, pairs.length);
  }
});

test('the products the events name are listed, latest first, with local times; one of them filters the events', async () => {
  const core = productCore();
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  assert.equal(text(root, '#pl-products + p, #pl-products ~ p'), 'No products yet: record an event with a product below.');
  const record = async (event, product, at) => {
    root.querySelector('#pl-event-form-event').value = event;
    root.querySelector('#pl-event-form-product').value = product;
    root.querySelector('#pl-event-form-at').value = at;
    root.querySelector('#pl-event-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(10);
  };
  await record('launch', 'Starter', '2026-01-05T09:00');
  await record('trial', 'Pro', '2026-02-01T10:30');
  await record('renewal', 'Starter', '2026-03-01T08:15');
  await record('survey', '', '2026-03-02T08:15');
  assert.deepEqual(all(root, '#pl-products .product-name'), ['Starter', 'Pro']);
  const local = (iso) => new Date(iso).toLocaleString();
  assert.equal(text(root, '[data-product="Starter"] .hint'), `2 events · last renewal ${local('2026-03-01T08:15')}`);
  assert.equal(text(root, '[data-product="Starter"] .chip'), '2 pending');
  assert.equal(text(root, '#pl-products-unnamed'), '1 event names no product.');
  // Times of events show in local time, not as stored.
  assert.ok(all(root, '#pl-events .date').includes(local('2026-02-01T10:30')), all(root, '#pl-events .date').join(' | '));

  [...root.querySelectorAll('[data-product="Pro"] button')].find((b) => b.textContent === 'Show its events').click();
  await settle(10);
  assert.equal(root.querySelector('#pl-filter-product').value, 'Pro');
  assert.deepEqual(all(root, '#pl-events li strong'), ['trial']);
});

test('opening the view asks once for every event, and both lists show it; a filter asks on its own', async () => {
  const core = productCore();
  await core.invoke('product_lifecycle_event_record', { rowJson: JSON.stringify({ event: 'launch', product: 'Starter' }) });
  await core.invoke('product_lifecycle_event_record', { rowJson: JSON.stringify({ event: 'trial', product: 'Pro' }) });
  core.calls.length = 0;
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  const asked = () => core.calls.filter((c) => c.name === 'product_lifecycle_events_list').map((c) => c.args.filterJson);
  assert.deepEqual(asked(), ['{}']);
  assert.deepEqual(all(root, '#pl-products .product-name').sort(), ['Pro', 'Starter']);
  assert.deepEqual(all(root, '#pl-events li strong').sort(), ['launch', 'trial']);

  const sync = root.querySelector('#pl-filter-sync');
  sync.value = 'synced';
  sync.dispatchEvent(new Event('change'));
  await settle();
  assert.deepEqual(asked(), ['{}', '{"syncStatus":"synced"}']);
  assert.equal(root.querySelectorAll('#pl-events li').length, 0);
  // Back to no filter: a new answer, not the one from the opening.
  sync.value = '';
  sync.dispatchEvent(new Event('change'));
  await settle();
  assert.deepEqual(asked(), ['{}', '{"syncStatus":"synced"}', '{}']);
  assert.deepEqual(all(root, '#pl-events li strong').sort(), ['launch', 'trial']);
});

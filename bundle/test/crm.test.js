'use strict';
// The CRM operations, run in this process against a fresh store per test.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const helpers = require('./helpers');

const withStore = (t) => helpers.withStore(t, {}, { bareFailures: false });

test('businesses carry the members the join flow reads, and the empty id is the personal one', async (t) => {
  const { data, failure, json } = withStore(t);
  const [personal] = await data('crm-businesses-list');
  assert.equal(typeof personal.id, 'string');
  assert.deepEqual(
    { name: personal.name, isPersonal: personal.isPersonal, directory: personal.directory, description: personal.description },
    { name: 'Personal', isPersonal: true, directory: '', description: '' },
  );

  const made = await data('crm-business-create', json({ name: ' Acme ', directory: '/w/acme', description: 'Tools', color: 'red' }));
  assert.equal(typeof made.id, 'string');
  assert.deepEqual([made.name, made.isPersonal, made.directory, made.description, made.color], ['Acme', false, '/w/acme', 'Tools', 'red']);
  const list = await data('crm-businesses-list');
  // The program's made-up first business comes before those of the CRM alone.
  assert.deepEqual(list.map((b) => b.id), [personal.id, 'default', made.id]);

  const renamed = await data('crm-business-rename', made.id, 'Acme Ltd');
  assert.equal(renamed.name, 'Acme Ltd');
  assert.equal(renamed.color, 'red', 'a rename keeps the other members');
  const updated = await data('crm-business-update', json({ description: 'Hardware', id: 'ignored' }), made.id);
  assert.deepEqual([updated.id, updated.name, updated.description, updated.color], [made.id, 'Acme Ltd', 'Hardware', 'red']);

  // A contact with the empty business id lands in the personal business.
  const c = await data('crm-contact-create', json({ name: 'P' }), '');
  assert.equal(c.businessId, personal.id);
  assert.deepEqual((await data('crm-contacts-list', personal.id)).map((x) => x.id), [c.id]);

  for (const [args, error] of [
    [['crm-business-rename', 'nope', 'X'], 'Unknown CRM business: nope'],
    [['crm-business-update', json({ name: 'X' }), 'nope'], 'Unknown CRM business: nope'],
    [['crm-business-delete', 'nope'], 'Unknown CRM business: nope'],
    [['crm-business-rename', made.id, '  '], 'A business needs a name'],
    [['crm-business-create', json({ directory: '/x' })], 'A business needs a name'],
    [['crm-business-create', json([1])], 'The business must be a JSON object'],
    [['crm-business-create', '{oops'], /^The business is not valid JSON: /],
    [['crm-contacts-list', 'nope'], 'Unknown CRM business: nope'],
  ]) {
    const got = await failure(...args);
    if (error instanceof RegExp) assert.match(got, error);
    else assert.equal(got, error);
  }

  // Deleting a business takes its records with it.
  await data('crm-contact-create', json({ name: 'Q' }), made.id);
  assert.equal(await data('crm-business-delete', made.id), null);
  assert.deepEqual((await data('crm-businesses-list')).map((b) => b.id), [personal.id, 'default']);
  assert.equal(await failure('crm-contacts-list', made.id), `Unknown CRM business: ${made.id}`);
});

// businesses.json as the core writes it.
function writeProgram(list) {
  const dir = path.join(process.env.HOME, '.dravik');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'businesses.json'), JSON.stringify(list, null, 2));
}
const at = '2026-01-02T03:04:05+00:00';
const names = (list) => list.map((b) => `${b.isPersonal ? '*' : ''}${b.name}`);

test("the CRM's businesses follow the program's list: created, renamed and deleted", async (t) => {
  const { data, failure, json } = withStore(t);
  assert.deepEqual(names(await data('crm-businesses-list')), ['*Personal', 'My Business'], 'the made-up first business');

  writeProgram([{ createdAt: at, id: 'default', name: 'My Business' }, { createdAt: at, id: 'biz_1700000000000', name: 'Corner Bakery' }]);
  let list = await data('crm-businesses-list');
  assert.deepEqual(names(list), ['*Personal', 'My Business', 'Corner Bakery']);
  const bakery = list[2];
  assert.deepEqual([bakery.id, bakery.appBusinessId], ['biz_1700000000000', 'biz_1700000000000'], 'by the program id');
  const ada = await data('crm-contact-create', json({ name: 'Ada' }), 'biz_1700000000000');
  assert.equal(ada.businessId, 'biz_1700000000000');

  writeProgram([{ createdAt: at, id: 'default', name: 'My Business' }, { createdAt: at, id: 'biz_1700000000000', name: 'Bakery & Cafe' }]);
  list = await data('crm-businesses-list');
  assert.deepEqual(names(list), ['*Personal', 'My Business', 'Bakery & Cafe']);
  assert.equal(list[2].id, bakery.id, 'a rename keeps the id');
  assert.equal(await failure('crm-business-rename', bakery.id, 'Other'), 'Rename this business in Build a business → Businesses; the CRM follows it there');
  assert.equal(await failure('crm-business-delete', bakery.id), 'Delete this business in Build a business → Businesses; the CRM follows it there');
  // Its description is the CRM's own.
  assert.equal((await data('crm-business-update', json({ description: 'Bread' }), bakery.id)).description, 'Bread');

  writeProgram([{ createdAt: at, id: 'default', name: 'My Business' }]);
  assert.deepEqual(names(await data('crm-businesses-list')), ['*Personal', 'My Business'], 'deleted from the program, gone here');
  // Its records are kept, and come back with the business (a restored backup).
  writeProgram([{ createdAt: at, id: 'default', name: 'My Business' }, { createdAt: at, id: 'biz_1700000000000', name: 'Bakery & Cafe' }]);
  assert.deepEqual(names(await data('crm-businesses-list')), ['*Personal', 'My Business', 'Bakery & Cafe']);
  assert.deepEqual((await data('crm-contacts-list', 'biz_1700000000000')).map((c) => c.name), ['Ada']);

  // A file the CRM cannot read as a list hides nothing and makes nothing.
  fs.writeFileSync(path.join(process.env.HOME, '.dravik', 'businesses.json'), '[{"id": "broken"');
  assert.deepEqual(names(await data('crm-businesses-list')), ['*Personal', 'My Business', 'Bakery & Cafe']);
});

test('an existing profile joins its CRM businesses to the program ones of the same name and keeps every record', async (t) => {
  const { data, json } = withStore(t);
  // CRM businesses from before the program list was followed.
  const old = await data('crm-business-create', json({ name: 'Corner Bakery', description: 'Bread', directory: '/w/bakery' }));
  const other = await data('crm-business-create', json({ name: 'Side Project' }));
  const ada = await data('crm-contact-create', json({ name: 'Ada', email: 'ada@x.io' }), old.id);
  const act = await data('crm-activity-create', json({ contactId: ada.id, type: 'call', followUpDate: '2030-01-01' }), old.id);
  const deal = await data('crm-deal-create', json({ title: 'Bread for a year', value: 1200, contactId: ada.id }), old.id);
  const bo = await data('crm-contact-create', json({ name: 'Bo' }), other.id);

  writeProgram([{ createdAt: at, id: 'default', name: 'My Business' }, { createdAt: at, id: 'biz_1', name: ' corner bakery' }]);
  let list = await data('crm-businesses-list');
  assert.deepEqual(names(list), ['*Personal', 'My Business', 'corner bakery', 'Side Project'], 'joined, and the unmatched one kept');
  const joined = list[2];
  assert.deepEqual([joined.id, joined.appBusinessId, joined.description, joined.directory], [old.id, 'biz_1', 'Bread', '/w/bakery'],
    'the CRM id stays, so what was saved under it still finds it');
  // Reached by either id, with every record.
  for (const id of ['biz_1', old.id]) {
    assert.deepEqual((await data('crm-contacts-list', id)).map((c) => c.id), [ada.id]);
    assert.deepEqual((await data('crm-deals-list', ada.id, id)).map((d) => d.id), [deal.id]);
    assert.deepEqual((await data('crm-followups-list', id)).map((a) => a.id), [act.id]);
  }
  assert.deepEqual((await data('crm-contacts-list', other.id)).map((c) => c.id), [bo.id]);

  // Once: a second program business of that name gets a CRM business of its own.
  writeProgram([{ createdAt: at, id: 'default', name: 'My Business' }, { createdAt: at, id: 'biz_1', name: 'Corner Bakery' },
    { createdAt: at, id: 'biz_2', name: 'Corner Bakery' }]);
  list = await data('crm-businesses-list');
  assert.deepEqual(list.map((b) => b.id), [list[0].id, 'default', old.id, 'biz_2', other.id]);
  assert.deepEqual(await data('crm-contacts-list', 'biz_2'), []);
});

test('a follow-up is marked done by the activity that did it', async (t) => {
  const { data, failure, json } = withStore(t);
  const ada = await data('crm-contact-create', json({ name: 'Ada' }), 'default');
  const bo = await data('crm-contact-create', json({ name: 'Bo' }), 'default');
  const ask = await data('crm-activity-create', json({ contactId: ada.id, type: 'email', note: 'Send the offer', followUpDate: '2030-01-01' }), 'default');
  const note = await data('crm-activity-create', json({ contactId: ada.id, note: 'no date' }), 'default');
  for (const [data_, error] of [
    [{ contactId: ada.id, completes: 'nope' }, 'Unknown activity: nope'],
    [{ contactId: bo.id, completes: ask.id }, `The follow-up ${ask.id} belongs to another contact`],
    [{ contactId: ada.id, completes: note.id }, `The activity ${note.id} has no follow-up to complete`],
  ]) {
    assert.equal(await failure('crm-activity-create', json(data_), 'default'), error);
  }
  assert.equal((await data('crm-activities-list', ada.id, 'default')).length, 2, 'a refused completion records nothing');
  const done = await data('crm-activity-create', json({ contactId: ada.id, type: 'email', note: 'Offer sent', completes: ask.id }), 'default');
  assert.deepEqual(await data('crm-followups-list', 'default'), []);
  const stored = (await data('crm-activities-list', ada.id, 'default')).find((a) => a.id === ask.id);
  assert.deepEqual([stored.done, stored.doneBy], [true, done.id]);
  assert.equal(done.completes, ask.id);
  assert.equal(await failure('crm-activity-create', json({ contactId: ada.id, completes: ask.id }), 'default'), `The follow-up ${ask.id} is already done`);
  assert.match(await data('crm-contacts-summary', 'default'), /0 open follow-ups/);
});

test('contacts are created, merged on update, found and deleted', async (t) => {
  const { data, failure, json } = withStore(t);
  const ada = await data('crm-contact-create', json({ name: 'Ada', email: 'ada@x.io', company: 'Ex', tags: ['vip', ' vip ', 'b'], shoe: 42 }), '');
  assert.deepEqual([ada.name, ada.email, ada.company, ada.tags, ada.shoe], ['Ada', 'ada@x.io', 'Ex', ['vip', 'b'], 42]);
  const up = await data('crm-contact-update', ada.id, json({ company: 'New', id: 'other' }));
  assert.deepEqual([up.id, up.name, up.company, up.shoe], [ada.id, 'Ada', 'New', 42]);
  assert.deepEqual(await data('crm-contacts-list', ''), [up]);

  for (const [args, error] of [
    [['crm-contact-update', 'ghost', json({ name: 'x' })], 'Unknown contact: ghost'],
    [['crm-contact-delete', 'ghost'], 'Unknown contact: ghost'],
    [['crm-contact-create', json({ company: 'only' }), ''], 'A contact needs a name or an e-mail address'],
    [['crm-contact-create', json({ name: 'x', tags: 'a,b' }), ''], 'The contact tags must be a list of texts'],
    [['crm-contact-create', json({ name: 5 }), ''], 'The contact name must be a text'],
    [['crm-contact-create', 'null', ''], 'The contact must be a JSON object'],
  ]) {
    assert.equal(await failure(...args), error);
  }
  assert.equal(await data('crm-contact-delete', ada.id), null);
  assert.deepEqual(await data('crm-contacts-list', ''), []);
});

test('search is case-insensitive over name, e-mail, company and tags, and takes wildcards literally', async (t) => {
  const { data, json } = withStore(t);
  const names = {};
  for (const c of [
    { name: 'Élodie Durand', email: 'e@d.fr', company: 'Café', tags: ['Paris'] },
    { name: '100% Bob', email: 'bob_smith@x.io', company: 'Back\\Slash' },
    { name: 'Carl', email: 'bobasmith@x.io', tags: ['Vip'] },
  ]) {
    names[c.name] = (await data('crm-contact-create', json(c), '')).id;
  }
  const found = async (q) => (await data('crm-contacts-search', q, '')).map((c) => c.name).sort();
  for (const [query, expected] of [
    ['élodie', ['Élodie Durand']],
    ['CAFÉ', ['Élodie Durand']],
    ['paris', ['Élodie Durand']],
    ['vip', ['Carl']],
    ['BOB', ['100% Bob', 'Carl']],
    ['%', ['100% Bob']],
    ['b_s', ['100% Bob']],
    ['\\', ['100% Bob']],
    ["'; DROP TABLE crm_contacts; --", []],
    ['', ['100% Bob', 'Carl', 'Élodie Durand']],
  ]) {
    assert.deepEqual(await found(query), expected, `query ${JSON.stringify(query)}`);
  }
});

test('a bulk import skips e-mails the business has and answers counts', async (t) => {
  const { data, failure, json } = withStore(t);
  await data('crm-contact-create', json({ name: 'Old', email: 'Old@X.io' }), '');
  const counts = await data(
    'crm-contacts-bulk-create',
    json([{ name: 'A', email: 'old@x.io ' }, { name: 'B', email: 'b@x.io' }, { name: 'B2', email: 'B@x.io' }, { name: 'NoMail' }, { name: 'NoMail2' }]),
    '',
  );
  assert.deepEqual(counts, { created: 3, skipped: 2, total: 5 });
  assert.deepEqual((await data('crm-contacts-list', '')).map((c) => c.name), ['Old', 'B', 'NoMail', 'NoMail2']);

  // One bad entry refuses the whole import; nothing is written.
  assert.equal(
    await failure('crm-contacts-bulk-create', json([{ name: 'C', email: 'c@x.io' }, { company: 'x' }]), ''),
    'Contact 2 of the import: A contact needs a name or an e-mail address',
  );
  assert.equal(await failure('crm-contacts-bulk-create', json({ name: 'C' }), ''), 'The contacts to import must be a JSON list');
  assert.equal((await data('crm-contacts-list', '')).length, 4);
});

test('activities, follow-ups by date, tags and the summary', async (t) => {
  const { data, failure, json } = withStore(t);
  const a = await data('crm-contact-create', json({ name: 'A', company: 'Ex', tags: ['x', 'y'] }), '');
  const b = await data('crm-contact-create', json({ name: 'B', company: 'ex', tags: ['y'] }), '');
  const late = await data('crm-activity-create', json({ contactId: a.id, note: 'late', followUpDate: '2027-03-01' }), '');
  const early = await data('crm-activity-create', json({ contactId: b.id, type: 'call', followUpDate: '2027-01-15' }), '');
  await data('crm-activity-create', json({ contactId: b.id, note: 'done', followUpDate: '2026-01-01', done: true }), '');
  const plain = await data('crm-activity-create', json({ contactId: a.id, note: 'plain' }), '');
  assert.equal(late.type, 'note');
  assert.equal(plain.followUpDate, null);

  assert.deepEqual((await data('crm-followups-list', '')).map((x) => x.id), [early.id, late.id]);
  assert.deepEqual((await data('crm-activities-list', a.id, '')).map((x) => x.id), [plain.id, late.id]);
  assert.equal((await data('crm-activities-list', '', '')).length, 4);
  assert.deepEqual(await data('crm-tags-list', ''), [
    { tag: 'x', count: 1 },
    { tag: 'y', count: 2 },
  ]);
  assert.equal(await data('crm-contacts-summary', ''), '2 contacts at 1 company, 2 open follow-ups.');

  for (const [activity, error] of [
    [{ note: 'x' }, 'An activity needs a contactId'],
    [{ contactId: 'ghost' }, 'Unknown contact: ghost'],
    [{ contactId: a.id, followUpDate: '15/01/2027' }, 'The follow-up date must be a date written YYYY-MM-DD'],
    [{ contactId: a.id, followUpDate: '2027-02-30' }, 'The follow-up date 2027-02-30 does not exist'],
    [{ contactId: a.id, done: 'yes' }, 'The activity done must be true or false'],
  ]) {
    assert.equal(await failure('crm-activity-create', json(activity), ''), error);
  }
});

test('deals make the pipeline, and open deals unchanged for the given days are stale', async (t) => {
  const { ctx, data, failure, json } = withStore(t);
  const c = await data('crm-contact-create', json({ name: 'C' }), '');
  const mk = (d) => data('crm-deal-create', json(d), '');
  const big = await mk({ title: 'Big', value: 1000, stage: 'Proposal', contactId: c.id, owner: 'me' });
  const won = await mk({ title: 'Won', value: 50, stage: 'won' });
  const fresh = await mk({ title: 'Fresh', value: 5 });
  const odd = await mk({ title: 'Odd', value: 7, stage: 'paused' });
  assert.deepEqual([big.stage, big.owner, fresh.stage], ['proposal', 'me', 'lead']);

  const summary = await data('crm-pipeline-summary', '');
  assert.deepEqual(
    summary.stages.map((s) => [s.stage, s.count, s.value]),
    [['lead', 1, 5], ['qualified', 0, 0], ['proposal', 1, 1000], ['negotiation', 0, 0], ['won', 1, 50], ['lost', 0, 0], ['paused', 1, 7]],
  );
  assert.deepEqual([summary.totalCount, summary.totalValue, summary.openCount, summary.openValue], [4, 1062, 3, 1012]);
  assert.deepEqual((await data('crm-deals-list', c.id, '')).map((d) => d.id), [big.id]);

  // Age two deals by hand: ten days and three days without change.
  const age = (id, days) =>
    ctx.db().prepare('UPDATE crm_deals SET updated_at = ? WHERE id = ?').run(new Date(Date.now() - days * 864e5).toISOString(), id);
  age(big.id, 10);
  age(won.id, 10);
  age(odd.id, 3);
  const stale = async (days) => (await data('crm-stale-deals', days, '')).map((d) => d.title);
  assert.deepEqual(await stale('7'), ['Big']);
  assert.deepEqual(await stale('2'), ['Big', 'Odd']);
  assert.deepEqual(await stale('0'), ['Big', 'Odd', 'Fresh']);
  assert.deepEqual(await stale('4294967295'), []);
  // An edit makes a deal fresh again.
  await data('crm-deal-update', big.id, json({ value: 1200 }));
  assert.deepEqual(await stale('7'), []);

  for (const [args, error] of [
    [['crm-stale-deals', '-1', ''], 'The number of days must be a whole number from 0 to 4294967295: -1'],
    [['crm-stale-deals', '4294967296', ''], 'The number of days must be a whole number from 0 to 4294967295: 4294967296'],
    [['crm-deal-update', 'ghost', json({})], 'Unknown deal: ghost'],
    [['crm-deal-delete', 'ghost'], 'Unknown deal: ghost'],
    [['crm-deal-create', json({ value: 1 }), ''], 'A deal needs a title'],
    [['crm-deal-create', json({ title: 'x', value: '5' }), ''], 'The deal value must be a number of at least 0'],
    [['crm-deal-create', json({ title: 'x', contactId: 'ghost' }), ''], 'Unknown contact: ghost'],
  ]) {
    assert.equal(await failure(...args), error);
  }
  assert.equal(await data('crm-deal-delete', won.id), null);
  assert.equal((await data('crm-deals-list', '', '')).length, 3);
});

test('reseed and clear touch only demonstration records', async (t) => {
  const { data, json } = withStore(t);
  const mine = await data('crm-contact-create', json({ name: 'Mine', email: 'ada@example.com' }), '');
  await data('crm-deal-create', json({ title: 'My deal' }), '');
  const first = await data('crm-reseed-demo', '');
  assert.deepEqual(first, { contacts: 3, activities: 2, deals: 3 });
  assert.deepEqual(await data('crm-reseed-demo', ''), first, 'a second reseed replaces the first');
  const contacts = await data('crm-contacts-list', '');
  assert.equal(contacts.length, 4);
  assert.ok(contacts.filter((c) => c.id !== mine.id).every((c) => c.demo === true));

  // A demonstration contact the user works with becomes the user's.
  const adopted = contacts.find((c) => c.name === 'Ben Sample');
  await data('crm-activity-create', json({ contactId: adopted.id, note: 'real call' }), '');

  assert.deepEqual(await data('crm-clear-demo', ''), { contacts: 2, activities: 2, deals: 3 });
  assert.deepEqual((await data('crm-contacts-list', '')).map((c) => c.name).sort(), ['Ben Sample', 'Mine']);
  assert.deepEqual((await data('crm-deals-list', '', '')).map((d) => d.title), ['My deal']);
  assert.deepEqual((await data('crm-activities-list', '', '')).map((a) => a.note), ['real call']);
});

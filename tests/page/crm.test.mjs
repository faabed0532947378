import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, contactsFromCsv, dealValue, dealMoney, dealText, chooseBusiness } = await import(page('views/crm.js'));

const STAGES = ['lead', 'qualified', 'proposal', 'negotiation', 'won', 'lost'];

// Deals and their pipeline, summed the way the bundle sums them.
function crm(extra = {}, { refuse = '' } = {}) {
  const deals = [
    { id: 'd1', title: 'Pilot', value: 2500, stage: 'lead' },
    { id: 'd2', title: 'Yearly plan', value: 12000.5, stage: 'proposal' },
  ];
  const summary = () => {
    const stages = STAGES.map((stage) => {
      const mine = deals.filter((d) => d.stage === stage);
      return { stage, count: mine.length, value: mine.reduce((n, d) => n + d.value, 0) };
    });
    const open = stages.filter((s) => s.stage !== 'won' && s.stage !== 'lost');
    return { stages, totalCount: deals.length, totalValue: deals.reduce((n, d) => n + d.value, 0),
      openCount: open.reduce((n, s) => n + s.count, 0), openValue: open.reduce((n, s) => n + s.value, 0) };
  };
  return fakeCore({
    crm_businesses_list: () => [{ id: 'p', name: 'Personal', isPersonal: true }, { id: 'b2', name: 'Shop', isPersonal: false }],
    crm_contacts_list: () => [], crm_contacts_summary: () => '0 contacts at 0 companies, 0 open follow-ups.',
    crm_deals_list: () => deals.map((d) => ({ ...d })),
    crm_pipeline_summary: summary,
    crm_deal_update: ({ id, data }) => { const d = deals.find((x) => x.id === id); if (data.stage === refuse) throw 'The deal is locked'; Object.assign(d, data); return d; },
    crm_deal_create: ({ data }) => { const d = { id: `d${deals.length + 1}`, ...data }; deals.push(d); return d; },
    ...extra,
  });
}

// A drag event as the browser sends it, with its data carried along.
function drag(type, target, store) {
  const e = new Event(type, { bubbles: true, cancelable: true });
  e.dataTransfer = { setData: (k, v) => { store[k] = v; }, getData: (k) => store[k] || '', effectAllowed: '', dropEffect: '' };
  target.dispatchEvent(e);
}

test('a deal dragged to the next stage moves there and the totals follow', async () => {
  const core = crm();
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'deals' } }));
  await settle();
  assert.equal(text(root, '#crm-pipeline-total'), 'Open pipeline $14,500.50 in 2 deals; all deals $14,500.50.');
  const store = {};
  drag('dragstart', root.querySelector('[data-id="d1"]'), store);
  drag('dragover', root.querySelector('[data-stage="qualified"]'), store);
  drag('drop', root.querySelector('[data-stage="qualified"]'), store);
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'crm_deal_update').args, { id: 'd1', data: { stage: 'qualified' } });
  assert.ok(root.querySelector('[data-stage="qualified"] [data-id="d1"]'));
  assert.match(text(root, '[data-stage="qualified"] .stage-total'), /1 · \$2,500\.00/);
  assert.equal(text(root, '#crm-board-said'), 'Pilot moved to Qualified.');
});

test('the keyboard moves a deal a stage at a time, and a refusal is shown as said', async () => {
  const core = crm({}, { refuse: 'qualified' });
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'deals' } }));
  await settle();
  const key = (id, k) => root.querySelector(`[data-id="${id}"]`).dispatchEvent(Object.assign(new Event('keydown', { bubbles: true, cancelable: true }), { key: k }));
  key('d2', 'ArrowRight');
  await settle();
  assert.ok(root.querySelector('[data-stage="negotiation"] [data-id="d2"]'));
  key('d2', 'ArrowRight');
  await settle();
  assert.equal(text(root, '#crm-pipeline-total'), 'Open pipeline $2,500.00 in 1 deal; all deals $14,500.50.');
  key('d1', 'ArrowLeft');
  await settle();
  assert.equal(core.calls.filter((c) => c.name === 'crm_deal_update').length, 2, 'nothing before the first stage');
  key('d1', 'ArrowRight');
  await settle();
  assert.equal(text(root, '#crm-board-said'), 'The deal is locked');
  assert.ok(root.querySelector('[data-stage="lead"] [data-id="d1"]'));
});

test('a new deal is sent with the value from its cents', async () => {
  const core = crm();
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'deals' } }));
  await settle();
  root.querySelector('#crm-deal-form-title').value = 'Referral';
  root.querySelector('#crm-deal-form-value').value = '1,000.10';
  root.querySelector('#crm-deal-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'crm_deal_create').args, { data: { title: 'Referral', value: 1000.1, stage: 'lead', contactId: '' }, businessId: '' });
  for (const [typed, value] of [['', 0], ['0.1', 0.1], ['12', 12], ['99.99', 99.99]]) assert.equal(dealValue(typed), value);
  assert.throws(() => dealValue('-5'));
  assert.throws(() => dealValue('1.005'));
  assert.equal(dealMoney(0.30000000000000004), '0.30000000000000004');
  assert.equal(dealMoney(2500), '$2,500.00');
});

test('contacts are read from a CSV file by its header', () => {
  const csv = '\uFEFFName,Email,Company,Tags\r\n"Doe, Jane",jane@example.com,"Acme ""East""",vip;lead\r\nBob,,,\n\n,solo@example.com,,\n';
  assert.deepEqual(contactsFromCsv(csv), [
    { name: 'Doe, Jane', email: 'jane@example.com', company: 'Acme "East"', tags: ['vip', 'lead'] },
    { name: 'Bob', email: '', company: '', tags: [] },
    { name: '', email: 'solo@example.com', company: '', tags: [] },
  ]);
  assert.deepEqual(contactsFromCsv(''), []);
  assert.throws(() => contactsFromCsv('company\nAcme\n'), (e) => e === 'The CSV file needs a header row with a name or email column');
});

test('a picked CSV file is imported into the chosen business and the count shown', async () => {
  const core = crm({
    crm_contacts_bulk_create: ({ data }) => ({ created: data.length - 1, skipped: 1, total: data.length }),
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  const business = root.querySelector('#crm-business');
  business.value = 'b2';
  business.dispatchEvent(new Event('change'));
  await settle();
  const file = root.querySelector('#crm-import-file');
  Object.defineProperty(file, 'files', { value: [{ text: async () => 'name,email\nAda,ada@example.com\nBen,ben@example.com\n' }] });
  root.querySelector('#crm-import').click();
  await settle();
  const call = core.calls.find((c) => c.name === 'crm_contacts_bulk_create');
  assert.equal(call.args.businessId, 'b2');
  assert.equal(call.args.data.length, 2);
  assert.equal(text(root, '#crm-import-said'), '1 added, 1 already known, of 2.');
  assert.ok(core.calls.some((c) => c.name === 'crm_contacts_list' && c.args.businessId === 'b2'));
});

test('every tab opens on a core that refuses everything and shows its sentences unchanged', async () => {
  const core = fakeCore({});
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  for (const tab of root.querySelectorAll('[role="tab"]')) { tab.click(); await settle(); }
  const shown = [...root.querySelectorAll('.hint.bad')].map((n) => n.textContent);
  for (const sentence of ['Command crm_contacts_list not found', 'Command crm_deals_list not found', 'Command crm_followups_list not found',
    'Command crm_tags_list not found', 'Command crm_businesses_list not found']) {
    assert.ok(shown.includes(sentence), `${sentence} in ${JSON.stringify(shown)}`);
  }
});

// The program's active business as config.json holds it, read through the file commands.
const activeIs = (id) => ({
  get_home_dir: () => '/home/p',
  fs_read_text_file: () => JSON.stringify({ activeBusinessId: id }),
});
const FOLLOWED = [
  { id: 'p', name: 'Personal', isPersonal: true },
  { id: 'default', name: 'My Business', isPersonal: false, appBusinessId: 'default' },
  { id: 'c-old', name: 'Corner Bakery', isPersonal: false, appBusinessId: 'biz_1' },
  { id: 'c-team', name: 'Shared shop', isPersonal: false },
];

test('the CRM opens on the active business, the one the address names, or the one last picked while it was active', () => {
  for (const [given, want] of [
    [{ active: 'biz_1' }, 'c-old'],
    [{ active: 'default' }, 'default'],
    [{ active: 'biz_9' }, ''],
    [{ active: 'biz_1', asked: 'default' }, 'default'],
    [{ active: 'biz_1', asked: 'c-team' }, 'c-team'],
    [{ active: 'biz_1', remembered: { id: '', active: 'biz_1' } }, ''],
    [{ active: 'default', remembered: { id: '', active: 'biz_1' } }, 'default'],
    [{ active: 'biz_1', remembered: { id: 'c-gone', active: 'biz_1' } }, 'c-old'],
  ]) {
    assert.equal(chooseBusiness(FOLLOWED, given), want, JSON.stringify(given));
  }
});

test('contacts are asked of the active business, and a program business picked here becomes the active one', async () => {
  const core = crm({ ...activeIs('biz_1'), crm_businesses_list: () => FOLLOWED, set_active_business: () => 'Active business set' });
  const root = document.createElement('div');
  await mount(root, fakeContext(core));
  await settle();
  assert.equal(root.querySelector('#crm-business').value, 'c-old');
  assert.ok(core.calls.some((c) => c.name === 'crm_contacts_list' && c.args.businessId === 'c-old'));
  const pick = root.querySelector('#crm-business');
  pick.value = 'default';
  pick.dispatchEvent(new Event('change'));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'set_active_business').args, { businessId: 'default' });
  assert.ok(core.calls.some((c) => c.name === 'crm_contacts_list' && c.args.businessId === 'default'));
  // The personal business is not the program's: the active one stays.
  pick.value = '';
  pick.dispatchEvent(new Event('change'));
  await settle();
  assert.equal(core.calls.filter((c) => c.name === 'set_active_business').length, 1);
  assert.ok(core.calls.some((c) => c.name === 'crm_contacts_list' && c.args.businessId === ''));
});

test('a deal names a contact, its card opens the contact and its form saves the changes', async () => {
  const people = [{ id: 'k1', name: 'Ada', email: 'ada@x.io', tags: [] }, { id: 'k2', name: 'Bo', tags: [] }];
  const core = crm({ crm_contacts_list: () => people, crm_activities_list: () => [] });
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'deals' } }));
  await settle();
  const options = [...root.querySelectorAll('#crm-deal-form-contactId option')].map((o) => [o.value, o.textContent]);
  assert.deepEqual(options, [['', 'No contact'], ['k1', 'Ada'], ['k2', 'Bo']]);
  root.querySelector('#crm-deal-form-title').value = 'Bread';
  root.querySelector('#crm-deal-form-contactId').value = 'k2';
  root.querySelector('#crm-deal-form').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'crm_deal_create').args.data, { title: 'Bread', value: 0, stage: 'lead', contactId: 'k2' });

  const card = root.querySelector('#crm-board [data-id="d3"]');
  assert.equal(card.querySelector('.deal-contact').textContent, 'Bo');
  // Edited in place: the whole deal goes back, the contact with it.
  root.querySelector('#crm-board [data-id="d1"] .deal-edit').click();
  const form = root.querySelector('#crm-deal-edit-d1');
  assert.equal(form.querySelector('#crm-deal-edit-d1-value').value, '2500.00');
  form.querySelector('#crm-deal-edit-d1-title').value = 'Pilot, bigger';
  form.querySelector('#crm-deal-edit-d1-value').value = '3000';
  form.querySelector('#crm-deal-edit-d1-contactId').value = 'k1';
  form.dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'crm_deal_update').args,
    { id: 'd1', data: { title: 'Pilot, bigger', value: 3000, stage: 'lead', contactId: 'k1' } });
  assert.equal(root.querySelector('#crm-board [data-id="d1"] .deal-contact').textContent, 'Ada');

  root.querySelector('#crm-board [data-id="d3"] .deal-contact').click();
  await settle();
  assert.equal(root.querySelector('[data-tab="contacts"]').getAttribute('aria-selected'), 'true');
  assert.equal(root.querySelector('#crm-contact-detail [data-contact]').dataset.contact, 'k2');
  assert.ok(core.calls.some((c) => c.name === 'crm_deals_list' && c.args.contactId === 'k2'));
  assert.equal(dealText(0.1), '0.10');
});

test('an open follow-up is marked done by recording what was done', async () => {
  let open = [{ id: 'a1', contactId: 'k1', type: 'email', note: 'Send the offer', followUpDate: '2030-01-01', done: false }];
  const core = crm({
    crm_contacts_list: () => [{ id: 'k1', name: 'Ada', tags: [] }],
    crm_followups_list: () => open,
    crm_activity_create: ({ data }) => { open = open.filter((a) => a.id !== data.completes); return { id: 'a2', ...data }; },
  });
  const root = document.createElement('div');
  await mount(root, fakeContext(core, { params: { tab: 'followups' } }));
  await settle();
  const done = [...root.querySelectorAll('#crm-followups button')].find((b) => b.textContent === 'Mark done');
  done.click();
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'crm_activity_create').args,
    { data: { contactId: 'k1', type: 'email', note: 'Done: Send the offer', completes: 'a1' }, businessId: '' });
  assert.equal(root.querySelectorAll('#crm-followups li[data-id]').length, 0);
});

test('the Businesses tab names Business Builder, refuses a blank name, and the stages read as on the board', async () => {
  const core = crm({ ...activeIs('biz_1'), crm_businesses_list: () => FOLLOWED, rename_business: () => 'Renamed', crm_business_rename: () => ({}) });
  const root = document.createElement('div');
  document.body.append(root);
  await mount(root, fakeContext(core, { params: { tab: 'businesses' } }));
  await settle();
  assert.match(root.textContent, /These are the businesses of Business Builder → Businesses/);
  for (const id of ['c-old', 'c-team']) {
    const row = root.querySelector(`#crm-businesses [data-id="${id}"]`);
    row.querySelector('input').value = '  ';
    [...row.querySelectorAll('button')].find((b) => b.textContent === 'Rename').click();
    await settle();
    assert.equal(text(row, '.action-error'), 'Type the new name of the business first.', id);
  }
  assert.equal(core.calls.some((c) => c.name === 'rename_business' || c.name === 'crm_business_rename'), false);
  root.remove();

  const deals = document.createElement('div');
  await mount(deals, fakeContext(crm(), { params: { tab: 'deals' } }));
  await settle();
  assert.deepEqual([...deals.querySelectorAll('#crm-deal-form-stage option')].map((o) => [o.value, o.textContent]),
    STAGES.map((s) => [s, s.charAt(0).toUpperCase() + s.slice(1)]));
});

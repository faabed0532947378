import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, contactsFromCsv, dealValue, dealMoney } = await import(page('views/crm.js'));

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
  assert.deepEqual(core.calls.find((c) => c.name === 'crm_deal_create').args, { data: { title: 'Referral', value: 1000.1, stage: 'lead' }, businessId: '' });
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

import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, operationWords } = await import(page('views/mission-logs.js'));

test('the audit log reads with the chosen limit and clears only after confirmation', async () => {
  let entries = [
    { id: 2, timestamp: '2026-12-17T10:00:01Z', operation: 'schedule-create', success: true, error: null },
    { id: 1, timestamp: '2026-12-17T10:00:00Z', operation: 'crm-contact-create', success: false, error: 'A contact needs a name' },
  ];
  const c = fakeCore({ audit_read: ({ limit }) => entries.slice(0, limit), audit_clear: () => { entries = []; return null; } });
  const root = document.createElement('div');
  mount(root, fakeContext(c));
  await settle();
  assert.deepEqual(all(root, '#audit-list .name'), ['Schedules: job added', 'CRM: contact added']);
  assert.match(text(root, '[data-operation="crm-contact-create"]'), /failedA contact needs a name/);
  root.querySelector('#audit-limit').value = '50';
  root.querySelector('#audit-limit').dispatchEvent(new Event('change'));
  await settle();
  assert.deepEqual(c.calls.filter((x) => x.name === 'audit_read').map((x) => x.args.limit), [200, 50]);

  root.querySelector('#audit-clear').click();
  await settle();
  document.querySelector('dialog [data-confirm="no"]').click();
  await settle();
  assert.ok(!c.calls.some((x) => x.name === 'audit_clear'));
  root.querySelector('#audit-clear').click();
  await settle();
  document.querySelector('dialog [data-confirm="yes"]').click();
  await settle(10);
  assert.equal(text(root, '#audit-outcome'), 'The audit log was cleared.');
  assert.equal(text(root, '#audit-list + .hint'), 'The audit log is empty.');
});

test('a failed read shows the core sentence', async () => {
  const c = fakeCore({ audit_read: () => { throw 'Audit read failed: the store is locked'; } });
  const root = document.createElement('div');
  mount(root, fakeContext(c));
  await settle();
  assert.equal(text(root, '#audit-list + .hint'), 'Audit read failed: the store is locked');
});

test('each change reads as its place and what was done, never as the backend\'s name', () => {
  const cases = [
    ['crm-contact-create', 'CRM: contact added'],
    ['acc-tx-update', 'Accounting: transaction changed'],
    ['home-grocery-create', 'Grocery List: item added'],
    ['personal-task-delete', 'To-Do List: personal to-do deleted'],
    ['schedule-run-now', 'Schedules: job run'],
    ['schedule-toggle', 'Schedules: job switched on or off'],
    ['continuous-ops-objective-create', 'Schedules → Continuous operations: objective added'],
    ['crm-brevo-sync-contacts', 'CRM: contacts synced'],
    ['create-topic', 'Chat: topic created'],
    ['settings-kv-set', 'Settings: value set'],
    ['task-transfer-business', 'To-Do List: transfer business'],
    ['video-research', 'Video Studio'],
    ['some-new-operation', 'Some new operation'],
    ['', ''],
  ];
  for (const [operation, words] of cases) assert.equal(operationWords(operation), words, operation);
});

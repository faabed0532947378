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
  assert.deepEqual(all(root, '#audit-list .name'), ['Schedules: job added', 'CRM: add contact']);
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
    ['crm-contact-create', 'CRM: contact added', 'CRM: add contact'],
    ['acc-tx-update', 'Accounting: transaction changed', 'Accounting: change transaction'],
    ['home-grocery-create', 'Grocery List: item added', 'Grocery List: add item'],
    ['home-grocery-delete', 'Grocery List: item removed', 'Grocery List: remove item'],
    ['task-create', 'To-Do List: business task added', 'To-Do List: add business task'],
    ['personal-task-delete', 'To-Do List: personal to-do deleted', 'To-Do List: delete personal to-do'],
    ['task-workflow', 'To-Do List: to-do moved or completed', 'To-Do List: move or complete to-do'],
    ['schedule-run-now', 'Schedules: job run', 'Schedules: run job'],
    ['schedule-tick', 'Schedules: checked for due jobs', 'Schedules: check for due jobs'],
    ['tool-call-proxy', 'Assistant: tool run', 'Assistant: run tool'],
    ['continuous-ops-objective-create', 'Schedules → Continuous operations: objective added', 'Schedules → Continuous operations: add objective'],
    ['crm-brevo-sync-contacts', 'CRM: contacts synced', 'CRM: sync contacts'],
    ['mcp-reload', 'Skills → MCP servers: reloaded', 'Skills → MCP servers: reload'],
    ['create-topic', 'Chat: topic added', 'Chat: add topic'],
    ['video-research', 'Video Studio', 'Video Studio'],
    ['some-new-operation', 'Some new operation', 'Some new operation'],
    ['', '', ''],
  ];
  for (const [operation, done, tried] of cases) {
    assert.equal(operationWords(operation), done, operation);
    assert.equal(operationWords(operation, false), tried, `${operation} failed`);
  }
});

test('an outcome sentence goes once the log is read again', async () => {
  let entries = [];
  const c = fakeCore({ audit_read: () => entries, audit_clear: () => { entries = []; return null; } });
  const root = document.createElement('div');
  mount(root, fakeContext(c));
  await settle();
  root.querySelector('#audit-clear').click();
  await settle();
  document.querySelector('dialog [data-confirm="yes"]').click();
  await settle(10);
  assert.equal(text(root, '#audit-outcome'), 'The audit log was cleared.');
  entries = [{ id: 3, timestamp: '2026-12-17T10:05:00Z', operation: 'home-grocery-create', success: true, error: null }];
  root.querySelector('#audit-reload button, #audit-reload').click();
  await settle(10);
  assert.equal(text(root, '#audit-outcome'), '');
  assert.deepEqual(all(root, '#audit-list .name'), ['Grocery List: item added']);
});

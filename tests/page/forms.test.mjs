// Forms refuse what they cannot save: a date or time filled in only in part,
// an empty choice; and show an empty date as empty.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { recordForm, whenInput, whenValue, markEmpty, today } = await import(page('ui/form.js'));
const accounting = await import(page('views/accounting.js'));
const health = await import(page('views/my-health.js'));

// What the window's date and time fields tell of a value typed in part:
// the value reads as '' and only badInput says something is there.
const partly = (input) => Object.defineProperty(input, 'validity', { configurable: true, value: { badInput: true, valid: false } });
const whole = (input) => Object.defineProperty(input, 'validity', { configurable: true, value: { badInput: false, valid: true } });
const submit = (form) => form.dispatchEvent(new Event('submit', { cancelable: true }));

test('a date, date and time, or time filled in only in part is refused at its field', async () => {
  const cases = [
    { kind: 'date', label: 'Due date', said: 'Fill in the day, the month and the year of "Due date", or clear it.' },
    { kind: 'datetime', label: 'When', said: 'Fill in the whole date and time of "When", or clear it.' },
    { kind: 'time', label: 'At', said: 'Fill in both the hours and the minutes of "At", or clear it.' },
  ];
  for (const c of cases) {
    const sent = [];
    const form = recordForm({ id: `f-${c.kind}`, fields: [{ key: 'title', label: 'Title' }, { key: 'when', label: c.label, kind: c.kind }], onSubmit: (v) => sent.push(v) });
    document.body.append(form.element);
    const input = form.element.querySelector(`#f-${c.kind}-when`);
    partly(input);
    submit(form.element);
    await settle();
    assert.deepEqual(sent, [], c.kind);
    assert.equal(text(form.element, `#f-${c.kind}-when-error`), c.said, c.kind);
    assert.equal(input.getAttribute('aria-invalid'), 'true');
    assert.equal(input.getAttribute('aria-describedby'), `f-${c.kind}-when-error`);
    assert.equal(form.outcome.textContent, c.said);
    assert.notEqual(form.outcome.textContent, 'Saved.');
    // Cleared, the field is empty and the form saves.
    whole(input);
    submit(form.element);
    await settle();
    assert.deepEqual(sent, [{ title: '', when: '' }], c.kind);
    assert.equal(text(form.element, `#f-${c.kind}-when-error`), '');
    assert.equal(input.getAttribute('aria-invalid'), null);
    form.element.remove();
  }
});

test('an empty date or time field is marked empty, a filled or partial one is not', () => {
  const input = whenInput({ type: 'date' });
  assert.ok(input.classList.contains('empty-when'));
  input.value = '2026-05-01';
  input.dispatchEvent(new Event('change'));
  assert.ok(!input.classList.contains('empty-when'));
  input.value = '';
  partly(input);
  input.dispatchEvent(new Event('blur'));
  assert.ok(!input.classList.contains('empty-when'), 'a part typed in shows');
  whole(input);
  markEmpty(input);
  assert.ok(input.classList.contains('empty-when'));
  assert.equal(whenValue(input, 'Since'), '');
  partly(input);
  assert.throws(() => whenValue(input, 'Since'), (e) => e === 'Fill in the day, the month and the year of "Since", or clear it.');
  // The form's own date fields are marked too, and a value set from a record unmarks them.
  const form = recordForm({ fields: [{ key: 'd', label: 'D', kind: 'date' }], onSubmit() {} });
  const d = form.element.querySelector('[data-key="d"]');
  assert.ok(d.classList.contains('empty-when'));
  form.set({ d: '2026-01-02' });
  assert.ok(!d.classList.contains('empty-when'));
});

test('a date the record needs starts as today, and again after the form is reset', () => {
  assert.equal(today(new Date(2026, 0, 5, 23, 59)), '2026-01-05');
  const form = recordForm({ fields: [{ key: 'day', label: 'Day', kind: 'date', required: true }, { key: 'due', label: 'Due', kind: 'date' }], onSubmit() {} });
  const [day, due] = ['day', 'due'].map((k) => form.element.querySelector(`[data-key="${k}"]`));
  assert.equal(day.value, today());
  assert.equal(due.value, '');
  form.set({ day: '2025-02-03' });
  assert.equal(day.value, '2025-02-03');
  form.set({});
  assert.equal(day.value, today());
});

test('a choice left unset takes the first option instead of reading as nothing', async () => {
  const sent = [];
  const form = recordForm({ fields: [{ key: 'c', label: 'Category', kind: 'select', options: [{ value: 'sales', label: '4000 Sales' }, { value: 'office', label: '5100 Office' }] }], onSubmit: (v) => sent.push(v) });
  submit(form.element);
  await settle();
  assert.deepEqual(sent, [{ c: 'sales' }]);
});

const CHART = [
  { id: 'bank', code: '1000', name: 'Bank', type: 'asset' },
  { id: 'sales', code: '4000', name: 'Sales', type: 'income' },
  { id: 'office', code: '5100', name: 'Office expense', type: 'expense' },
];

async function rules(chart) {
  const core = fakeCore({
    acc_coa_list: () => chart, acc_transactions_list: () => [], acc_rules_list: () => [], acc_suggestions_list: () => [],
    acc_rules_upsert: ({ data }) => (data.categoryAccountId ? data : Promise.reject(`Unknown account: ${data.categoryAccountId}`)),
  });
  const root = document.createElement('div');
  await accounting.mount(root, fakeContext(core, { params: { tab: 'rules' } }));
  await settle(10);
  return { core, root };
}

test('the rule form files under a named category from the start', async () => {
  const { core, root } = await rules(CHART);
  root.querySelector('#acc-rule-form-match').value = 'Staples';
  submit(root.querySelector('#acc-rule-form'));
  await settle();
  assert.deepEqual(core.calls.find((c) => c.name === 'acc_rules_upsert').args, { data: { match: 'Staples', categoryAccountId: 'sales' } });
  assert.equal(text(root, '#acc-rule-form-outcome'), 'Saved.');
  // A chart with nothing to file under says so instead of offering a blank choice.
  const none = await rules(CHART.slice(0, 1));
  assert.equal(none.root.querySelector('#acc-rule-form'), null);
  assert.match(text(none.root, '#acc-rule-none'), /the chart has none yet\. Add one under Chart of accounts\./);
});

test('the exercise reminder refuses a time typed in part and saves a whole one', async () => {
  let reminder = { enabled: false, time: null, weekdays: [] };
  const core = fakeCore({
    home_health_list: () => [], home_health_upsert: ({ data }) => data,
    home_health_exercise_reminder_get: () => reminder,
    home_health_exercise_reminder_set: ({ data }) => { reminder = data; return data; },
  });
  const root = document.createElement('section');
  document.body.append(root);
  await health.mount(root, fakeContext(core, { view: { id: 'my-health', title: 'My Health' } }));
  await settle(10);
  const time = root.querySelector('#health-reminder-time');
  assert.ok(time.classList.contains('empty-when'), 'no time set shows as none');
  assert.equal(root.querySelector('#health-new-date').value, today());
  root.querySelector('#health-reminder-on').checked = true;
  partly(time);
  root.querySelector('#health-reminder-save').click();
  await settle(10);
  assert.equal(text(root, '#health-reminder-save + .action-error'), 'Fill in both the hours and the minutes of "Reminder time", or clear it.');
  assert.ok(!core.calls.some((c) => c.name === 'home_health_exercise_reminder_set'));
  whole(time);
  time.value = '07:30';
  root.querySelector('#health-reminder-on').checked = true;
  root.querySelector('#health-reminder-save').click();
  await settle(10);
  assert.equal(reminder.time, '07:30');
  root.remove();
});

// The list filters of Transactions, Journal and Products: a date typed in part
// is said at its field, and the list is not asked as if there were no filter.
test('a filter date filled in only in part is refused at its field and the list is not asked without it', async () => {
  const products = await import(page('views/products.js'));
  const cases = [
    // The ledger is filtered on the core's last answer: the rows tell.
    { view: accounting, params: { tab: 'transactions' }, field: 'acc-tx-from', label: 'From', asks: 'acc_transactions_list', listId: 'acc-tx-list', rows: ['March'] },
    { view: accounting, params: { tab: 'journal' }, field: 'acc-je-to', label: 'To', asks: 'acc_je_list', listId: 'acc-journal', dated: (a) => a.filter.to === '2026-02-01' },
    { view: products, params: {}, field: 'pl-filter-since', label: 'Since', asks: 'product_lifecycle_events_list', listId: 'pl-events', dated: (a) => JSON.parse(a.filterJson).since === '2026-02-01' },
  ];
  for (const c of cases) {
    const core = fakeCore({
      acc_coa_list: () => CHART, acc_je_list: () => [],
      acc_transactions_list: () => [{ id: 't1', date: '2026-01-15', description: 'January', amount: '-1.00' }, { id: 't2', date: '2026-03-01', description: 'March', amount: '-2.00' }],
      list_businesses: () => '[]', get_home_dir: () => '/home/me', fs_read_text_file: () => '{}',
      product_lifecycle_events_list: () => [], monetization_goals_list: () => [],
    });
    const root = document.createElement('section');
    document.body.append(root);
    await c.view.mount(root, fakeContext(core, { params: c.params }));
    await settle(10);
    const input = root.querySelector(`#${c.field}`);
    const asked = () => core.calls.filter((x) => x.name === c.asks);
    const before = asked().length;
    assert.ok(before > 0, c.field);
    const said = `Fill in the day, the month and the year of "${c.label}", or clear it.`;

    // Typed in part and left: said at once, nothing asked yet.
    partly(input);
    input.dispatchEvent(new Event('blur'));
    assert.equal(text(root, `#${c.field}-error`), said, c.field);
    assert.equal(input.getAttribute('aria-invalid'), 'true');
    assert.equal(input.getAttribute('aria-describedby'), `${c.field}-error`);
    // A change (the year cleared from a whole date) does not run the filter without it.
    input.dispatchEvent(new Event('change'));
    await settle(10);
    assert.equal(asked().length, before, `${c.field}: no list asked as if unfiltered`);
    assert.equal(root.querySelectorAll(`#${c.listId} > li`).length, 0, `${c.field}: no rows as if unfiltered`);
    assert.equal(text(root, `#${c.listId} + .hint`), said);

    // Filled in whole: the sentence goes and the filter runs with the date.
    whole(input);
    input.value = '2026-02-01';
    input.dispatchEvent(new Event('input'));
    assert.equal(text(root, `#${c.field}-error`), '');
    assert.equal(input.getAttribute('aria-invalid'), null);
    input.dispatchEvent(new Event('change'));
    await settle(10);
    if (c.rows) assert.deepEqual(all(root, `#${c.listId} > li .grow`), c.rows);
    else assert.ok(c.dated(asked().at(-1).args), `${c.field}: ${JSON.stringify(asked().at(-1))}`);
    assert.equal(text(root, `#${c.listId} + .hint`) === said, false);
    root.remove();
  }
});

test('letters typed into a number field are refused at the field, not saved as nothing', async () => {
  const sent = [];
  const form = recordForm({ id: 'f-num', fields: [{ key: 'name', label: 'Name' }, { key: 'quantity', label: 'Quantity', kind: 'number' }], onSubmit: (v) => sent.push(v) });
  document.body.append(form.element);
  const input = form.element.querySelector('#f-num-quantity');
  // The window reads "two" in a number field as '' with badInput set.
  partly(input);
  submit(form.element);
  await settle();
  assert.deepEqual(sent, []);
  assert.equal(text(form.element, '#f-num-quantity-error'), '"Quantity" must be a number.');
  whole(input);
  input.value = '2';
  submit(form.element);
  await settle();
  assert.deepEqual(sent, [{ name: '', quantity: 2 }]);
  form.element.remove();
});

test('an e-mail field refuses text that is no address, and takes one or nothing', async () => {
  for (const [typed, refused] of [['jane-at-example', true], ['jane doe@example.com', true], ['@example.com', true], ['jane@', true],
    ['jane@doeflour.example', false], [' ops@127.0.0.1 ', false], ['', false]]) {
    const sent = [];
    const form = recordForm({ id: 'f-mail', fields: [{ key: 'name', label: 'Name' }, { key: 'email', label: 'E-mail', kind: 'email' }], onSubmit: (v) => sent.push(v) });
    document.body.append(form.element);
    form.element.querySelector('#f-mail-email').value = typed;
    submit(form.element);
    await settle();
    if (refused) {
      assert.deepEqual(sent, [], typed);
      assert.equal(text(form.element, '#f-mail-email-error'), '"E-mail" must be an e-mail address such as name@example.com.', typed);
    } else {
      assert.deepEqual(sent, [{ name: '', email: typed.trim() }], typed);
    }
    form.element.remove();
  }
});

test('typing into a refused field takes its refusal away under the form too, not a refusal of the core', async () => {
  const form = recordForm({ id: 'f-again', fields: [{ key: 'name', label: 'Name', required: true }, { key: 'n', label: 'Count', kind: 'integer' }],
    onSubmit: () => { throw 'The core said no'; } });
  document.body.append(form.element);
  submit(form.element);
  await settle();
  assert.equal(form.outcome.textContent, '"Name" is required.');
  const name = form.element.querySelector('#f-again-name');
  name.value = 'Ada';
  name.dispatchEvent(new Event('input', { bubbles: true }));
  assert.equal(text(form.element, '#f-again-name-error'), '');
  assert.equal(form.outcome.textContent, '', 'no stale refusal once the field is being fixed');
  submit(form.element);
  await settle();
  assert.equal(form.outcome.textContent, 'The core said no');
  name.dispatchEvent(new Event('input', { bubbles: true }));
  assert.equal(form.outcome.textContent, 'The core said no', 'the core\'s sentence stays until the next try');
  form.element.remove();
});

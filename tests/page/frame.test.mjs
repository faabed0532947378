import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { parseAddress, addressOf, createRouter } = await import(page('router.js'));
const { VIEWS, SECTIONS, NO_TOOLS, findView } = await import(page('views/registry.js'));
const { pagedList } = await import(page('ui/list.js'));
const { recordForm } = await import(page('ui/form.js'));
const { actionButton } = await import(page('ui/action.js'));
const { progressBar } = await import(page('ui/progress.js'));
const { confirmAction } = await import(page('ui/confirm.js'));

test('addresses round-trip, with the settings tab as a parameter', () => {
  for (const [hash, id, params] of [
    ['', 'command-center-radial', {}],
    ['#/view/crm', 'crm', {}],
    ['#/view/core-settings?tab=profile', 'core-settings', { tab: 'profile' }],
    ['#/something-else', 'command-center-radial', {}],
  ]) {
    assert.deepEqual(parseAddress(hash), { id, params }, hash);
  }
  assert.equal(addressOf('core-settings', { tab: 'voice', empty: '' }), '#/view/core-settings?tab=voice');
});

test('every view belongs to a known section and ids are unique', () => {
  const sections = new Set(SECTIONS.map((s) => s.id));
  assert.equal(new Set(VIEWS.map((v) => v.id)).size, VIEWS.length);
  for (const v of VIEWS) assert.ok(v.section === null || sections.has(v.section), v.id);
  for (const id of NO_TOOLS) assert.ok(findView(id), id);
  assert.equal(findView('command-center').id, 'command-center-radial');
});

function routerOn(core, modules) {
  const main = document.createElement('main');
  const shown = [];
  const router = createRouter({
    main, core,
    load: async (path) => {
      const id = path.replace('./views/', '').replace('.js', '');
      if (!(id in modules)) throw new Error('no module');
      return modules[id];
    },
    onShow: (view, params) => shown.push([view.id, params]),
  });
  return { main, router, shown };
}

test('an unknown id opens home and names the id; a missing module says it is not built', async () => {
  const core = fakeCore();
  const { main, router } = routerOn(core, { 'command-center-radial': { mount: (root) => root.append('home') } });
  await router.show('no-such-place');
  assert.equal(main.dataset.view, 'command-center-radial');
  assert.match(text(main, '#view-notice'), /no view named "no-such-place"/);
  await router.show('crm');
  assert.equal(main.dataset.view, 'crm');
  assert.equal(main.dataset.viewReady, 'true');
  assert.match(text(main, '.view'), /not built yet/);
});

test("a view's listeners and clean-up end when another view opens", async () => {
  const core = fakeCore();
  let cleaned = 0;
  const { router } = routerOn(core, {
    crm: { mount: (root, ctx) => { ctx.listen('x', () => {}); return () => { cleaned += 1; }; } },
    todo: { mount: () => {} },
  });
  await router.show('crm');
  assert.equal(core.listenerCount('x'), 1);
  await router.show('todo');
  assert.equal(core.listenerCount('x'), 0);
  assert.equal(cleaned, 1);
});

test('the list pages a whole answer and shows the empty state and errors unchanged', async () => {
  const rows = Array.from({ length: 120 }, (_, i) => ({ n: i }));
  let answer = rows;
  const list = pagedList({ load: async () => { if (answer instanceof Error) throw 'The store is locked'; return answer; }, render: (r) => `row ${r.n}`, pageSize: 50, empty: 'No rows.' });
  await list.reload();
  assert.equal(all(list.element, '.list li').length, 50);
  assert.match(text(list.element, '.pager'), /1–50 of 120/);
  list.element.querySelectorAll('.pager button')[1].click();
  assert.equal(all(list.element, '.list li')[0], 'row 50');
  answer = [];
  await list.reload();
  assert.equal(text(list.element, '.hint'), 'No rows.');
  answer = new Error();
  await list.reload();
  assert.equal(text(list.element, '.hint'), 'The store is locked');
});

test('the form checks required fields, sends typed values and shows the sentence', async () => {
  const sent = [];
  let fail = false;
  const form = recordForm({
    fields: [
      { key: 'name', label: 'Name', required: true },
      { key: 'amount', label: 'Amount', kind: 'integer' },
      { key: 'done', label: 'Done', kind: 'checkbox' },
      { key: 'secret', label: 'Key', kind: 'secret' },
    ],
    values: { name: '', amount: 5, secret: 'never shown' },
    onSubmit: async (v) => { if (fail) throw 'Name taken'; sent.push(v); },
  });
  assert.equal(form.element.querySelector('[data-key="secret"]').value, '');
  const submit = () => form.element.dispatchEvent(new Event('submit', { cancelable: true }));
  submit();
  await settle();
  assert.equal(form.outcome.textContent, '"Name" is required.');
  form.element.querySelector('[data-key="name"]').value = 'Ada';
  submit();
  await settle();
  assert.deepEqual(sent, [{ name: 'Ada', amount: 5, done: false }]);
  fail = true;
  submit();
  await settle();
  assert.equal(form.outcome.textContent, 'Name taken');
});

test('the action button is busy while it runs and shows the error as given', async () => {
  let release;
  const action = actionButton({ label: 'Go', run: () => new Promise((_, reject) => { release = reject; }) });
  action.button.click();
  assert.equal(action.button.disabled, true);
  assert.equal(action.button.getAttribute('aria-busy'), 'true');
  release('Port 11434 is busy');
  await settle();
  assert.equal(action.button.disabled, false);
  assert.equal(action.error.textContent, 'Port 11434 is busy');
});

test('the progress bar follows its event', () => {
  const core = fakeCore();
  const bar = progressBar({ listen: core.listen, event: 'p', pick: (x) => x });
  assert.equal(bar.element.hidden, true);
  core.emit('p', { done: 1, total: 4 });
  assert.equal(bar.element.hidden, false);
  assert.equal(bar.element.querySelector('progress').value, 25);
  bar.stop();
  assert.equal(core.listenerCount('p'), 0);
});

test('confirmation resolves only on the confirming button', async () => {
  const asked = confirmAction({ message: 'Delete it?' });
  document.querySelector('[data-confirm="no"]').click();
  assert.equal(await asked, false);
  const again = confirmAction({ message: 'Delete it?' });
  document.querySelector('[data-confirm="yes"]').click();
  assert.equal(await again, true);
  assert.equal(document.querySelector('dialog'), null);
});

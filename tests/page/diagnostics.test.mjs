import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, all, page } from './support.mjs';

const { mount, METRICS_EVERY_MS } = await import(page('views/diagnostics.js'));

const survey = {
  hardware: { cpuBrand: 'Test CPU', cpuCores: 4, cpuThreads: 8, diskFreeGb: 50, gpu: { vendor: 'Acme', name: 'G1', vram_gb: 8, count: 1 }, ollamaInstalled: false, platform: 'linux', ramGb: 16 },
  recommendation: { modelId: 'small:1b', displayName: 'Small 1B', canRunLocal: true, needsOllama: true, downloadGb: 1.2, tierLabel: 'CPU' },
  tiers: { primary: { modelId: 'small:1b', displayName: 'Small 1B' } },
};

function core(over = {}) {
  let models = [{ name: 'qwen2.5', size: '4.66 GB', modified: '2026-02-03T04:05:06Z' }];
  return fakeCore({
    detect_hardware_and_recommend: () => survey,
    get_system_metrics: () => ({ cpuPercent: 12.5, memPercent: 40, memUsedGb: 6, memTotalGb: 16, diskPercent: 20, diskUsedGb: 10, diskTotalGb: 50, diskLabel: '/' }),
    check_ollama_installed: () => true,
    get_ollama_models_path: () => '/home/u/.ollama/models',
    list_ollama_models: () => models,
    delete_ollama_model: ({ modelId }) => { models = models.filter((m) => m.name !== modelId); return 'deleted'; },
    pull_ollama_model: () => 'complete',
    read_log_file: () => 'line one\nline two',
    get_crash_log: () => '',
    ...over,
  });
}

async function open(c, tab) {
  const root = document.createElement('div');
  document.body.append(root);
  const cleanup = mount(root, fakeContext(c, { view: { id: 'diagnostics' }, params: { tab }, panels: { console: document.createElement('div'), events: document.createElement('div') } }));
  await settle();
  return { root, cleanup };
}

test('the console tab holds the console and the event log panels', async () => {
  const c = core();
  const panels = { console: document.createElement('div'), events: document.createElement('div') };
  panels.console.id = 'console';
  panels.events.id = 'events';
  const root = document.createElement('div');
  mount(root, fakeContext(c, { params: {}, panels }));
  assert.ok(root.querySelector('#console'));
  assert.ok(root.querySelector('#events'));
  assert.deepEqual(c.calls, []);
});

test('the hardware tab shows the survey, the recommendation and the metrics', async () => {
  const c = core();
  const { root, cleanup } = await open(c, 'hardware');
  assert.match(text(root, '#diag-survey'), /Test CPU/);
  assert.match(text(root, '#diag-survey'), /Acme G1 \(8 GB\)/);
  assert.match(text(root, '#diag-recommendation'), /Small 1B/);
  assert.deepEqual(all(root, '#diag-metrics .meter-value'), ['13%', '40% · 6 of 16 GB', '20% · 10 of 50 GB']);
  assert.equal(typeof cleanup, 'function');
  cleanup();
});

test('a failing survey shows the core sentence', async () => {
  const c = core({ detect_hardware_and_recommend: () => { throw 'Hardware detection failed'; } });
  const { root, cleanup } = await open(c, 'hardware');
  assert.equal(text(root, '#diag-survey [role=alert]'), 'Hardware detection failed');
  cleanup();
});

test('the model tab lists models, pulls with the progress bar and deletes after confirmation', async () => {
  const c = core();
  const { root, cleanup } = await open(c, 'models');
  // The list answers: the server runs.
  assert.equal(text(root, '#diag-ollama-installed'), 'Running');
  assert.equal(root.querySelector('#diag-models-path').value, '/home/u/.ollama/models');
  assert.deepEqual(all(root, '#diag-models .name'), ['qwen2.5']);

  root.querySelector('#diag-pull-model').value = 'nomic';
  root.querySelector('#diag-pull').click();
  c.emit('ollama-pull-progress', { status: 'pulling', model: 'nomic', message: 'pulling abc', completed: 5, total: 10 });
  const bar = root.querySelector('#diag-pull-progress progress');
  assert.equal(bar.value, 50);
  assert.match(text(root, '#diag-pull-progress'), /pulling abc \(50%\)/);
  c.emit('ollama-pull-progress', { status: 'complete', model: 'nomic', message: 'success', completed: null, total: null });
  assert.equal(bar.value, 100);
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'pull_ollama_model').args, { modelId: 'nomic' });
  assert.equal(text(root, '#diag-pull-outcome'), 'Downloaded.');

  root.querySelector('[data-model="qwen2.5"] button').click();
  await settle();
  document.querySelector('dialog [data-confirm="yes"]').click();
  await settle();
  assert.deepEqual(c.calls.find((x) => x.name === 'delete_ollama_model').args, { modelId: 'qwen2.5' });
  assert.deepEqual(all(root, '#diag-models .name'), []);
  cleanup();
});

test('a refused pull shows its sentence without the code, and the bar does not stay on its last line', async () => {
  const sentence = 'There is not enough space for the memory model. Free space on your Ollama model drive and retry; the download can resume.';
  let stopped;
  const c = core({ pull_ollama_model: () => new Promise((_, reject) => { stopped = () => reject(`[memory:model:disk_full] ${sentence}`); }) });
  const { root, cleanup } = await open(c, 'models');
  root.querySelector('#diag-pull').click();
  await settle();
  c.emit('ollama-pull-progress', { model: 'qwen2.5', message: 'pulling manifest' });
  assert.equal(root.querySelector('#diag-pull-progress').hidden, false);
  assert.match(text(root, '#diag-pull-progress'), /pulling manifest/);
  stopped();
  await settle();
  assert.equal(root.querySelector('#diag-pull').parentNode.querySelector('.action-error').textContent, sentence);
  assert.equal(root.querySelector('#diag-pull-progress').hidden, true);
  assert.doesNotMatch(text(root, '#diag-pull-progress'), /pulling manifest/);
  // With no model typed, the recommendation is not known on this tab: an empty id goes to the core.
  assert.deepEqual(c.calls.find((x) => x.name === 'pull_ollama_model').args, { modelId: '' });
  cleanup();
});

test('the logs tab shows the log and the crash log', async () => {
  const c = core();
  const { root, cleanup } = await open(c, 'logs');
  assert.equal(text(root, '#diag-log'), 'line one\nline two');
  assert.equal(text(root, '#diag-crash'), 'No crash has been recorded.');
  cleanup();
});

test('metrics are asked for again while the view is open, and no more once it closed', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const c = core();
  const { cleanup } = await open(c, 'hardware');
  const asked = () => c.calls.filter((x) => x.name === 'get_system_metrics').length;
  assert.equal(asked(), 1);
  t.mock.timers.tick(METRICS_EVERY_MS);
  t.mock.timers.tick(METRICS_EVERY_MS);
  assert.equal(asked(), 3);
  cleanup();
  t.mock.timers.tick(5 * METRICS_EVERY_MS);
  assert.equal(asked(), 3);
});

test('installing the model server shows its steps and the download on one bar', async () => {
  let finish;
  const c = core({ check_ollama_installed: () => false, install_ollama: () => new Promise((r) => { finish = r; }) });
  const { root, cleanup } = await open(c, 'models');
  assert.equal(text(root, '#diag-ollama-installed'), 'Not installed');
  assert.ok(!root.querySelector('#diag-ollama-install').parentNode.hidden);
  // Nothing to start yet, and the list says what to do first.
  assert.ok(root.querySelector('#diag-ollama-start').parentNode.hidden);
  root.querySelector('#diag-ollama-install').click();
  await settle();
  const bar = root.querySelector('#diag-ollama-install').closest('section').querySelector('progress');
  c.emit('ollama-install-progress', { status: 'downloading', message: 'Downloading the local AI engine' });
  assert.ok(!bar.hasAttribute('value'));
  c.emit('ollama-install-download-progress', { completed: 25, total: 100 });
  assert.equal(bar.value, 25);
  c.emit('ollama-install-progress', { status: 'installed', message: 'Installed' });
  assert.equal(bar.value, 100);
  finish('installed');
  await settle();
  assert.equal(text(root, '#diag-server-outcome'), 'Installed.');
  cleanup();
});

// Settings' models: the memory engine's embedding model (with none chosen
// the health leads to the field beside it, never to a setting's key) and
// where the speech model comes from.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, page } from './support.mjs';

const settings = await import(page('views/core-settings.js'));

const sentence = 'No embedding model is set: set the backend setting skillEmbeddingModel';
const report = (name) => ({ success: true, data: { healthy: false, server: { address: '127.0.0.1:11434', running: true }, model: { name, present: name ? false : null, error: name ? `The model "${name}" is not on the local model server: download it (memory setup)` : sentence }, index: { skills: 2, embedded: 0 } } });

test('no model chosen: the health points to the Model field, which then saves the name', async () => {
  let model = '';
  const core = fakeCore({
    get_memory_health: () => report(model || null),
    refresh_memory_health: () => report(model || null),
    settings_kv_get: () => model,
    settings_kv_set: ({ value }) => { model = value; return null; },
  });
  const root = document.createElement('section');
  document.body.append(root);
  settings.mount(root, fakeContext(core, { view: { id: 'core-settings', title: 'Settings' }, params: { tab: 'memory' } }));
  await settle();
  const health = text(root, '#memory-health');
  assert.doesNotMatch(health, /skillEmbeddingModel|backend setting/);
  assert.match(health, /Embedding modelNone chosen yet: type its name under Model\./);
  const field = root.querySelector('#memory-model-skillEmbeddingModel');
  let focused = false;
  field.focus = () => { focused = true; };
  root.querySelector('#memory-model-missing').click();
  assert.ok(focused, 'the link leads to the field');
  field.value = 'nomic-embed-text';
  root.querySelector('#memory-model').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle(10);
  assert.deepEqual(core.calls.find((c) => c.name === 'settings_kv_set').args, { key: 'skillEmbeddingModel', value: 'nomic-embed-text' });
  // A chosen model that is missing shows its name and what to do.
  assert.match(text(root, '#memory-health'), /nomic-embed-text: The model "nomic-embed-text" is not on the local model server/);
  root.remove();
});

test('the voice tab shows where the speech model comes from, and says when it is not set up', async () => {
  const sha = 'a'.repeat(64);
  for (const [file, url, digest, missing] of [
    [JSON.stringify({ speechModelUrl: 'https://models.example/ggml-small.en.bin', speechModelSha256: sha }), 'https://models.example/ggml-small.en.bin', sha, true],
    [JSON.stringify({ speechModelUrl: 'https://models.example/ggml-small.en.bin' }), 'https://models.example/ggml-small.en.bin', 'not set up', false],
    [null, 'not set up', 'not set up', false],
  ]) {
    const core = fakeCore({
      get_config: () => ({}),
      get_home_dir: () => '/home/me/',
      fs_read_text_file: ({ path }) => { assert.equal(path, '/home/me/.dravik/config.json'); return file === null ? Promise.reject('File does not exist') : file; },
    });
    const root = document.createElement('section');
    document.body.append(root);
    settings.mount(root, fakeContext(core, { view: { id: 'core-settings', title: 'Settings' }, params: { tab: 'voice' } }));
    await settle();
    assert.equal(text(root, '#voice-model-url'), url);
    assert.equal(text(root, '#voice-model-sha256'), digest);
    assert.equal(root.querySelector('#voice-model-missing').hidden, missing);
    assert.doesNotMatch(text(root, '.tab-panel:not([hidden])') || root.textContent, /speechModel/);
    root.remove();
  }
});

// Settings → Memory engine: with no embedding model chosen the health says
// so and leads to the field beside it, never to a setting's key.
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

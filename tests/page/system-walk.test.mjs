// What a new person met in the system views: a Start button that stayed
// Start while the bridge ran, command names and builder terms in sentences,
// state codes on chips, a "Sending…" left after a failure, a wrong e-mail
// address saved as it was.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, page } from './support.mjs';

const vault = await import(page('views/security-vault.js'));
const plugins = await import(page('views/plugins.js'));
const settings = await import(page('views/core-settings.js'));
const bugs = await import(page('views/bug-tracking.js'));
const { placeOf } = await import(page('ui/places.js'));
const { recordForm } = await import(page('ui/form.js'));

function vaultCore(state) {
  return fakeCore({
    list_provider_keys: () => [],
    list_skill_cred_keys: () => [],
    list_oauth_providers: () => [],
    has_pin: () => false,
    bridge_status: () => ({ running: state.bridge, port: 7842, connectedClients: 0 }),
    bridge_start: () => { state.bridge = true; return null; },
    bridge_stop: () => { state.bridge = false; return null; },
    tunnel_status: () => ({ running: state.tunnel, url: state.tunnel ? 'https://t.example' : '' }),
    tunnel_get_named_config: () => ({ hasToken: false, publicUrl: '' }),
    tunnel_start: () => {
      if (!state.program) throw 'cloudflared not found — use tunnel_download first';
      state.tunnel = true;
      return null;
    },
    tunnel_download: () => { state.program = true; return null; },
  });
}

test('the bridge and tunnel buttons say what a click does after each change, and a missing tunnel program is offered as a download', async () => {
  vault.timing.bridgeSettleMs = 0;
  const state = { bridge: false, tunnel: false, program: false };
  const core = vaultCore(state);
  const root = document.createElement('section');
  vault.mount(root, fakeContext(core));
  await settle();
  const toggle = root.querySelector('#vault-bridge-toggle');
  assert.equal(toggle.textContent, 'Start the bridge');
  for (const [running, label] of [[true, 'Stop the bridge'], [false, 'Start the bridge'], [true, 'Stop the bridge']]) {
    toggle.click();
    await settle();
    assert.equal(state.bridge, running);
    assert.equal(toggle.textContent, label);
  }

  const tunnel = root.querySelector('#vault-tunnel-toggle');
  const download = root.querySelector('#vault-tunnel-download');
  assert.ok(download.parentNode.hidden);
  tunnel.click();
  await settle();
  const said = tunnel.parentNode.querySelector('.action-error').textContent;
  assert.equal(said, vault.TUNNEL_PROGRAM_MISSING);
  assert.doesNotMatch(said, /tunnel_download/);
  assert.ok(!download.parentNode.hidden);
  download.click();
  await settle();
  assert.ok(download.parentNode.hidden);
  assert.equal(tunnel.parentNode.querySelector('.action-error').textContent, '');
  tunnel.click();
  await settle();
  assert.equal(text(root, '#vault-tunnel'), 'Running at https://t.example');
  assert.equal(tunnel.textContent, 'Stop the tunnel');
});

test('MCP server states and tool counts read as words', () => {
  for (const [state, words] of [['connected', 'connected'], ['failed', 'failed'], ['disabled', 'off'], ['not-loaded', 'not loaded yet'], ['half-open', 'half open'], [undefined, 'unknown']]) {
    assert.equal(plugins.mcpStateWords(state), words, String(state));
  }
  for (const [tools, words] of [[[], 'no tools'], [[{ name: 'echo' }], '1 tool: echo'], [['a', { name: 'b' }], '2 tools: a, b'], [undefined, '']]) {
    assert.equal(plugins.mcpToolsWords(tools), words, JSON.stringify(tools));
  }
});

test('"start it (memory setup)" leads to Diagnostics → Model server', () => {
  const place = placeOf('The local model server is not running on 127.0.0.1:11434: start it (memory setup) and try again');
  assert.equal(place.view, 'diagnostics');
  assert.equal(place.label, 'Diagnostics → Model server');
  assert.match(place.href, /diagnostics/);
  assert.match(place.href, /tab=models/);
});

test('a changelog that this copy cannot fetch is explained, other failures pass unchanged', async () => {
  const core = fakeCore({ fetch_changelog: () => { throw 'Fetch failed: no release storage host is configured'; } });
  const root = document.createElement('section');
  settings.mount(root, fakeContext(core, { params: { tab: 'updates' } }));
  await settle();
  root.querySelector('#updates-changelog-load').click();
  await settle();
  const said = root.querySelector('#updates-changelog-load').parentNode.querySelector('.action-error').textContent;
  assert.equal(said, settings.NO_RELEASE_HOST);
  assert.equal(settings.changelogFailure('HTTP 404 Not Found'), 'HTTP 404 Not Found');
});

test('a bug report that could not be sent stays in the form, with no "Sending…" left and the place of the provider named', async () => {
  const history = [];
  const core = fakeCore({
    support_desk_history: () => history.map((a) => ({ ...a })),
    // The desk keeps the question with its failure, then refuses.
    support_desk_ask: ({ questionJson }) => {
      history.push({ id: 'q1', section: 'bug-report', question: JSON.parse(questionJson).question, error: 'Could not reach the provider' });
      throw 'Could not reach the provider';
    },
  });
  const root = document.createElement('section');
  bugs.mount(root, fakeContext(core));
  await settle();
  const what = root.querySelector('#bug-new-what');
  what.value = 'The prompt shows twice';
  root.querySelector('#bug-new').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.equal(what.value, 'The prompt shows twice');
  assert.equal(text(root, '#bug-new-outcome'), 'Could not reach the provider');
  assert.doesNotMatch(text(root, '#bug-answer'), /Sending/);
  assert.match(text(root, '#bug-not-sent'), /stays in the form.*Settings → Providers and keys\.$/);
  // The list of earlier reports follows what the desk kept.
  assert.match(text(root, '#bug-reports'), /The prompt shows twice/);
  assert.match(root.querySelector('#bug-not-sent a').getAttribute('href'), /core-settings.*tab=providers/);
});

test('an e-mail or web address the window finds malformed is refused at its field, never saved', async () => {
  for (const [kind, label, sentence] of [
    ['email', 'Your e-mail address', '"Your e-mail address" must be an e-mail address such as name@example.com.'],
    ['url', 'Public address', '"Public address" must be a whole web address, such as https://example.com.'],
  ]) {
    const saved = [];
    const form = recordForm({ id: `f-${kind}`, fields: [{ key: 'a', label, kind }], onSubmit: (v) => { saved.push(v); } });
    const input = form.element.querySelector(`#f-${kind}-a`);
    input.value = 'not-an-address';
    Object.defineProperty(input, 'validity', { configurable: true, value: { badInput: false, typeMismatch: true, valid: false } });
    form.element.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    assert.equal(form.outcome.textContent, sentence);
    assert.equal(input.getAttribute('aria-invalid'), 'true');
    assert.deepEqual(saved, []);
    input.value = kind === 'email' ? 'ann@example.com' : 'https://example.com';
    Object.defineProperty(input, 'validity', { configurable: true, value: { badInput: false, typeMismatch: false, valid: true } });
    form.element.dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    assert.equal(saved.length, 1, kind);
  }
});

test("a skill's front matter reads as labelled values, and an empty one shows nothing", () => {
  assert.equal(plugins.frontmatterFacts({}), null);
  assert.equal(plugins.frontmatterFacts(undefined), null);
  const facts = plugins.frontmatterFacts({ description: 'Greets a customer', tags: ['shop', 'hello'], requires: { env: ['KEY'] } });
  assert.deepEqual([...facts.querySelectorAll('dt')].map((n) => n.textContent), ['description', 'tags', 'requires']);
  const values = [...facts.querySelectorAll('dd')].map((n) => n.textContent);
  assert.deepEqual(values.slice(0, 2), ['Greets a customer', 'shop, hello']);
  assert.match(values[2], /KEY/);
  assert.doesNotMatch(facts.textContent, /^\{/);
});

test('checking a PIN when none is set says so, and the tunnel token cannot be removed when none is stored', async () => {
  let pin = false;
  const core = fakeCore({ has_pin: () => pin, verify_pin: () => true, set_pin: () => { pin = true; return null; } });
  const root = document.createElement('section');
  settings.mount(root, fakeContext(core, { params: { tab: 'security' } }));
  await settle();
  const check = async () => {
    root.querySelector('#security-verify-pin').value = '1234';
    root.querySelector('#security-verify').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle();
    return text(root, '#security-verify-outcome');
  };
  assert.equal(await check(), 'No PIN is set, so the program asks for none.');
  root.querySelector('#security-pin-pin').value = '1234';
  root.querySelector('#security-pin-again').value = '1234';
  root.querySelector('#security-pin').dispatchEvent(new Event('submit', { cancelable: true }));
  await settle();
  assert.equal(await check(), 'That is the PIN.');

  for (const [hasToken, disabled] of [[false, true], [true, false]]) {
    const state = { bridge: true, tunnel: false, program: true };
    const c = vaultCore(state);
    const named = c.invoke;
    c.invoke = (name, args) => (name === 'tunnel_get_named_config' ? Promise.resolve({ hasToken, publicUrl: '' }) : named(name, args));
    const v = document.createElement('section');
    vault.mount(v, fakeContext(c));
    await settle();
    const button = v.querySelector('#vault-tunnel-clear');
    assert.equal(button.disabled, disabled, String(hasToken));
    assert.equal(button.parentNode.querySelector('.action-why').textContent, disabled ? 'No tunnel token is stored.' : '');
  }
});

test('the model server: a download before it runs says what to do first, and a missing release checksum is said without its setting key', async () => {
  const diagnostics = await import(page('views/diagnostics.js'));
  for (const [installed, sentence] of [[false, 'Install the model server above first.'], [true, 'Start the model server above first.']]) {
    const core = fakeCore({
      check_ollama_installed: () => installed,
      get_ollama_models_path: () => '/m',
      list_ollama_models: () => { throw 'connection refused'; },
      pull_ollama_model: () => 'complete',
      install_ollama: () => { throw 'Set ollamaReleaseSha256 in the settings to the SHA-256 of the Ollama release archive; the engine is not installed unchecked.'; },
      detect_hardware_and_recommend: () => ({}),
      get_system_metrics: () => ({}),
    });
    const root = document.createElement('div');
    document.body.append(root);
    const cleanup = diagnostics.mount(root, fakeContext(core, { params: { tab: 'models' } }));
    await settle(10);
    root.querySelector('#diag-pull').click();
    await settle();
    assert.equal(root.querySelector('#diag-pull').parentNode.querySelector('.action-error').textContent, sentence);
    assert.ok(!core.calls.some((x) => x.name === 'pull_ollama_model'));
    if (!installed) {
      root.querySelector('#diag-ollama-install').click();
      await settle();
      const said = root.querySelector('#diag-ollama-install').parentNode.querySelector('.action-error').textContent;
      assert.equal(said, diagnostics.NO_RELEASE_CHECKSUM);
      assert.doesNotMatch(said, /ollamaReleaseSha256/);
    }
    if (typeof cleanup === 'function') cleanup();
    root.remove();
  }
  assert.equal((await import(page('views/diagnostics.js'))).installFailure('Disk full'), 'Disk full');
});

test('a bridge that ends right after it was started is said, not left as a silent "Not running"', async () => {
  vault.timing.bridgeSettleMs = 0;
  for (const [holds, said] of [[true, ''], [false, vault.bridgeEnded('7842')]]) {
    const state = { bridge: false, tunnel: false, program: true };
    const core = vaultCore(state);
    let asked = 0;
    const inner = core.invoke;
    // Another program holds the port: the bridge is seen running once, then gone.
    core.invoke = (name, args) => {
      if (name === 'bridge_status' && state.bridge && !holds && ++asked > 1) state.bridge = false;
      return inner(name, args);
    };
    const root = document.createElement('section');
    vault.mount(root, fakeContext(core));
    await settle();
    root.querySelector('#vault-bridge-toggle').click();
    await settle(10);
    assert.equal(text(root, '#vault-bridge-outcome'), said, String(holds));
    assert.equal(root.querySelector('#vault-bridge-toggle').textContent, holds ? 'Stop the bridge' : 'Start the bridge');
  }
  assert.match(vault.bridgeEnded('7842'), /port 7842/);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, page } from './support.mjs';

const { mount } = await import(page('views/browser.js'));

function browserCore() {
  return fakeCore(Object.fromEntries(['native_browser_open', 'native_browser_navigate', 'native_browser_go_back', 'native_browser_go_forward',
    'native_browser_reload', 'native_browser_hide', 'native_browser_show', 'native_browser_close', 'native_browser_set_bounds'].map((n) => [n, () => null])));
}

test('the pane opens at the area, then navigates, hides, shows and closes; its location fills the address', async () => {
  const c = browserCore();
  const root = document.createElement('div');
  const cleanup = mount(root, fakeContext(c));
  root.querySelector('#browser-area').getBoundingClientRect = () => ({ left: 10.4, top: 80, width: 600, height: 400 });
  root.querySelector('#browser-url').value = 'http://127.0.0.1:1/a';
  root.querySelector('#browser-open').click();
  await settle();
  root.querySelector('#browser-url').value = 'http://127.0.0.1:1/b';
  root.querySelector('#browser-open').click();
  await settle();
  root.querySelector('#browser-back').click();
  await settle();
  root.querySelector('#browser-hide').click();
  await settle();
  assert.ok(root.querySelector('#browser-hide').parentNode.hidden);
  root.querySelector('#browser-show').click();
  await settle();
  c.emit('native-browser-location', JSON.stringify({ url: 'http://127.0.0.1:1/c', newWindow: false }));
  assert.equal(root.querySelector('#browser-url').value, 'http://127.0.0.1:1/c');
  c.emit('native-browser-location', { url: 'http://127.0.0.1:1/popup', newWindow: true });
  assert.match(text(root, '#browser-location'), /new window at http:\/\/127\.0\.0\.1:1\/popup/);
  assert.equal(root.querySelector('#browser-url').value, 'http://127.0.0.1:1/c');
  cleanup();
  assert.deepEqual(c.calls.map((x) => [x.name, x.args]), [
    ['native_browser_open', { url: 'http://127.0.0.1:1/a', x: 10, y: 80, width: 600, height: 400 }],
    ['native_browser_navigate', { url: 'http://127.0.0.1:1/b' }],
    ['native_browser_go_back', {}],
    ['native_browser_hide', {}],
    ['native_browser_show', {}],
    ['native_browser_set_bounds', { x: 10, y: 80, width: 600, height: 400 }],
    // Leaving the view hides the pane.
    ['native_browser_hide', {}],
  ]);
});

test('a refusal shows the core sentence under the bar, and a closed pane opens anew', async () => {
  const c = browserCore();
  c.invoke = ((inner) => (name, args) => (name === 'native_browser_go_forward' ? Promise.reject('Native browser is not running.') : inner(name, args)))(c.invoke);
  const root = document.createElement('div');
  mount(root, fakeContext(c));
  // Before any page is open, the steps that need one say so and ask nothing.
  root.querySelector('#browser-forward').click();
  await settle();
  assert.equal(text(root, '#browser-outcome'), 'No page is open yet: type an address and press Open.');
  assert.equal(root.querySelector('#browser-forward').parentNode.querySelector('.action-error').textContent, '');
  assert.equal(c.calls.length, 0);
  root.querySelector('#browser-url').value = 'example.com';
  root.querySelector('#browser-open').click();
  await settle();
  root.querySelector('#browser-forward').click();
  await settle();
  assert.equal(text(root, '#browser-outcome'), 'Native browser is not running.');
  root.querySelector('#browser-close').click();
  await settle();
  root.querySelector('#browser-open').click();
  await settle();
  assert.deepEqual(c.calls.map((x) => x.name).filter((n) => n !== 'native_browser_go_forward'), ['native_browser_open', 'native_browser_close', 'native_browser_open']);
  assert.equal(c.calls[0].args.url, 'https://example.com');
});

test('what is typed as an address becomes one, or is refused with a sentence before the core is asked', async () => {
  const { addressFrom } = await import(page('views/browser.js'));
  for (const [typed, url] of [
    ['example.com', 'https://example.com'],
    ['  example.com/a?b=c ', 'https://example.com/a?b=c'],
    ['localhost:8080/x', 'https://localhost:8080/x'],
    ['http://127.0.0.1:1/a', 'http://127.0.0.1:1/a'],
    ['about:blank', 'about:blank'],
  ]) assert.equal(addressFrom(typed), url, typed);
  for (const [typed, sentence] of [
    ['', 'Type an address first, such as https://example.com.'],
    ['not a url', '"not a url" is not a web address: type one such as https://example.com.'],
  ]) assert.throws(() => addressFrom(typed), (e) => e === sentence, typed);
  const c = browserCore();
  const root = document.createElement('div');
  mount(root, fakeContext(c));
  root.querySelector('#browser-url').value = 'not a url';
  root.querySelector('#browser-open').click();
  await settle();
  assert.equal(text(root, '#browser-outcome'), '"not a url" is not a web address: type one such as https://example.com.');
  assert.equal(c.calls.length, 0);
  assert.equal(root.querySelector('#browser-url').value, 'not a url');
});

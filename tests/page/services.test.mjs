// Settings → Connected services on a fake core: an address kept with the
// backend's settings, keys stored under the names the services read and
// never shown, a test of the connection, and the section a link names.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fakeCore, fakeContext, settle, text, page, buttonOf, callsOf, answerConfirm } from './support.mjs';

const settings = await import(page('views/core-settings.js'));
const services = await import(page('views/connected-services.js'));

function servicesCore() {
  const kv = {};
  const keys = {};
  const core = fakeCore({
    settings_kv_get: ({ key }) => kv[key] || '',
    settings_kv_set: ({ key, value }) => { kv[key] = value; return null; },
    get_skill_cred: ({ key }) => (keys[key] ? '********' : ''),
    save_skill_cred: ({ key, value }) => { keys[key] = value; return null; },
    delete_skill_cred: ({ key }) => { delete keys[key]; return null; },
    crm_brevo_list_status: ({ listName }) => {
      if (!kv.emailMarketingBaseUrl || !keys.BREVO_API_KEY) throw 'E-mail marketing needs its API key to be set; store it in Settings → Connected services → E-mail marketing';
      return { listName, exists: true, size: 3 };
    },
  });
  return { core, kv, keys };
}

function open(core, params) {
  const root = document.createElement('section');
  document.body.append(root);
  settings.mount(root, fakeContext(core, { view: { id: 'core-settings', title: 'Settings' }, params }));
  return root;
}

test('a service is set up from its section: the address, the key by its plain name, then a test', async () => {
  const { core, kv, keys } = servicesCore();
  const root = open(core, { tab: 'services', service: 'E-mail marketing' });
  await settle(10);
  const section = root.querySelector('#service-email-marketing');
  assert.ok(section.hasAttribute('open'), 'the section the address names is open');
  assert.equal(root.querySelectorAll('details.service[open]').length, 1);
  assert.equal(text(section, '#svc-email-marketing-brevo_api_key-state'), '(not stored)');
  assert.doesNotMatch(section.textContent, /BREVO|_API_|settings_kv|save_skill_cred/, 'no key or command name is shown');

  section.querySelector('#svc-email-marketing-test').click();
  await settle(10);
  assert.match(text(section, '.action-error, .error, [role="alert"]') || section.textContent, /needs its API key/);

  section.querySelector('#svc-email-marketing-address').value = ' http://127.0.0.1:9/v3 ';
  section.querySelector('#svc-email-marketing-brevo_api_key').value = 'brevo-test-key';
  section.querySelector('#svc-email-marketing-save').click();
  await settle(20);
  assert.deepEqual(kv, { emailMarketingBaseUrl: 'http://127.0.0.1:9/v3' });
  assert.deepEqual(keys, { BREVO_API_KEY: 'brevo-test-key' });
  assert.equal(section.querySelector('#svc-email-marketing-brevo_api_key').value, '', 'the key leaves the page once stored');
  assert.equal(text(section, '#svc-email-marketing-brevo_api_key-state'), '(stored)');
  assert.equal(text(section, '#svc-email-marketing-outcome'), 'Saved.');
  assert.equal(section.innerHTML.includes('brevo-test-key'), false);

  section.querySelector('#svc-email-marketing-test').click();
  await settle(10);
  assert.equal(text(section, '#svc-email-marketing-test-verdict'), 'Connected: the list “Quorvel Users” has 3 subscribers.');

  // Saving again with the fields empty keeps the key and the address.
  section.querySelector('#svc-email-marketing-save').click();
  await settle(20);
  assert.equal(callsOf(core, 'save_skill_cred').length, 1);
  assert.equal(callsOf(core, 'settings_kv_set').length, 1);

  buttonOf(section, 'Remove keys').click();
  await answerConfirm(true);
  assert.deepEqual(keys, {});
  assert.equal(text(section, '#svc-email-marketing-brevo_api_key-state'), '(not stored)');
  root.remove();
});

test('an address a service cannot be reached at is refused with its sentence and not stored', async () => {
  const { core, kv } = servicesCore();
  const root = open(core, { tab: 'services', service: 'Invoice e-mail' });
  await settle(10);
  const section = root.querySelector('#service-invoice-email');
  for (const typed of ['hello world', 'mail.example.com', 'https://mail.example.com']) {
    section.querySelector('#svc-invoice-email-address').value = typed;
    section.querySelector('#svc-invoice-email-save').click();
    await settle(10);
    assert.equal(text(section, '.action-error'), '"Mail server" must be an address starting with smtps:// or smtp://, such as smtps://billing@mail.example.com.', typed);
    assert.equal(callsOf(core, 'settings_kv_set').length, 0, typed);
  }
  section.querySelector('#svc-invoice-email-address').value = 'smtp://billing@127.0.0.1:2525';
  section.querySelector('#svc-invoice-email-save').click();
  await settle(10);
  assert.deepEqual(kv, { smtpUrl: 'smtp://billing@127.0.0.1:2525' });
  assert.equal(text(section, '#svc-invoice-email-outcome'), 'Saved.');
  root.remove();
  assert.throws(() => services.addressValue(services.serviceOf('checkout').address, 'payments'), /must be an address starting with https:\/\/ or http:\/\//);
  assert.equal(services.addressValue(services.serviceOf('checkout').address, '  '), '', 'an empty address clears it');
});

test('a section names the views it is used in by their titles in the navigation', async () => {
  const { findView } = await import(page('views/registry.js'));
  const { core } = servicesCore();
  const root = open(core, { tab: 'services' });
  await settle(10);
  for (const s of services.SERVICES.filter((x) => x.usedIn)) {
    const section = root.querySelector(`#service-${s.id}`);
    section.setAttribute('open', '');
    section.dispatchEvent(new Event('toggle'));
    const link = section.querySelector('a[data-view-link]');
    assert.equal(link.textContent, findView(s.usedIn).title, s.id);
    assert.equal(link.dataset.viewLink, s.usedIn);
  }
  root.remove();
});

test('every key a service sentence names has a plain label in one section, and sections open on demand', async () => {
  const seen = new Set();
  for (const s of services.SERVICES) {
    for (const k of s.keys) {
      assert.ok(!seen.has(k.name), `${k.name} in one section only`);
      seen.add(k.name);
      assert.doesNotMatch(k.label, /_/, `${k.name} has a plain label`);
    }
  }
  for (const name of ['BREVO_API_KEY', 'PAYMENTS_API_KEY', 'SMTP_PASSWORD', 'TWITTER_ACCESS_SECRET', 'DISCORD_HOST_CHANNELS', 'HEYGEN_API_KEY']) {
    assert.ok(services.keyOf(name), name);
  }
  assert.equal(services.keyOf('DISCORD_HOST_CHANNELS').key.label, 'Channel ids (separated by commas)');
  assert.equal(services.serviceOf('discord').name, 'Discord');
  assert.equal(services.serviceOf('Invoice e-mail').id, 'invoice-email');

  const { core } = servicesCore();
  const root = open(core, { tab: 'services' });
  await settle(10);
  assert.equal(root.querySelectorAll('details.service[open]').length, 0);
  assert.equal(callsOf(core, 'get_skill_cred').length, 0, 'nothing is asked before a section opens');
  const discord = root.querySelector('#service-discord');
  discord.setAttribute('open', '');
  discord.dispatchEvent(new Event('toggle'));
  await settle(10);
  assert.deepEqual(callsOf(core, 'get_skill_cred').map((a) => a.key), ['DISCORD_BOT_TOKEN', 'DISCORD_GUILD_ID', 'DISCORD_HOST_CHANNELS']);
  assert.equal(discord.querySelector('#svc-discord-discord_host_channels').type, 'text');
  assert.equal(discord.querySelector('#svc-discord-discord_bot_token').type, 'password');
  root.remove();
});

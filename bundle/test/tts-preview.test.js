'use strict';
// Premium voices through the bridge: the real bundle's bridge against fake
// speech services on loopback and a fake of the core's credential server.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeSandbox, startCredentialServer, startToolFake } = require('./helpers');
const { freePort, request, startBridge } = require('./bridge-support');

const ADMIN = '5566778899001122334455';
const EL_KEY = 'el-secret-4f1c9e';
const AZ_KEY = 'az-secret-8d2b7a';

// A bridge with `env`, the fake services and the credential server holding
// `values`, for the length of test `t`.
async function ttsBridge(t, { values = {}, env = () => ({}), config } = {}) {
  const services = await startToolFake(t, 'fake_speech_services.js', ['--eleven-key', EL_KEY, '--azure-key', AZ_KEY]);
  const creds = await startCredentialServer(t, values);
  const box = makeSandbox();
  if (config) {
    fs.mkdirSync(path.join(box.home, '.dravik'), { recursive: true });
    fs.writeFileSync(path.join(box.home, '.dravik', 'config.json'), JSON.stringify(config));
  }
  const bridge = await startBridge(box, ADMIN, { ...creds.env, ...env(services.base) });
  t.after(async () => {
    await bridge.stop();
    box.cleanup();
  });
  const speak = (body, token = ADMIN) =>
    request(bridge.port, {
      method: 'POST',
      path: '/api/tts-preview',
      headers: { Host: bridge.host, 'Content-Type': 'application/json', ...(token ? { 'X-Dravik-Admin-Token': token } : {}) },
      body: JSON.stringify(body),
    });
  return { services, creds, box, bridge, speak };
}

const addresses = (base) => ({ DRAVIK_ELEVENLABS_API_URL: base, DRAVIK_AZURE_SPEECH_URL: `${base}/{region}` });

// Every file under `dir`, as text.
// Whether the bridge's log came to hold `pattern`. The bridge writes the line
// before it answers, but its error output can reach us after the answer.
async function logged(bridge, pattern) {
  const holds = () => (typeof pattern === 'string' ? bridge.stderr().includes(pattern) : pattern.test(bridge.stderr()));
  for (let i = 0; i < 250 && !holds(); i += 1) await new Promise((resolve) => setTimeout(resolve, 20));
  return holds();
}

function filesUnder(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(p));
    else if (entry.isFile()) out.push([p, fs.readFileSync(p, 'latin1')]);
  }
  return out;
}

test('both engines answer MP3 from their service, the key only in that request header', async (t) => {
  const { services, box, bridge, speak } = await ttsBridge(t, {
    values: { ELEVENLABS_API_KEY: EL_KEY, AZURE_SPEECH_KEY: AZ_KEY, AZURE_SPEECH_REGION: 'westeurope' },
    env: addresses,
  });
  const cases = [
    // The core sends the stored key in the body; an empty one is asked of the credential server.
    { body: { voice: 'Rachel/../x', text: 'Hello there', engine: 'elevenlabs', apiKey: EL_KEY }, key: EL_KEY, header: 'xi-api-key',
      path: '/v1/text-to-speech/Rachel%2F..%2Fx', audio: 'elevenlabs' },
    { body: { voice: 'Rachel', text: 'From the store', engine: 'elevenlabs', apiKey: '' }, key: EL_KEY, header: 'xi-api-key',
      path: '/v1/text-to-speech/Rachel', audio: 'elevenlabs' },
    { body: { voice: 'en-GB-RyanNeural', text: 'Fish & <chips>', engine: 'azure', apiKey: AZ_KEY, region: '' }, key: AZ_KEY,
      header: 'ocp-apim-subscription-key', path: '/westeurope/cognitiveservices/v1', audio: 'azure' },
  ];
  for (const c of cases) {
    const res = await speak(c.body);
    assert.equal(res.status, 200, res.text);
    assert.equal(res.headers['content-type'], 'audio/mpeg');
    assert.deepEqual(res.body, Buffer.from(`ID3 fake ${c.audio} audio \u0000\u00ff`, 'latin1'));
    const seen = (await services.requests()).at(-1);
    assert.equal(seen.path, c.path);
    assert.equal(seen.headers[c.header], c.key);
    for (const [name, value] of Object.entries(seen.headers)) {
      if (name !== c.header) assert.ok(!String(value).includes(c.key), `key in header ${name}`);
    }
    assert.ok(!seen.path.includes(c.key) && !seen.body.includes(c.key), 'key in the address or the body');
    assert.ok(!res.text.includes(c.key));
  }
  const [, second, third] = await services.requests();
  assert.deepEqual(JSON.parse(second.body), { text: 'From the store' });
  assert.equal(third.headers['x-microsoft-outputformat'], 'audio-24khz-48kbitrate-mono-mp3');
  assert.equal(
    third.body,
    '<speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="en-GB"><voice name="en-GB-RyanNeural">Fish &amp; &lt;chips&gt;</voice></speak>',
  );
  await bridge.stop();
  for (const key of [EL_KEY, AZ_KEY]) {
    assert.ok(!bridge.stderr().includes(key), 'key in the bridge log');
    for (const [file, text] of filesUnder(box.root)) assert.ok(!text.includes(key), `key in ${file}`);
  }
  assert.ok(await logged(bridge, /tts-preview: ElevenLabs speech answered \d+ bytes/), bridge.stderr());
});

test('a missing address, key or region is named, and nothing is sent', async (t) => {
  const unset = await ttsBridge(t, { values: { ELEVENLABS_API_KEY: EL_KEY, AZURE_SPEECH_KEY: AZ_KEY } });
  const keyless = await ttsBridge(t, { env: addresses, config: { activeBusinessId: 'biz_1' } });
  const closed = `http://127.0.0.1:${await freePort()}`;
  const elsewhere = await ttsBridge(t, {
    values: { ELEVENLABS_API_KEY: EL_KEY, AZURE_SPEECH_KEY: AZ_KEY },
    env: () => ({ DRAVIK_ELEVENLABS_API_URL: 'http://speech.example', DRAVIK_AZURE_SPEECH_URL: closed }),
  });
  const eleven = { voice: 'Rachel', text: 'Hi', engine: 'elevenlabs', apiKey: '' };
  const azure = { voice: 'en-US-JennyNeural', text: 'Hi', engine: 'azure', apiKey: '', region: '' };
  const cases = [
    [unset, eleven, 503, "ElevenLabs speech is not set up on this computer: it has no address for the service"],
    [unset, azure, 503, "Azure speech is not set up on this computer: it has no address for the service"],
    [keyless, eleven, 503, 'ElevenLabs speech needs its API key to be set; store it in Settings → Connected services → ElevenLabs voices'],
    [keyless, azure, 503,
      'Azure speech needs its key and region to be set; store them in Settings → Connected services → Azure voices'],
    [keyless, { ...azure, apiKey: AZ_KEY }, 503,
      'Azure speech needs its region to be set; store it in Settings → Connected services → Azure voices'],
    [keyless, { ...azure, apiKey: AZ_KEY, region: 'x/../y' }, 503, 'AZURE_SPEECH_REGION is not a region name (letters, digits and -)'],
    [elsewhere, eleven, 503, 'DRAVIK_ELEVENLABS_API_URL must use https (plain http only on this computer): http://speech.example'],
    [elsewhere, azure, 502, 'Azure speech could not be reached: ECONNREFUSED'],
    [keyless, { ...eleven, voice: '' }, 400, 'ElevenLabs speech needs a voice name'],
    [keyless, { ...eleven, engine: 'other' }, 400, 'engine must be "elevenlabs" or "azure"'],
  ];
  for (const [b, body, status, sentence] of cases) {
    const res = await b.speak(body);
    assert.deepEqual([res.status, JSON.parse(res.text)], [status, { error: sentence }], JSON.stringify(body));
    assert.ok(status === 400 || (await logged(b.bridge, `tts-preview: ${sentence}`)), sentence);
  }
  // The keys were asked for the active business.
  assert.deepEqual(new Set(keyless.creds.asked.map((a) => a.business)), new Set(['biz_1']));
  for (const b of [unset, keyless, elsewhere]) assert.deepEqual(await b.services.requests(), []);
  assert.equal((await keyless.speak(eleven, '')).status, 401);
  assert.equal((await keyless.speak(eleven, `${ADMIN}0`)).status, 401);
});

test('a refusal of the service is passed on without the key it echoed, and no audio is no answer', async (t) => {
  const { bridge, speak } = await ttsBridge(t, { env: addresses });
  const wrong = 'el-wrong-71aa';
  let res = await speak({ voice: 'Rachel', text: 'Hi', engine: 'elevenlabs', apiKey: wrong });
  assert.deepEqual([res.status, JSON.parse(res.text)], [502, { error: 'ElevenLabs speech refused the request: HTTP 401: Invalid API key: [key]' }]);
  res = await speak({ voice: 'silent', text: 'Hi', engine: 'azure', apiKey: AZ_KEY, region: 'westus' });
  assert.deepEqual([res.status, JSON.parse(res.text)], [502, { error: 'Azure speech answered no audio' }]);
  assert.ok(!bridge.stderr().includes(wrong));
});

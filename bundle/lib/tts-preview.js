'use strict';
// Premium voices for the core's speech: POST /api/tts-preview with {voice,
// text, engine, apiKey, region} answers the MP3 of the engine's service.
// The services' addresses come from the environment (no built-in host); a
// key or region the core sent empty is asked of the credential server. A key
// travels only in a header of the request to its own service: never in an
// address, a log line or an answer.
const { notSetUp, serviceBase, timeoutMs } = require('./outside-service');
const { getSkillCredential, missingCredentialText } = require('./credentials');
const { readSettings } = require('./settings-file');
const { refusal, readJsonObject } = require('./json-http');
const { clip } = require('./service-http');
const { diag } = require('./stdio');

// As much audio as the core takes from us.
const MAX_AUDIO = 32 * 1024 * 1024;
const AZURE_FORMAT = 'audio-24khz-48kbitrate-mono-mp3';

const ENGINES = {
  elevenlabs: { label: 'ElevenLabs speech', urlVar: 'DRAVIK_ELEVENLABS_API_URL', keyName: 'ELEVENLABS_API_KEY' },
  azure: {
    label: 'Azure speech',
    urlVar: 'DRAVIK_AZURE_SPEECH_URL',
    keyName: 'AZURE_SPEECH_KEY',
    regionName: 'AZURE_SPEECH_REGION',
  },
};

function readRequest(body) {
  const text = (k) => {
    const v = body[k];
    if (v === undefined || v === null) return '';
    if (typeof v !== 'string') throw refusal(400, `${k} must be text`);
    return v;
  };
  const engine = ENGINES[text('engine')];
  if (!engine) throw refusal(400, 'engine must be "elevenlabs" or "azure"');
  const request = { engine, voice: text('voice').trim(), text: text('text'), apiKey: text('apiKey').trim(), region: text('region').trim() };
  if (request.text.trim() === '') throw refusal(400, 'The text is empty');
  if (request.voice === '') throw refusal(400, `${engine.label} needs a voice name`);
  return request;
}

function activeBusiness() {
  try {
    const id = readSettings().activeBusinessId;
    return typeof id === 'string' ? id.trim() : '';
  } catch {
    return '';
  }
}

// What the core sent, else what the credential server holds.
async function credentialOr(given, key) {
  if (given !== '') return given;
  try {
    return (await getSkillCredential(key, activeBusiness())).trim();
  } catch (err) {
    throw refusal(503, `Could not read ${key}: ${err.message}`);
  }
}

// The service's address, the key and (where the address asks for it) the
// region; while one is missing the refusal names it.
async function settingsFor(request) {
  const { engine } = request;
  const template = (process.env[engine.urlVar] || '').trim();
  if (template === '') throw refusal(503, notSetUp(engine.label));
  const key = await credentialOr(request.apiKey, engine.keyName);
  const needsRegion = engine.regionName && template.includes('{region}');
  const region = needsRegion ? await credentialOr(request.region, engine.regionName) : '';
  const missing = [...(key === '' ? [engine.keyName] : []), ...(needsRegion && region === '' ? [engine.regionName] : [])];
  if (missing.length > 0) throw refusal(503, missingCredentialText(engine.label, missing));
  if (needsRegion && !/^[A-Za-z0-9-]{1,64}$/.test(region)) {
    throw refusal(503, `${engine.regionName} is not a region name (letters, digits and -)`);
  }
  let base;
  try {
    base = serviceBase(engine.urlVar, engine.label, { [engine.urlVar]: template.split('{region}').join(region) });
  } catch (err) {
    throw refusal(503, err.message);
  }
  return { base, key, region };
}

function xmlText(s) {
  return s.replace(/[<>&'"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);
}

function serviceRequest(request, { base, key }) {
  if (request.engine === ENGINES.elevenlabs) {
    return {
      url: `${base}/v1/text-to-speech/${encodeURIComponent(request.voice)}`,
      headers: { 'xi-api-key': key, 'content-type': 'application/json', accept: 'audio/mpeg' },
      body: JSON.stringify({ text: request.text }),
    };
  }
  // The voice's own locale ("en-GB-RyanNeural"), for the document's language.
  const m = /^([a-z]{2,3}-[A-Za-z]{2,4})-/.exec(request.voice);
  const lang = m ? m[1] : 'en-US';
  return {
    url: `${base}/cognitiveservices/v1`,
    headers: {
      'ocp-apim-subscription-key': key,
      'content-type': 'application/ssml+xml',
      'x-microsoft-outputformat': AZURE_FORMAT,
      'user-agent': 'quorvel',
    },
    body: `<speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="${xmlText(lang)}"><voice name="${xmlText(request.voice)}">${xmlText(request.text)}</voice></speak>`,
  };
}

// A service's text for a sentence, with the key cut out should it be echoed.
function refusalMessage(text, key) {
  let message = text;
  try {
    const body = JSON.parse(text);
    const found = body && typeof body === 'object' && (body.detail?.message || body.detail || body.error?.message || body.error || body.message);
    if (typeof found === 'string') message = found;
  } catch {
    // not JSON: the text as it is
  }
  return clip(key ? message.split(key).join('[key]') : message) || 'no message';
}

async function readAudio(res, label) {
  const chunks = [];
  let size = 0;
  if (res.body) {
    for await (const chunk of res.body) {
      size += chunk.length;
      if (size > MAX_AUDIO) throw refusal(502, `${label} answered more than 32 MiB of audio`);
      chunks.push(chunk);
    }
  }
  return Buffer.concat(chunks);
}

async function synthesize(request) {
  const settings = await settingsFor(request);
  const { label } = request.engine;
  const call = serviceRequest(request, settings);
  const limit = timeoutMs();
  let res;
  let audio;
  try {
    res = await fetch(call.url, { method: 'POST', headers: call.headers, body: call.body, redirect: 'manual', signal: AbortSignal.timeout(limit) });
    if (res.status < 200 || res.status > 299) {
      const why = res.status >= 300 && res.status < 400 ? 'a redirect, which is not followed' : refusalMessage(await res.text(), settings.key);
      throw refusal(502, `${label} refused the request: HTTP ${res.status}: ${why}`);
    }
    audio = await readAudio(res, label);
  } catch (err) {
    if (err.status) throw err;
    const why = err && (err.name === 'TimeoutError' || err.name === 'AbortError')
      ? `no answer within ${limit / 1000} seconds`
      : (err && err.cause && (err.cause.code || err.cause.message)) || (err && err.message) || String(err);
    throw refusal(502, `${label} could not be reached: ${why}`);
  }
  if (audio.length === 0) throw refusal(502, `${label} answered no audio`);
  return audio;
}

async function serveTtsPreview(req, res) {
  const request = readRequest(await readJsonObject(req));
  let audio;
  try {
    audio = await synthesize(request);
  } catch (err) {
    if (err.status) diag(`[bridge] tts-preview: ${err.message}`);
    throw err;
  }
  diag(`[bridge] tts-preview: ${request.engine.label} answered ${audio.length} bytes`);
  res.writeHead(200, { 'Content-Type': 'audio/mpeg', 'Content-Length': audio.length, 'Cache-Control': 'no-store' });
  res.end(audio);
}

module.exports = { serveTtsPreview };

'use strict';
// Stand-ins for the two premium speech services, on 127.0.0.1 only, one
// port for both.
//
//   node fake_speech_services.js [--eleven-key K] [--azure-key K] [--audio FILE]
//
// Prints the port as the first line of standard output.
//
//   POST /v1/text-to-speech/VOICE              needs xi-api-key K and a JSON {text}
//   POST [/PREFIX]/cognitiveservices/v1        needs Ocp-Apim-Subscription-Key K,
//                                              X-Microsoft-OutputFormat and SSML
//   GET  /admin/requests   every request so far: [{method, path, headers, body}]
// Both answer the bytes of FILE (else a few made-up bytes) as audio/mpeg; the
// voice "silent" answers no bytes. A wrong key answers 401 with the given key
// echoed in the message, as some services do.
const fs = require('node:fs');
const http = require('node:http');

const opts = { elevenKey: 'el-key', azureKey: 'az-key', audio: null };
for (let i = 2; i < process.argv.length; i += 1) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--eleven-key') opts.elevenKey = next();
  else if (a === '--azure-key') opts.azureKey = next();
  else if (a === '--audio') opts.audio = next();
  else {
    process.stderr.write(`fake_speech_services: unknown argument ${a}\n`);
    process.exit(2);
  }
}

const requests = [];

function audioFor(engine) {
  return opts.audio ? fs.readFileSync(opts.audio) : Buffer.from(`ID3 fake ${engine} audio \u0000\u00ff`, 'latin1');
}

function json(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
}

function audio(res, bytes) {
  res.writeHead(200, { 'content-type': 'audio/mpeg', 'content-length': bytes.length });
  res.end(bytes);
}

function eleven(req, res, voice, body) {
  const given = req.headers['xi-api-key'] || '';
  if (given !== opts.elevenKey) {
    return json(res, 401, { detail: { status: 'invalid_api_key', message: `Invalid API key: ${given}` } });
  }
  let text;
  try {
    ({ text } = JSON.parse(body));
  } catch {
    return json(res, 400, { detail: { message: 'body is not JSON' } });
  }
  if (typeof text !== 'string' || text === '') return json(res, 400, { detail: { message: 'text is required' } });
  return audio(res, voice === 'silent' ? Buffer.alloc(0) : audioFor('elevenlabs'));
}

function azure(req, res, body) {
  const given = req.headers['ocp-apim-subscription-key'] || '';
  if (given !== opts.azureKey) {
    res.writeHead(401, { 'content-type': 'text/plain' });
    return res.end(`Access denied for key ${given}`);
  }
  if (!req.headers['x-microsoft-outputformat'] || !/^application\/ssml\+xml/.test(req.headers['content-type'] || '')) {
    res.writeHead(400);
    return res.end();
  }
  const voice = /<voice name="([^"]*)">/.exec(body);
  if (!voice || !body.startsWith('<speak')) {
    res.writeHead(400);
    return res.end();
  }
  return audio(res, voice[1] === 'silent' ? Buffer.alloc(0) : audioFor('azure'));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = req.url;
    if (req.method === 'GET' && path === '/admin/requests') return json(res, 200, requests);
    requests.push({ method: req.method, path, headers: req.headers, body });
    const el = /^\/v1\/text-to-speech\/([^/?]+)$/.exec(path);
    if (req.method === 'POST' && el) return eleven(req, res, decodeURIComponent(el[1]), body);
    if (req.method === 'POST' && /^(\/[^/?]+)*\/cognitiveservices\/v1$/.test(path)) return azure(req, res, body);
    return json(res, 404, { error: 'not found' });
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));

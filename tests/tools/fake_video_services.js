'use strict';
// Stand-ins for the video avatar service (HeyGen), Runway and the X API v2,
// on 127.0.0.1 only, one port for all three.
//
//   node fake_video_services.js [--heygen-key K] [--runway-key K] [--x-token T]
//
// Prints the port as the first line of standard output.
//
//   GET /v2/avatars, /v2/voices, /v2/user/remaining_quota   need X-Api-Key K
//   GET /v1/organization                                    needs Bearer K and X-Runway-Version
//   GET /2/users/by/username/NAME?user.fields=public_metrics  needs Bearer T;
//        followers: the digits at the end of NAME (e.g. shop_1234), else 42;
//        NAME "missing" gives the API's not-found error, "hang" no answer
//   GET /admin/requests   every request so far: [{method, path, headers}]
// A wrong key answers 401 with the service's own error shape.
const http = require('node:http');

const opts = { heygenKey: 'hg-key', runwayKey: 'rw-key', xToken: 'x-token' };
for (let i = 2; i < process.argv.length; i += 1) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--heygen-key') opts.heygenKey = next();
  else if (a === '--runway-key') opts.runwayKey = next();
  else if (a === '--x-token') opts.xToken = next();
  else {
    process.stderr.write(`fake_video_services: unknown argument ${a}\n`);
    process.exit(2);
  }
}

const requests = [];

const AVATARS = [
  { avatar_id: 'av_anna', avatar_name: 'Anna', gender: 'female', preview_image_url: 'https://img.example/anna.png' },
  { avatar_id: 'av_ben', avatar_name: 'Ben', gender: 'male', preview_image_url: 'https://img.example/ben.png' },
];
const VOICES = [
  { voice_id: 'vo_warm', name: 'Warm', language: 'English', gender: 'female' },
  { voice_id: 'vo_deep', name: 'Deep', language: 'English', gender: 'male' },
];

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function heygen(req, res, path) {
  if (req.headers['x-api-key'] !== opts.heygenKey) return send(res, 401, { error: { code: 401, message: 'Unauthorized' } });
  if (path === '/v2/avatars') return send(res, 200, { error: null, data: { avatars: AVATARS, talking_photos: [] } });
  if (path === '/v2/voices') return send(res, 200, { error: null, data: { voices: VOICES } });
  return send(res, 200, { error: null, data: { remaining_quota: 3600 } });
}

function runway(req, res) {
  if (req.headers.authorization !== `Bearer ${opts.runwayKey}`) return send(res, 401, { error: 'Invalid API key' });
  if (!req.headers['x-runway-version']) return send(res, 400, { error: 'Missing X-Runway-Version header' });
  return send(res, 200, { creditBalance: 500, tier: { maxMonthlyCreditSpend: 10000 } });
}

function xUser(req, res, name) {
  if (req.headers.authorization !== `Bearer ${opts.xToken}`) {
    return send(res, 401, { title: 'Unauthorized', type: 'about:blank', status: 401, detail: 'Unauthorized' });
  }
  if (name === 'hang') return undefined;
  if (name === 'missing') {
    return send(res, 200, { errors: [{ detail: `Could not find user with username: [${name}].`, title: 'Not Found Error' }] });
  }
  const m = /(\d+)$/.exec(name);
  const followers = m ? Number(m[1]) : 42;
  return send(res, 200, {
    data: { id: '2244994945', name, username: name, public_metrics: { followers_count: followers, following_count: 3, tweet_count: 10, listed_count: 0 } },
  });
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  if (path === '/admin/requests') return send(res, 200, requests);
  requests.push({ method: req.method, path: path + url.search, headers: req.headers });
  if (req.method === 'GET' && ['/v2/avatars', '/v2/voices', '/v2/user/remaining_quota'].includes(path)) return heygen(req, res, path);
  if (req.method === 'GET' && path === '/v1/organization') return runway(req, res);
  const x = /^\/2\/users\/by\/username\/([^/]+)$/.exec(path);
  if (req.method === 'GET' && x) return xUser(req, res, decodeURIComponent(x[1]));
  return send(res, 404, { error: `No route ${req.method} ${path}` });
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));

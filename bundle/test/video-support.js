'use strict';
// The fake video services (HeyGen, Runway, the X API) and a fake of the
// core's credential server, for the video and goal tests.
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const json = JSON.stringify;
const FAKE = path.join(__dirname, '..', '..', 'tests', 'tools', 'fake_video_services.js');

async function startServices(t) {
  const child = spawn(process.execPath, [FAKE], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGTERM'));
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`fake services exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return { base, requests: async () => (await fetch(`${base}/admin/requests`)).json() };
}

// The core's credential server: `values` by "businessId/key".
async function startCredentials(t, values) {
  const server = http.createServer((req, res) => {
    const q = new URL(req.url, 'http://x').searchParams;
    const ok = req.headers['x-dravik-credential-token'] === 'tok';
    res.setHeader('content-type', 'application/json');
    res.statusCode = ok ? 200 : 403;
    res.end(json(ok ? { value: values[`${q.get('businessId')}/${q.get('key')}`] || '' } : { error: 'bad token' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { QV_CREDENTIAL_IPC_PORT: String(server.address().port), QV_CREDENTIAL_IPC_TOKEN: 'tok' };
}

module.exports = { startServices, startCredentials };

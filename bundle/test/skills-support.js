'use strict';
// Skills on disk, the fake model server and a stand-in credential server,
// for the skill, retrieval and memory-health tests.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');

const FAKE_OLLAMA = path.join(__dirname, '..', '..', 'tests', 'tools', 'fake_ollama_server.js');

function writeSkill(root, name, text, extra = {}) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'SKILL.md'), text);
  for (const [file, content] of Object.entries(extra)) fs.writeFileSync(path.join(dir, file), content);
  return dir;
}

function userSkills(box) {
  return path.join(box.home, '.dravik', 'skills');
}

async function startModelServer(env = {}) {
  const child = spawn(process.execPath, [FAKE_OLLAMA], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once('line', (l) => resolve(Number(l)));
    child.once('exit', (code) => reject(new Error(`fake model server exited with ${code}`)));
  });
  return { port, stop: () => child.kill('SIGTERM') };
}

// Answers GET /skill-cred as the core's credential server does.
async function startCredentialServer(values, token = 'test-token') {
  const asked = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.headers['x-dravik-credential-token'] !== token || url.pathname !== '/skill-cred') {
      res.writeHead(403, { 'content-type': 'application/json' });
      return res.end('{"error":"forbidden"}');
    }
    const key = url.searchParams.get('key');
    asked.push(key);
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ value: values[key] || '' }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    env: { QV_CREDENTIAL_IPC_PORT: String(server.address().port), QV_CREDENTIAL_IPC_TOKEN: token },
    asked,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A port on which nothing listens.
async function deadPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

module.exports = { writeSkill, userSkills, startModelServer, startCredentialServer, deadPort };

'use strict';
// A bridge server of the real bundle as a child, on a free loopback port,
// and plain requests to it.
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');
const { INDEX } = require('./helpers');

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// {status, headers, body (bytes), text}; the Host header only as given.
function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, setHost: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: bytes, text: bytes.toString('utf8') });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// `stdin`: 'ignore' (the null device) or 'pipe', as the core starts it.
// The port is free when picked, but another test running beside this one may
// take it before the bridge listens: then a fresh one is picked.
async function startBridge(box, adminToken, extraEnv = {}, options = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startBridgeOn(await freePort(), box, adminToken, extraEnv, options);
    } catch (err) {
      if (attempt === 3 || !/EADDRINUSE/.test(err.message)) throw err;
    }
  }
}

async function startBridgeOn(port, box, adminToken, extraEnv, { stdin = 'ignore' }) {
  const child = spawn(process.execPath, [INDEX, 'bridge-server', String(port)], {
    env: { ...box.env, ...extraEnv, QV_BRIDGE_ADMIN_TOKEN: adminToken },
    stdio: [stdin, 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  await new Promise((resolve, reject) => {
    const check = setInterval(() => {
      if (stderr.includes('listening')) {
        clearInterval(check);
        resolve();
      }
    }, 20);
    child.on('exit', (code) => {
      clearInterval(check);
      reject(new Error(`bridge exited ${code}: ${stderr}`));
    });
  });
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    port,
    pid: child.pid,
    host: `127.0.0.1:${port}`,
    stderr: () => stderr,
    exited,
    // Closes our end of its piped input, as the core's death would.
    closeInput() {
      child.stdin.end();
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

module.exports = { freePort, request, startBridge };

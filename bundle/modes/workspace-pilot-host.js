'use strict';
// The local Team host of one business: index.js workspace-pilot-host FOLDER.
//
// Reads one startup request line on stdin, opens (or makes) the workspace kept
// in FOLDER, listens on 127.0.0.1, writes host.json and prints one ready line
// on stdout, {"endpoint": ..., "workspaceId": ...}, and nothing after it.
// Diagnostics go to stderr (the program appends them to host.log) and never
// hold a token. The host does not watch the program that started it: it keeps
// serving after that program ends, until it is stopped.
const fs = require('node:fs');
const path = require('node:path');
const { writeLine } = require('../lib/stdio');
const { writePrivateFile } = require('../lib/private-file');
const { openWorkspace, FolderBusyError, isSafeIdentifier, isToken } = require('../lib/team-host/workspace');
const { createHostApi } = require('../lib/team-host/api');

const HOST = '127.0.0.1';
const IDENTITY_FILE = 'host.json';
const MAX_REQUEST_LINE = 64 * 1024;

function log(line) {
  process.stderr.write(`[team-host] ${new Date().toISOString()} ${line}\n`);
}

class StartupError extends Error {}

function readRequestLine(input) {
  return new Promise((resolve, reject) => {
    let text = '';
    const finish = (fn) => {
      input.removeAllListeners('data');
      input.removeAllListeners('end');
      input.destroy();
      fn();
    };
    input.setEncoding('utf8');
    input.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) finish(() => resolve(text.slice(0, end)));
      else if (text.length > MAX_REQUEST_LINE) finish(() => reject(new StartupError('Startup request is too long')));
    });
    input.on('end', () => finish(() => resolve(text)));
    input.on('error', (err) => finish(() => reject(new StartupError(`Cannot read the startup request: ${err.message}`))));
  });
}

// The request as the program sends it; the reason for the first member that
// is missing or malformed, never the member's value.
function parseStartupRequest(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    throw new StartupError('Startup request is not JSON');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw new StartupError('Startup request must be a JSON object');
  }
  const checks = [
    ['businessId', isSafeIdentifier],
    ['businessName', (v) => typeof v === 'string'],
    ['controlToken', isToken],
    ['deviceId', isSafeIdentifier],
    ['deviceName', (v) => v === null || v === undefined || typeof v === 'string'],
    ['sessionToken', isToken],
    ['userId', isSafeIdentifier],
  ];
  for (const [key, valid] of checks) {
    if (!valid(value[key])) throw new StartupError(`Startup request has no valid ${key}`);
  }
  if (value.controlToken === value.sessionToken) {
    throw new StartupError('Startup request uses one token as both control and session token');
  }
  return {
    businessId: value.businessId,
    businessName: value.businessName,
    controlToken: value.controlToken,
    deviceId: value.deviceId,
    deviceName: value.deviceName ?? null,
    sessionToken: value.sessionToken,
    userId: value.userId,
  };
}

function earlierPort(folder) {
  try {
    const port = JSON.parse(fs.readFileSync(path.join(folder, IDENTITY_FILE), 'utf8')).port;
    return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : 0;
  } catch {
    return 0;
  }
}

function listenOn(server, port) {
  return new Promise((resolve, reject) => {
    const failed = (err) => reject(err);
    server.once('error', failed);
    server.listen(port, HOST, () => {
      server.off('error', failed);
      resolve(server.address().port);
    });
  });
}

// The earlier port when it is free, so saved connections keep working; any
// free port otherwise.
async function listen(server, preferred) {
  if (preferred) {
    try {
      return await listenOn(server, preferred);
    } catch (err) {
      if (err.code !== 'EADDRINUSE' && err.code !== 'EACCES') throw err;
      log(`port ${preferred} is taken; choosing another`);
    }
  }
  return listenOn(server, 0);
}

// Starts serving FOLDER; answers {server, workspace, port, workspaceId, close}.
async function startHost(folder, request, { now = Date.now } = {}) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const workspace = openWorkspace(folder, { now });
  try {
    const info = workspace.adopt(request);
    const server = createHostApi(workspace, { log });
    const port = await listen(server, earlierPort(folder));
    writePrivateFile(
      path.join(folder, IDENTITY_FILE),
      JSON.stringify(
        {
          businessId: info.business_id,
          ownerUserId: info.owner_user_id,
          port,
          workspaceId: info.workspace_id,
          deviceId: info.operator_device_id,
        },
        null,
        2,
      ),
    );
    return {
      server,
      workspace,
      port,
      workspaceId: info.workspace_id,
      endpoint: `http://${HOST}:${port}`,
      close() {
        server.close();
        server.closeAllConnections();
        workspace.close();
      },
    };
  } catch (err) {
    workspace.close();
    throw err;
  }
}

async function main(args) {
  // host.log may go away under us; losing a log line must not stop the host.
  process.stderr.on('error', () => {});
  // The workspace file and its journal hold the people, devices and tasks.
  process.umask(0o077);
  const folder = args[0];
  if (typeof folder !== 'string' || folder === '') {
    log('workspace-pilot-host needs the host folder as its argument');
    process.exitCode = 1;
    return;
  }
  let host;
  try {
    const request = parseStartupRequest(await readRequestLine(process.stdin));
    host = await startHost(path.resolve(folder), request);
  } catch (err) {
    const known = err instanceof StartupError || err instanceof FolderBusyError;
    log(known ? err.message : `cannot start: ${err.message}`);
    process.exit(1);
  }
  log(`serving workspace ${host.workspaceId} on ${HOST}:${host.port} (pid ${process.pid})`);
  writeLine(JSON.stringify({ endpoint: host.endpoint, workspaceId: host.workspaceId }));
  const stop = (signal) => {
    log(`stopping on ${signal}`);
    host.close();
    process.exit(0);
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGHUP', () => {});
}

module.exports = { main, startHost, parseStartupRequest };

'use strict';
// The backend's data folder, ~/.dravik. The home is HOME, as node:os reads
// it; node:os itself is loaded only without one, as loading it costs a
// streamed message's fresh runtime before its request.
const path = require('node:path');

function dataDir(env = process.env) {
  const home = process.platform !== 'win32' && env.HOME !== undefined ? env.HOME : require('node:os').homedir();
  return path.join(home, '.dravik');
}

module.exports = { dataDir };

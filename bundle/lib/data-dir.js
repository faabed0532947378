'use strict';
// The data folder: .dravik in the user's home. The home is HOME where
// node:os would read it too; node:os itself is loaded only without one, as
// loading it costs a streamed message's fresh runtime before its request.
const path = require('node:path');

function homeDir() {
  return process.platform !== 'win32' && process.env.HOME !== undefined ? process.env.HOME : require('node:os').homedir();
}

function dataDir() {
  return path.join(homeDir(), '.dravik');
}

module.exports = { dataDir };

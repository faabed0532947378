'use strict';
// Bridge operations run once by the core: the state of the running bridge and
// a fresh companion token.
const { register } = require('../lib/registry');
const state = require('../lib/bridge-state');

// No live bridge gives no data, so the core reports its own view of the port.
register('bridge-status', () => {
  const current = state.readState();
  if (!current || !state.alive(current.pid)) return null;
  return {
    running: true,
    port: current.port,
    connectedClients: Number.isInteger(current.connectedClients) ? current.connectedClients : 0,
  };
});

register('bridge-regenerate-token', () => ({ token: state.regenerateCompanionToken() }));

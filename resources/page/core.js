// The page's link to the core: window.__QV__, which the shell defines before
// any page script runs. Opened in a plain browser the page still renders and
// every call rejects with a clear sentence.
const bridge = window.__QV__;

export const connected = Boolean(bridge && bridge.ipc);

export function invoke(name, args = {}) {
  if (!bridge) return Promise.reject('The core is not reachable from this page');
  return bridge.invoke(name, args);
}

// listen('*', cb) receives every event; cb gets {event, payload}.
export function listen(event, callback) {
  if (!bridge) return () => {};
  return bridge.listen(event, callback);
}

// The text of a rejection: usually a sentence, sometimes another JSON value.
export function errorText(error) {
  return typeof error === 'string' ? error : JSON.stringify(error);
}

export function isNotFound(error, name) {
  return error === `Command ${name} not found`;
}

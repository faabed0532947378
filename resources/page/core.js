// The page's link to the core: window.__QV__, which the shell defines before
// any page script runs. Opened in a plain browser the page still renders and
// every call rejects with a clear sentence.
import { callNotices } from './notices.js';

const bridge = window.__QV__;
const notices = callNotices();

export const connected = Boolean(bridge && bridge.ipc);

export const invoke = notices.watched((name, args) => {
  if (!bridge) return Promise.reject('The core is not reachable from this page');
  return bridge.invoke(name, args);
});

// after(names, cb): cb({ name, args, value }) once any part of the page has
// called one of `names` successfully.
export const { after } = notices;

// listen('*', cb) receives every event; cb gets {event, payload}.
export function listen(event, callback) {
  if (!bridge) return () => {};
  return bridge.listen(event, callback);
}

// The sentences of rejections live apart, so tests can use them without
// this module's link to the core.
export { memoryCode, errorText } from './error-text.js';

export function isNotFound(error, name) {
  return error === `Command ${name} not found`;
}

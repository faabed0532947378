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

// A memory-engine failure reads "[memory:AREA:CODE] Sentence."; the page
// reads the area and code out of it and shows the sentence.
const MEMORY_PREFIX = /^\[memory:[a-z]+:[a-z0-9_]+\] /;

export function memoryCode(text) {
  const m = /^\[memory:([a-z]+):([a-z0-9_]+)\] /.exec(typeof text === 'string' ? text : '');
  return m ? { area: m[1], code: m[2] } : null;
}

// The sentence of a rejection: the core's text as it is, a thrown Error (or
// DOMException) by its message, never its fields as JSON.
export function errorText(error) {
  if (typeof error === 'string') return error.replace(MEMORY_PREFIX, '');
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message.trim() !== '') {
    return error.message;
  }
  if (error instanceof Error) return String(error.name || 'Error');
  if (error === undefined || error === null) return 'The step failed without saying why.';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export function isNotFound(error, name) {
  return error === `Command ${name} not found`;
}

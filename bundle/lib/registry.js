'use strict';
// The one table of operations. Each module under ops/ registers its own
// operations when it is loaded.

// A Map, not a plain object, so names such as "constructor" or "__proto__"
// never find something we did not register.
const operations = new Map();

function register(name, handler) {
  if (typeof name !== 'string' || !/^[a-z0-9]+(-[a-z0-9]+)*$/.test(name)) {
    throw new Error(`Operation names are kebab case: ${name}`);
  }
  if (typeof handler !== 'function') throw new Error(`Operation ${name} has no handler`);
  if (operations.has(name)) throw new Error(`Operation ${name} is registered twice`);
  operations.set(name, handler);
}

function lookup(name) {
  return operations.get(name);
}

function names() {
  return [...operations.keys()].sort();
}

module.exports = { register, lookup, names };

'use strict';
// The environment a streamed message's run is handed on standard input. The
// core starts the runtime first and reads the run's secrets from the system's
// credential store while it starts, which on a desktop takes a few
// milliseconds per entry. With QV_STDIN_ENV=1 standard input begins with
//   <10 decimal digits: the length N>\n<N bytes: JSON {"set": {NAME: value}, "unset": [NAME]}>
// and only those bytes are read: the input lines after them (interrupts) stay
// for whoever reads standard input next.
//
// A spare runtime (index.js one-shot) is started ahead of its operation and
// learns it the same way: its header also holds "args", the operation's name
// and arguments.
const fs = require('node:fs');

const FLAG = 'QV_STDIN_ENV';
const LENGTH_DIGITS = 10;
// Far above what a run's variables come to; a longer header is refused.
const MAX_BYTES = 16 * 1024 * 1024;

function pause() {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
}

// Exactly `n` bytes of the descriptor, waiting for them.
function readExactly(fd, n) {
  // Filled whole before it is read.
  const buf = Buffer.allocUnsafe(n);
  let got = 0;
  while (got < n) {
    let k;
    try {
      k = fs.readSync(fd, buf, got, n - got, null);
    } catch (err) {
      if (err.code === 'EAGAIN') {
        pause();
        continue;
      }
      if (err.code === 'EOF') k = 0;
      else throw err;
    }
    if (k === 0) {
      const ended = new Error('its input ended early');
      ended.nothing = got === 0;
      throw ended;
    }
    got += k;
  }
  return buf;
}

// The {set, unset} the header holds, checked.
function readHeader(fd) {
  let head;
  try {
    head = readExactly(fd, LENGTH_DIGITS + 1).toString('latin1');
  } catch (err) {
    // Closed before a byte came: a spare the core let go unused.
    err.unused = err.nothing === true;
    throw err;
  }
  if (!/^[0-9]{10}\n$/.test(head)) throw new Error('the header is not a length');
  const length = Number(head.slice(0, LENGTH_DIGITS));
  if (length > MAX_BYTES) throw new Error('the header is too long');
  const body = readExactly(fd, length).toString('utf8');
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    throw new Error('the header is not JSON');
  }
  const set = value && value.set;
  const unset = value && value.unset;
  if (!set || typeof set !== 'object' || Array.isArray(set) || !Array.isArray(unset)) {
    throw new Error('the header is not {set, unset}');
  }
  for (const [name, v] of Object.entries(set)) {
    if (typeof v !== 'string') throw new Error(`the value of ${name} is not text`);
  }
  if (!unset.every((name) => typeof name === 'string')) throw new Error('a name to unset is not text');
  const args = value.args;
  if (args !== undefined && !(Array.isArray(args) && args.every((a) => typeof a === 'string'))) {
    throw new Error('the arguments are not a list of texts');
  }
  return { set, unset, args };
}

// Applies the handed environment to process.env when the core says there is
// one; a run whose header cannot be read fails with a sentence.
function takeHandedEnvironment(fd = 0, env = process.env) {
  if (env[FLAG] !== '1') return false;
  delete env[FLAG];
  applyHeader(readHandedHeader(fd), env);
  return true;
}

function readHandedHeader(fd) {
  try {
    return readHeader(fd);
  } catch (err) {
    const failure = new Error(`The run did not get its environment from the core: ${err.message}`);
    failure.unused = err.unused === true;
    throw failure;
  }
}

function applyHeader(header, env) {
  for (const [name, value] of Object.entries(header.set)) env[name] = value;
  for (const name of header.unset) delete env[name];
}

// A spare runtime's operation: waits for the header, applies its environment
// and returns the operation's name and arguments. Its error has `unused` set
// when the input closed before anything came.
function takeHandedRun(fd = 0, env = process.env) {
  delete env[FLAG];
  const header = readHandedHeader(fd);
  if (!header.args) throw new Error('The run did not get its operation from the core');
  applyHeader(header, env);
  return header.args;
}

module.exports = { takeHandedEnvironment, takeHandedRun };

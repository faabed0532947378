'use strict';
// Long arguments reach us as "@qvmsg:" + the path of a file the core wrote to
// its private staging folder. We read such a file only from that folder, so a
// reference can never make us read some other file of the user's. The core
// deletes the file after the call; we leave it alone.
const fs = require('node:fs');
const path = require('node:path');
// Needed only without XDG_RUNTIME_DIR; loading it costs a streamed message's request.
const os = () => require('node:os');
const { OperationError } = require('./envelope');

const REFERENCE_PREFIX = '@qvmsg:';

function currentUser() {
  return typeof process.getuid === 'function' ? String(process.getuid()) : os().userInfo().username;
}

// Must match where the core stages files.
function stagingDir(env = process.env) {
  if (env.XDG_RUNTIME_DIR) return path.join(env.XDG_RUNTIME_DIR, 'quorvel', 'staging');
  return path.join(os().tmpdir(), `quorvel-${currentUser()}`, 'staging');
}

function isReference(arg) {
  return typeof arg === 'string' && arg.startsWith(REFERENCE_PREFIX);
}

// The staging folder itself must be ours and closed to others, or what sits in
// it says nothing about who put it there.
function trustedRoot(dir) {
  let st;
  try {
    st = fs.lstatSync(dir);
  } catch {
    throw new OperationError(`The staging folder does not exist: ${dir}`);
  }
  const ownedByUs = typeof process.getuid !== 'function' || st.uid === process.getuid();
  if (!st.isDirectory() || !ownedByUs || (st.mode & 0o022) !== 0) {
    throw new OperationError(`The staging folder is not private to this user: ${dir}`);
  }
  return fs.realpathSync(dir);
}

function isInside(root, candidate) {
  const rel = path.relative(root, candidate);
  return rel !== '' && rel !== '..' && !rel.startsWith(`..${path.sep}`) && !path.isAbsolute(rel);
}

function readReference(arg, env = process.env) {
  const target = arg.slice(REFERENCE_PREFIX.length);
  const root = trustedRoot(stagingDir(env));
  let real;
  try {
    real = fs.realpathSync(target);
  } catch {
    throw new OperationError(`Message file not found: ${target}`);
  }
  if (!isInside(root, real)) {
    throw new OperationError(`Refused a message file outside the staging folder: ${target}`);
  }
  let fd;
  try {
    // No link may be swapped in between the check above and the read.
    fd = fs.openSync(real, fs.constants.O_RDONLY | (fs.constants.O_NOFOLLOW || 0));
    if (!fs.fstatSync(fd).isFile()) {
      throw new OperationError(`Message reference is not a file: ${target}`);
    }
    return fs.readFileSync(fd, 'utf8');
  } catch (err) {
    if (err instanceof OperationError) throw err;
    throw new OperationError(`Could not read message file ${target}: ${err.message}`);
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Replaces every reference among an operation's arguments by the file's text.
function resolveArguments(args, env = process.env) {
  return args.map((arg) => (isReference(arg) ? readReference(arg, env) : arg));
}

module.exports = { REFERENCE_PREFIX, stagingDir, isReference, readReference, resolveArguments };

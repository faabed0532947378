'use strict';
// The agents' shared folder of reference files, ~/.dravik/reference-files.
// A name from the page names one file directly inside the folder: names with
// a separator, "..", NUL or an absolute path are refused, and the resolved
// path must still lie inside the folder, so no link leads a read elsewhere.
const fs = require('node:fs');
const path = require('node:path');
const { OperationError } = require('../lib/envelope');
const { requireText } = require('../lib/args');
const { register } = require('../lib/registry');
const store = require('../lib/store');

// Contents travel whole in one reply.
const MAX_FILE_BYTES = 16 * 1024 * 1024;

function folder() {
  const dir = path.join(store.dataDir(), 'reference-files');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dir;
}

function checkName(name) {
  const bad =
    name === '' ||
    name === '.' ||
    name.includes('..') ||
    name.includes('/') ||
    name.includes('\\') ||
    name.includes('\0') ||
    path.isAbsolute(name);
  if (bad) throw new OperationError(`Invalid reference file name: ${JSON.stringify(name)}`);
  return name;
}

function isInside(root, candidate) {
  const rel = path.relative(root, candidate);
  return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel) && !rel.includes(path.sep);
}

// The file's path, checked to lie directly inside the real folder.
function resolve(name) {
  const root = fs.realpathSync(folder());
  const target = path.join(root, checkName(name));
  if (!isInside(root, target)) throw new OperationError(`Invalid reference file name: ${JSON.stringify(name)}`);
  return target;
}

function info(name, st) {
  return { filename: name, size: st.size, modified: st.mtime.toISOString() };
}

function notFound(name) {
  return new OperationError(`Reference file not found: ${name}`);
}

function list() {
  const dir = folder();
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (!entry.isFile() || entry.name.startsWith('.qv-')) continue;
    try {
      out.push(info(entry.name, fs.lstatSync(path.join(dir, entry.name))));
    } catch {
      // Gone since the listing.
    }
  }
  return out.sort((a, b) => (a.filename < b.filename ? -1 : a.filename > b.filename ? 1 : 0));
}

function read(name) {
  const file = resolve(name);
  let fd;
  try {
    // No link is followed, so the file read is the one checked above.
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK);
  } catch (err) {
    if (err.code === 'ENOENT') throw notFound(name);
    if (err.code === 'ELOOP') throw new OperationError(`Reference file is a link: ${name}`);
    throw new OperationError(`Could not read reference file ${name}: ${err.message}`);
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) throw new OperationError(`Reference file is not a file: ${name}`);
    if (st.size > MAX_FILE_BYTES) throw new OperationError(`Reference file is too large to read (16 MB max): ${name}`);
    return fs.readFileSync(fd, 'utf8');
  } finally {
    fs.closeSync(fd);
  }
}

function remove(name) {
  const file = resolve(name);
  let st;
  try {
    st = fs.lstatSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return false;
    throw err;
  }
  if (st.isDirectory()) throw new OperationError(`Reference file is not a file: ${name}`);
  fs.unlinkSync(file);
  return true;
}

// The temporary name stays short whatever the final name's length, so a
// name near the file-system limit can still be written.
let tmpCounter = 0;
function tmpName(dir) {
  tmpCounter += 1;
  return path.join(dir, `.qv-${process.pid}-${Date.now()}-${tmpCounter}.tmp`);
}

// Written beside its final name and renamed over it, so a reader never sees half a file.
function write(name, content) {
  const file = resolve(name);
  if (Buffer.byteLength(content, 'utf8') > MAX_FILE_BYTES) {
    throw new OperationError(`Reference file is too large (16 MB max): ${name}`);
  }
  const tmp = tmpName(path.dirname(file));
  try {
    fs.writeFileSync(tmp, content, { flag: 'wx', mode: 0o600 });
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw new OperationError(`Could not write reference file ${name}: ${err.message}`);
  }
  return info(name, fs.lstatSync(file));
}

register('reference-files-folder', () => folder());
register('reference-files-list', () => list());
register('reference-files-read', (args) => read(requireText(args, 0, 'filename')));
register('reference-files-delete', (args) => remove(requireText(args, 0, 'filename')));
register('reference-files-write', (args) => write(requireText(args, 0, 'filename'), requireText(args, 1, 'content')));

module.exports = { folder, list, read, remove, write, checkName };

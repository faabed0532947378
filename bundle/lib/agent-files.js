'use strict';
// File tools of an agent run, confined to the message's working folder.
// Every path is resolved with its links before use, so neither ".." nor a
// link inside the folder reaches a file outside it; a name that does not
// exist yet is checked through the nearest folder above it that does.
const fs = require('node:fs');
const path = require('node:path');
const { OperationError } = require('./envelope');

const MAX_READ_BYTES = 256 * 1024;
const MAX_LISTED = 500;
const MAX_FOUND = 100;
const MAX_SEARCHED_FILES = 5000;
const MAX_SEARCHED_BYTES = 1024 * 1024;

function inside(root, p) {
  return p === root || p.startsWith(root.endsWith(path.sep) ? root : root + path.sep);
}

function rootOf(workingDirectory) {
  if (typeof workingDirectory !== 'string' || workingDirectory.trim() === '') {
    throw new OperationError('File tools need the working folder of the message, and none was given');
  }
  try {
    return fs.realpathSync(workingDirectory);
  } catch (err) {
    throw new OperationError(`The working folder ${workingDirectory} cannot be opened: ${err.code || err.message}`);
  }
}

// The real path of `relative` under the root; refuses one that leads out.
function resolveInside(workingDirectory, relative, { mustExist = true } = {}) {
  const root = rootOf(workingDirectory);
  if (typeof relative !== 'string') throw new OperationError('The tool needs the text parameter "path"');
  const wanted = path.resolve(root, relative === '' ? '.' : relative);
  const refuse = () => new OperationError(`The path ${relative} is outside the working folder`);
  if (!inside(root, wanted)) throw refuse();
  let existing = wanted;
  const rest = [];
  for (;;) {
    try {
      const real = fs.realpathSync(existing);
      if (!inside(root, real)) throw refuse();
      const full = path.join(real, ...rest);
      if (!inside(root, full)) throw refuse();
      if (mustExist && rest.length) throw new OperationError(`No such file or folder in the working folder: ${relative}`);
      return { root, full, exists: rest.length === 0 };
    } catch (err) {
      if (err instanceof OperationError) throw err;
      if (err.code !== 'ENOENT' || existing === root) throw new OperationError(`Cannot open ${relative}: ${err.code || err.message}`);
      rest.unshift(path.basename(existing));
      existing = path.dirname(existing);
    }
  }
}

function entryOf(root, full, stat) {
  return {
    name: path.basename(full),
    path: path.relative(root, full) || '.',
    isDir: stat ? stat.isDirectory() : false,
    size: stat && stat.isFile() ? stat.size : null,
    modified: stat ? stat.mtime.toISOString() : null,
  };
}

function listFiles(wd, p) {
  const { root, full } = resolveInside(wd, p.path || '');
  const names = fs.readdirSync(full).sort();
  const entries = names.slice(0, MAX_LISTED).map((name) => {
    const at = path.join(full, name);
    let stat = null;
    try {
      stat = fs.lstatSync(at);
    } catch {
      // Listed without details.
    }
    return entryOf(root, at, stat);
  });
  return { entries, truncated: names.length > MAX_LISTED };
}

function readFile(wd, p) {
  const { full } = resolveInside(wd, p.path);
  const stat = fs.statSync(full);
  if (!stat.isFile()) throw new OperationError(`${p.path} is not a file`);
  const fd = fs.openSync(full, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  try {
    const buf = Buffer.alloc(Math.min(stat.size, MAX_READ_BYTES));
    const n = fs.readSync(fd, buf, 0, buf.length, 0);
    return { path: p.path, content: buf.subarray(0, n).toString('utf8'), size: stat.size, truncated: stat.size > n };
  } finally {
    fs.closeSync(fd);
  }
}

// Names and, for small files, contents holding the query; links are not followed.
function searchFiles(wd, p) {
  const { root, full } = resolveInside(wd, p.path || '');
  const query = String(p.query || '').toLowerCase();
  if (query === '') throw new OperationError('The tool needs the text parameter "query"');
  const found = [];
  let seen = 0;
  const walk = (dir) => {
    let names;
    try {
      names = fs.readdirSync(dir).sort();
    } catch {
      return;
    }
    for (const name of names) {
      if (found.length >= MAX_FOUND || seen >= MAX_SEARCHED_FILES) return;
      const at = path.join(dir, name);
      let stat;
      try {
        stat = fs.lstatSync(at);
      } catch {
        continue;
      }
      seen += 1;
      let hit = name.toLowerCase().includes(query);
      if (!hit && stat.isFile() && stat.size <= MAX_SEARCHED_BYTES) {
        try {
          hit = fs.readFileSync(at, 'utf8').toLowerCase().includes(query);
        } catch {
          hit = false;
        }
      }
      if (hit) found.push(entryOf(root, at, stat));
      if (stat.isDirectory()) walk(at);
    }
  };
  walk(full);
  return { matches: found, truncated: found.length >= MAX_FOUND || seen >= MAX_SEARCHED_FILES };
}

function writeFile(wd, p) {
  if (typeof p.content !== 'string') throw new OperationError('The tool needs the text parameter "content"');
  const target = resolveInside(wd, p.path, { mustExist: false });
  fs.mkdirSync(path.dirname(target.full), { recursive: true });
  // The folder made may not have been there when the path was checked.
  const again = resolveInside(wd, path.relative(target.root, path.dirname(target.full)) || '.');
  const full = path.join(again.full, path.basename(target.full));
  const fd = fs.openSync(full, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_TRUNC | fs.constants.O_NOFOLLOW, 0o644);
  try {
    fs.writeSync(fd, p.content);
  } finally {
    fs.closeSync(fd);
  }
  return { path: path.relative(target.root, full), bytes: Buffer.byteLength(p.content) };
}

function moveFile(wd, p) {
  const from = resolveInside(wd, p.from);
  const to = resolveInside(wd, p.to, { mustExist: false });
  if (from.full === from.root) throw new OperationError('The working folder itself cannot be moved');
  if (to.exists) throw new OperationError(`${p.to} already exists`);
  fs.renameSync(from.full, to.full);
  return { from: path.relative(from.root, from.full), to: path.relative(to.root, to.full) };
}

function deleteFile(wd, p) {
  const { root, full } = resolveInside(wd, p.path);
  if (full === root) throw new OperationError('The working folder itself cannot be deleted');
  fs.rmSync(full, { recursive: true });
  return { path: path.relative(root, full), deleted: true };
}

module.exports = { resolveInside, listFiles, readFile, searchFiles, writeFile, moveFile, deleteFile };

'use strict';
// File tools of an agent run, confined to the message's working folder.
// A path is walked one name at a time from a descriptor of the folder, and no
// link is followed on the way or at its end, so neither "..", a link, nor a
// folder swapped for a link while a tool runs reaches outside the folder. A
// link itself is listed, moved and deleted like any other entry.
//
// Node has no call that opens a name relative to a held folder; on Linux
// /proc/self/fd/<fd>/<name> is that call, the kernel looking <name> up in the
// folder <fd> holds, whatever has become of the folder's path meanwhile.
// Where that is not available the tools refuse rather than fall back to
// paths, which could be raced.
const fs = require('node:fs');
const path = require('node:path');
const { OperationError } = require('./envelope');

const MAX_READ_BYTES = 256 * 1024;
const MAX_LISTED = 500;
const MAX_FOUND = 100;
const MAX_SEARCHED_FILES = 5000;
const MAX_SEARCHED_BYTES = 1024 * 1024;
// Folders below the working folder that search and delete go down.
const MAX_DEPTH = 64;

const C = fs.constants;
const FOLDER = C.O_RDONLY | C.O_DIRECTORY | C.O_NOFOLLOW;
// Non-blocking, so a named pipe does not hold the tool up; it is refused as not a file.
const READ = C.O_RDONLY | C.O_NOFOLLOW | C.O_NONBLOCK;
const WRITE = C.O_WRONLY | C.O_CREAT | C.O_TRUNC | C.O_NOFOLLOW | C.O_NONBLOCK;

// The entry `name` of the folder held by `fd` (the folder itself without a name).
const at = (fd, name) => (name === undefined ? `/proc/self/fd/${fd}` : `/proc/self/fd/${fd}/${name}`);

function close(fd) {
  try {
    fs.closeSync(fd);
  } catch {
    // Already closed.
  }
}

function inside(root, p) {
  return p === root || p.startsWith(root.endsWith(path.sep) ? root : root + path.sep);
}

// Whether /proc/self/fd/<fd> is the very folder `fd` holds.
function heldByProc(fd) {
  if (process.platform !== 'linux') return false;
  try {
    const held = fs.fstatSync(fd);
    const seen = fs.statSync(at(fd));
    return held.dev === seen.dev && held.ino === seen.ino;
  } catch {
    return false;
  }
}

// The working folder, opened: {fd, real, given}; close with close(root.fd).
function openRoot(workingDirectory) {
  if (typeof workingDirectory !== 'string' || workingDirectory.trim() === '') {
    throw new OperationError('File tools need the working folder of the message, and none was given');
  }
  let real;
  let fd;
  try {
    real = fs.realpathSync(workingDirectory);
    fd = fs.openSync(real, FOLDER);
  } catch (err) {
    const why = err.code === 'ENOTDIR' ? 'it is not a folder' : err.code || err.message;
    throw new OperationError(`The working folder ${workingDirectory} cannot be opened: ${why}`);
  }
  if (!heldByProc(fd)) {
    close(fd);
    throw new OperationError('File tools are not available on this system: it cannot open a file inside the working folder without following links');
  }
  return { fd, real, given: path.resolve(workingDirectory) };
}

function withRoot(workingDirectory, run) {
  const root = openRoot(workingDirectory);
  try {
    return run(root);
  } finally {
    close(root.fd);
  }
}

function outside(shown) {
  return new OperationError(`The path ${shown} is outside the working folder`);
}

// The names of `relative` below the working folder, ".." taken by its text.
// A full path is taken when it lies inside the folder.
function namesOf(root, relative, key = 'path') {
  if (typeof relative !== 'string') throw new OperationError(`The tool needs the text parameter "${key}"`);
  if (relative.includes('\0')) throw new OperationError(`The parameter "${key}" holds a NUL character`);
  let rel = relative;
  if (path.isAbsolute(rel)) {
    const full = path.resolve(rel);
    const base = [root.real, root.given].find((b) => inside(b, full));
    if (!base) throw outside(relative);
    rel = path.relative(base, full);
  }
  const names = [];
  for (const part of rel.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (!names.length) throw outside(relative);
      names.pop();
    } else {
      names.push(part);
    }
  }
  return names;
}

// The sentence for a failure on the way to (or at) names[0..upto) of `shown`.
function refusal(err, shown, names, upto) {
  if (err instanceof OperationError) return err;
  const reached = names.slice(0, upto).join('/') || '.';
  switch (err.code) {
    case 'ELOOP':
      return new OperationError(
        upto === names.length
          ? `${shown} is a link, which may lead outside the working folder; file tools do not follow links`
          : `The path ${shown} goes through the link ${reached}, which may lead outside the working folder; file tools do not follow links`,
      );
    case 'ENOENT':
      return new OperationError(`No such file or folder in the working folder: ${shown}`);
    case 'ENOTDIR':
      return new OperationError(`Cannot open ${shown}: ${reached} is not a folder`);
    default:
      return new OperationError(`Cannot open ${shown}: ${err.code || err.message}`);
  }
}

// A new descriptor of the folder `names` below the root, each name opened in
// the folder before it without following links; with `create` missing
// folders are made on the way.
function openFolder(root, names, shown, { create = false } = {}) {
  let fd;
  try {
    fd = fs.openSync(at(root.fd, '.'), FOLDER);
  } catch (err) {
    throw refusal(err, shown, names, 0);
  }
  for (let i = 0; i < names.length; i += 1) {
    let next;
    try {
      if (create) {
        try {
          fs.mkdirSync(at(fd, names[i]), 0o755);
        } catch (err) {
          if (err.code !== 'EEXIST') throw err;
        }
      }
      next = fs.openSync(at(fd, names[i]), FOLDER);
    } catch (err) {
      // A link opened as a folder without following reads as "not a folder".
      const link = err.code === 'ENOTDIR' && (lstatIn(fd, names[i]) || { isSymbolicLink: () => false }).isSymbolicLink();
      throw refusal(link ? Object.assign(err, { code: 'ELOOP' }) : err, shown, names, i + 1);
    } finally {
      close(fd);
    }
    fd = next;
  }
  return fd;
}

// Runs `use(fd, last)` with the folder holding the last name of `names`.
function inParent(root, names, shown, use, options) {
  const dir = openFolder(root, names.slice(0, -1), shown, options);
  try {
    return use(dir, names[names.length - 1]);
  } catch (err) {
    throw refusal(err, shown, names, names.length);
  } finally {
    close(dir);
  }
}

function lstatIn(dir, name) {
  try {
    return fs.lstatSync(at(dir, name));
  } catch {
    return null;
  }
}

function entryOf(names, name, stat) {
  return {
    name,
    path: [...names, name].join('/'),
    isDir: stat ? stat.isDirectory() : false,
    size: stat && stat.isFile() ? stat.size : null,
    modified: stat ? stat.mtime.toISOString() : null,
  };
}

// The first `limit` bytes of the regular file `name` in `dir`: {text, size, read}, or null when it is none.
function readSome(dir, name, limit) {
  const fd = fs.openSync(at(dir, name), READ);
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) return null;
    const buf = Buffer.alloc(Math.min(stat.size, limit));
    let n = 0;
    while (n < buf.length) {
      const got = fs.readSync(fd, buf, n, buf.length - n, n);
      if (got === 0) break;
      n += got;
    }
    return { text: buf.subarray(0, n).toString('utf8'), size: stat.size, read: n };
  } finally {
    close(fd);
  }
}

function optionalPath(p) {
  return p.path === undefined || p.path === null ? '' : p.path;
}

function listFiles(wd, p) {
  return withRoot(wd, (root) => {
    const shown = optionalPath(p);
    const names = namesOf(root, shown);
    const dir = openFolder(root, names, shown || '.');
    try {
      const all = fs.readdirSync(at(dir)).sort();
      const entries = all.slice(0, MAX_LISTED).map((name) => entryOf(names, name, lstatIn(dir, name)));
      return { entries, truncated: all.length > MAX_LISTED };
    } finally {
      close(dir);
    }
  });
}

function readFile(wd, p) {
  return withRoot(wd, (root) => {
    const names = namesOf(root, p.path);
    if (!names.length) throw new OperationError(`${p.path} is not a file`);
    return inParent(root, names, p.path, (dir, name) => {
      const got = readSome(dir, name, MAX_READ_BYTES);
      if (!got) throw new OperationError(`${p.path} is not a file`);
      return { path: p.path, content: got.text, size: got.size, truncated: got.size > got.read };
    });
  });
}

// Names and, for small files, contents holding the query; links are not followed.
function searchFiles(wd, p) {
  const query = String(p.query || '').toLowerCase();
  if (query === '') throw new OperationError('The tool needs the text parameter "query"');
  return withRoot(wd, (root) => {
    const shown = optionalPath(p);
    const start = namesOf(root, shown);
    const found = [];
    let seen = 0;
    const full = () => found.length >= MAX_FOUND || seen >= MAX_SEARCHED_FILES;
    const walk = (dir, names) => {
      let listed;
      try {
        listed = fs.readdirSync(at(dir)).sort();
      } catch {
        return;
      }
      for (const name of listed) {
        if (full()) return;
        const stat = lstatIn(dir, name);
        if (!stat) continue;
        seen += 1;
        let hit = name.toLowerCase().includes(query);
        if (!hit && stat.isFile() && stat.size <= MAX_SEARCHED_BYTES) {
          try {
            const got = readSome(dir, name, MAX_SEARCHED_BYTES);
            hit = Boolean(got) && got.text.toLowerCase().includes(query);
          } catch {
            hit = false;
          }
        }
        if (hit) found.push(entryOf(names, name, stat));
        if (!stat.isDirectory() || names.length - start.length >= MAX_DEPTH) continue;
        let sub;
        try {
          sub = fs.openSync(at(dir, name), FOLDER);
        } catch {
          continue;
        }
        try {
          walk(sub, [...names, name]);
        } finally {
          close(sub);
        }
      }
    };
    const dir = openFolder(root, start, shown || '.');
    try {
      walk(dir, start);
    } finally {
      close(dir);
    }
    return { matches: found, truncated: full() };
  });
}

function writeFile(wd, p) {
  if (typeof p.content !== 'string') throw new OperationError('The tool needs the text parameter "content"');
  return withRoot(wd, (root) => {
    const names = namesOf(root, p.path);
    if (!names.length) throw new OperationError('The tool needs the path of a file in the working folder');
    return inParent(
      root,
      names,
      p.path,
      (dir, name) => {
        const fd = fs.openSync(at(dir, name), WRITE, 0o644);
        try {
          if (!fs.fstatSync(fd).isFile()) throw new OperationError(`${p.path} is not a file`);
          const data = Buffer.from(p.content, 'utf8');
          for (let n = 0; n < data.length; ) n += fs.writeSync(fd, data, n, data.length - n);
          return { path: names.join('/'), bytes: data.length };
        } finally {
          close(fd);
        }
      },
      { create: true },
    );
  });
}

// Rename never follows the last name of either side: a link is moved as itself.
function moveFile(wd, p) {
  return withRoot(wd, (root) => {
    const from = namesOf(root, p.from, 'from');
    const to = namesOf(root, p.to, 'to');
    if (!from.length) throw new OperationError('The working folder itself cannot be moved');
    if (!to.length) throw new OperationError(`${p.to} already exists`);
    return inParent(root, from, p.from, (fromDir, fromName) => {
      if (!lstatIn(fromDir, fromName)) throw new OperationError(`No such file or folder in the working folder: ${p.from}`);
      return inParent(root, to, p.to, (toDir, toName) => {
        if (lstatIn(toDir, toName)) throw new OperationError(`${p.to} already exists`);
        try {
          fs.renameSync(at(fromDir, fromName), at(toDir, toName));
        } catch (err) {
          if (err.code === 'EINVAL') throw new OperationError(`${p.from} cannot be moved into itself`);
          throw new OperationError(`Cannot move ${p.from} to ${p.to}: ${err.code || err.message}`);
        }
        return { from: from.join('/'), to: to.join('/') };
      });
    });
  });
}

// Removes the entry `name` of `dir`: a folder with all it holds, anything
// else (a link included) by unlinking the entry itself.
function removeEntry(dir, name, depth) {
  const stat = fs.lstatSync(at(dir, name));
  if (stat.isDirectory()) {
    let sub = null;
    try {
      sub = fs.openSync(at(dir, name), FOLDER);
    } catch (err) {
      // Swapped for something else meanwhile: that entry is what goes.
      if (err.code !== 'ELOOP' && err.code !== 'ENOTDIR') throw err;
    }
    if (sub !== null) {
      try {
        if (depth >= MAX_DEPTH) throw new OperationError(`The folder is nested more than ${MAX_DEPTH} levels deep; delete its inner folders first`);
        for (const child of fs.readdirSync(at(sub))) removeEntry(sub, child, depth + 1);
      } finally {
        close(sub);
      }
      fs.rmdirSync(at(dir, name));
      return;
    }
  }
  fs.unlinkSync(at(dir, name));
}

function deleteFile(wd, p) {
  return withRoot(wd, (root) => {
    const names = namesOf(root, p.path);
    if (!names.length) throw new OperationError('The working folder itself cannot be deleted');
    return inParent(root, names, p.path, (dir, name) => {
      removeEntry(dir, name, 0);
      return { path: names.join('/'), deleted: true };
    });
  });
}

// What a path names, for the words of a confirmation: {path, exists, kind,
// size, entries}; null when it cannot be looked at. Nothing is followed or
// changed, and a missing folder on the way reads as "does not exist".
function describeEntry(wd, p) {
  try {
    return withRoot(wd, (root) => {
      const names = namesOf(root, p);
      const shown = names.join('/') || '.';
      if (!names.length) return { path: shown, exists: true, kind: 'folder', entries: fs.readdirSync(at(root.fd)).length };
      let stat;
      let entries = 0;
      try {
        stat = inParent(root, names, p, (dir, name) => {
          const s = fs.lstatSync(at(dir, name));
          if (s.isDirectory()) {
            const sub = fs.openSync(at(dir, name), FOLDER);
            try {
              entries = fs.readdirSync(at(sub)).length;
            } finally {
              close(sub);
            }
          }
          return s;
        });
      } catch (err) {
        if (/^No such file/.test(err.message)) return { path: shown, exists: false };
        throw err;
      }
      const kind = stat.isSymbolicLink() ? 'link' : stat.isDirectory() ? 'folder' : stat.isFile() ? 'file' : 'other';
      return { path: shown, exists: true, kind, size: stat.size, entries };
    });
  } catch {
    return null;
  }
}

module.exports = { listFiles, readFile, searchFiles, writeFile, moveFile, deleteFile, describeEntry };

'use strict';
// A V8 code cache of the modules a run loads. A streamed message starts a
// fresh runtime and would compile every module of its path again; with this
// cache it takes their compiled code from one file in the data folder.
//
// The file keeps, for each module, its source text and its compiled code. A
// module runs from the cache only when its source is the very same text, and
// only with code this runtime accepts (V8 refuses code of another version or
// other flags). A module that changed, is new or was refused compiles as
// usual; the file is then written anew when the process exits, with the code
// compiled by this run (its functions compiled so far included).
//
// The file also remembers where relative requires led (./x to /dir/x.js),
// for files found directly in a folder. Such an answer holds while that
// folder is the same one with the same entries: its inode and modification
// time, which any file added, removed or renamed in it changes. A folder that
// changed forgets its answers and they are looked up again.
//
//   install({ file })  caches the modules compiled from now on; `file`
//                      defaults to code-cache/agent-stream.bin in the data folder.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
// The loader's own class; node:module would bring the ES module loader along.
const Module = module.constructor;

const MAGIC = 'qv-code-cache 1\n';

function defaultFile() {
  return path.join(os.homedir(), '.dravik', 'code-cache', 'agent-stream.bin');
}

// Which runtime made the code: V8 refuses another's anyway, this saves asking it.
function runtimeKey() {
  return `${process.version} ${process.arch} ${process.versions.v8}`;
}

// A folder as the remembered requires saw it.
function folderMark(dir) {
  try {
    const st = fs.statSync(dir);
    return `${st.ino}:${st.mtimeMs}`;
  } catch {
    return '';
  }
}

function emptyCache() {
  return { entries: new Map(), resolved: new Map(), folders: new Map(), buf: null };
}

// The cached {source, data} of a module (both parts of the file's buffer).
function entryOf(cache, name) {
  const at = cache.entries.get(name);
  return at === undefined ? undefined : { source: cache.buf.subarray(at[0], at[1]), data: cache.buf.subarray(at[1], at[2]) };
}

// {entries: Map(file -> offsets), resolved: Map(parent\0request -> file),
// folders: Map(folder -> mark), buf} from the file; an empty cache when it is
// missing, torn or of another runtime. Answers of folders that changed since
// are left out.
function readCache(file) {
  let buf;
  try {
    buf = fs.readFileSync(file);
  } catch {
    return emptyCache();
  }
  try {
    if (buf.toString('latin1', 0, MAGIC.length) !== MAGIC) return emptyCache();
    const end = buf.indexOf(10, MAGIC.length);
    if (end < 0) return emptyCache();
    const head = JSON.parse(buf.toString('utf8', MAGIC.length, end));
    if (!head || head.runtime !== runtimeKey() || !Array.isArray(head.entries) || !Array.isArray(head.folders)) return emptyCache();
    const cache = emptyCache();
    cache.buf = buf;
    let at = end + 1;
    for (const [name, sourceLength, dataLength] of head.entries) {
      if (typeof name !== 'string' || !Number.isInteger(sourceLength) || !Number.isInteger(dataLength)) return emptyCache();
      if (sourceLength < 0 || dataLength < 0 || at + sourceLength + dataLength > buf.length) return emptyCache();
      cache.entries.set(name, [at, at + sourceLength, at + sourceLength + dataLength]);
      at += sourceLength + dataLength;
    }
    for (const [dir, mark, answers] of head.folders) {
      if (typeof dir !== 'string' || typeof mark !== 'string' || !Array.isArray(answers)) return emptyCache();
      if (mark === '' || folderMark(dir) !== mark) continue;
      cache.folders.set(dir, mark);
      for (const [key, name] of answers) if (typeof key === 'string' && typeof name === 'string') cache.resolved.set(key, name);
    }
    return cache;
  } catch {
    return emptyCache();
  }
}

function writeCache(file, entries, resolved, marks) {
  const head = [];
  const parts = [];
  for (const [name, { source, data }] of entries) {
    head.push([name, source.length, data.length]);
    parts.push(source, data);
  }
  const folders = new Map();
  for (const [key, name] of resolved) {
    const dir = path.dirname(name);
    if (!folders.has(dir)) folders.set(dir, [dir, marks.get(dir), []]);
    folders.get(dir)[2].push([key, name]);
  }
  const text = Buffer.concat([
    Buffer.from(`${MAGIC}${JSON.stringify({ runtime: runtimeKey(), entries: head, folders: [...folders.values()] })}\n`),
    ...parts,
  ]);
  require('./private-file').writePrivateFile(file, text);
}

function isRelative(request) {
  return request.startsWith('./') || request.startsWith('../');
}

// Whether the runtime found `file` directly where the request points (the
// request itself or with an extension, no symbolic link on the way), so the
// entries of that folder alone decide the answer.
function foundDirectly(base, file) {
  return file === base || (file.startsWith(base) && ['.js', '.json', '.node'].includes(file.slice(base.length)));
}

// The require function a module gets, as the runtime's own loader makes it.
function makeRequire(mod) {
  const require = (id) => mod.require(id);
  const resolve = (request, options) => Module._resolveFilename(request, mod, false, options);
  resolve.paths = (request) => Module._resolveLookupPaths(request, mod);
  require.resolve = resolve;
  require.main = process.mainModule;
  require.extensions = Module._extensions;
  require.cache = Module._cache;
  return require;
}

function sameSource(cached, content) {
  return cached.length === Buffer.byteLength(content) && cached.toString('utf8') === content;
}

let installed = false;

function install({ file = defaultFile() } = {}) {
  if (installed) return;
  installed = true;
  const cache = readCache(file);
  // Modules compiled by this run: file -> {script, source}.
  const compiled = new Map();
  let stale = false;
  const ownResolve = Module._resolveFilename;
  Module._resolveFilename = function resolveFilename(request, parent, isMain, options) {
    if (options !== undefined || !parent || typeof parent.filename !== 'string' || !isRelative(request)) {
      return ownResolve.call(this, request, parent, isMain, options);
    }
    const key = `${parent.filename}\0${request}`;
    const known = cache.resolved.get(key);
    if (known !== undefined) return known;
    // The folder as it was before the lookup: a change after it shows as a
    // different folder next time, never as a wrong answer.
    const base = path.resolve(path.dirname(parent.filename), request);
    const dir = path.dirname(base);
    const mark = cache.folders.get(dir) ?? folderMark(dir);
    const found = ownResolve.call(this, request, parent, isMain, options);
    if (mark !== '' && foundDirectly(base, found)) {
      cache.folders.set(dir, mark);
      cache.resolved.set(key, found);
      stale = true;
    }
    return found;
  };
  const ownCompile = Module.prototype._compile;
  Module.prototype._compile = function compile(content, filename, format) {
    // ES modules, and a hashbang (not valid inside the wrapper), compile as usual.
    if ((format !== undefined && format !== 'commonjs') || content.startsWith('#!') || compiled.has(filename)) {
      return ownCompile.call(this, content, filename, format);
    }
    const cached = entryOf(cache, filename);
    const hit = cached !== undefined && sameSource(cached.source, content);
    const script = new vm.Script(Module.wrap(content), {
      filename,
      cachedData: hit ? cached.data : undefined,
      importModuleDynamically: vm.constants.USE_MAIN_CONTEXT_DEFAULT_LOADER,
    });
    if (!hit || script.cachedDataRejected) stale = true;
    compiled.set(filename, { script, source: hit ? cached.source : Buffer.from(content) });
    const wrapper = script.runInThisContext({ displayErrors: true });
    return wrapper.call(this.exports, this.exports, makeRequire(this), this, filename, path.dirname(filename));
  };
  process.once('exit', () => {
    if (!stale) return;
    // What this run compiled, and the older entries of modules it did not load.
    const next = new Map();
    for (const [name, { script, source }] of compiled) next.set(name, { source, data: script.createCachedData() });
    for (const name of cache.entries.keys()) if (!next.has(name) && fs.existsSync(name)) next.set(name, entryOf(cache, name));
    try {
      writeCache(file, next, cache.resolved, cache.folders);
    } catch {
      // Without the file the next run compiles as before.
    }
  });
}

module.exports = { install, defaultFile };

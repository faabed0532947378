'use strict';
// The pack of the modules a streamed run loads: the modules one run loaded
// as one script, with their compiled code and the answer each of their
// requires had. Its modules load straight from that script, past the
// runtime's module lookup: a streamed message starts a fresh runtime for the
// same few dozen modules every time, and the lookup, one script per module
// and the code cache's own checks cost it more than the modules' own code.
// A module of the pack is a module as any other (it has its place in
// require.cache); its stack frames name its own file and line. A require the
// pack does not know is answered by the runtime, and when that loads a file
// the pack is dropped at exit: the next run loads through the code cache
// (lib/code-cache.js), which makes the pack anew.
//
//   loadPack(file)  the pack kept in `file` ({load(filename, parent)}), or
//                   null when it is missing, torn, of another runtime or
//                   rests on a file or folder that changed since.
//   writePack(file, {names, requires, sources, marks})
//                   keeps the modules `names` with their `sources`, the
//                   answers of their requires (request -> index in names,
//                   -1 for the runtime's) and the marks they rest on.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
// The loader's own class; node:module would bring the ES module loader along.
const Module = module.constructor;

// Which runtime made the code: V8 refuses another's anyway, this saves asking it.
function runtimeKey() {
  return `${process.version} ${process.arch} ${process.versions.v8}`;
}

// A folder or file as an answer saw it; '' when it is missing. The change
// time moves with any write, even one that puts the modification time back.
function markOf(name) {
  const st = fs.statSync(name, { throwIfNoEntry: false });
  return st ? `${st.ino}:${st.mtimeMs}:${st.ctimeMs}:${st.size}` : '';
}

// The require function of module `mod` as the runtime's own loader makes
// it, around the calls `require(id)` and `resolve(request, options)`.
function moduleRequire(mod, require, resolve = (request, options) => Module._resolveFilename(request, mod, false, options)) {
  resolve.paths = (request) => Module._resolveLookupPaths(request, mod);
  require.resolve = resolve;
  require.main = process.mainModule;
  require.extensions = Module._extensions;
  require.cache = Module._cache;
  return require;
}

const PACK_MAGIC = 'qv-module-pack 1\n';

// The pack's script: one function per module, defined in order, each
// module's text starting on a line of its own, so its lines and columns are
// its file's shifted by a whole number of lines.
function packText(sources) {
  const parts = ['(function (define) {\n'];
  const starts = [];
  let line = 2;
  sources.forEach((source, i) => {
    parts.push(`define(${i}, function (exports, require, module, __filename, __dirname) {\n`, source, '\n});\n');
    starts.push(line + 1);
    let breaks = 0;
    for (let at = source.indexOf('\n'); at !== -1; at = source.indexOf('\n', at + 1)) breaks += 1;
    line += breaks + 3;
  });
  parts.push('})');
  return { text: parts.join(''), starts };
}

// The file: the magic line, the head as JSON on one line, the script's text
// and the compiled code (none until a run from the pack has compiled it).
function keepPack(file, head, body, data) {
  const text = JSON.stringify({ ...head, textBytes: body.length, dataBytes: data.length });
  require('./private-file').writePrivateFile(file, Buffer.concat([Buffer.from(`${PACK_MAGIC}${text}\n`), body, data]));
}

function writePack(file, { names, requires, sources, marks }) {
  const { text, starts } = packText(sources);
  keepPack(file, { runtime: runtimeKey(), modules: names, requires, starts, marks, warm: false }, Buffer.from(text), Buffer.alloc(0));
}

// The pack's head and where its text starts, checked; null unless it is
// whole and of this runtime.
function packHead(buf) {
  if (buf.toString('latin1', 0, PACK_MAGIC.length) !== PACK_MAGIC) return null;
  const end = buf.indexOf(10, PACK_MAGIC.length);
  if (end < 0) return null;
  const head = JSON.parse(buf.toString('utf8', PACK_MAGIC.length, end));
  if (!head || head.runtime !== runtimeKey()) return null;
  const { modules, requires, starts, marks, textBytes, dataBytes } = head;
  if (!Array.isArray(modules) || !modules.every((name) => typeof name === 'string' && path.isAbsolute(name))) return null;
  const n = modules.length;
  if (!Array.isArray(requires) || requires.length !== n || !Array.isArray(starts) || starts.length !== n) return null;
  for (const table of requires) {
    if (!table || typeof table !== 'object') return null;
    if (!Object.values(table).every((i) => Number.isInteger(i) && i >= -1 && i < n)) return null;
  }
  if (!starts.every(Number.isInteger) || !Array.isArray(marks)) return null;
  if (!marks.every((m) => Array.isArray(m) && typeof m[0] === 'string' && typeof m[1] === 'string' && m[1] !== '')) return null;
  if (!Number.isInteger(textBytes) || !Number.isInteger(dataBytes) || textBytes < 0 || dataBytes < 0) return null;
  if (end + 1 + textBytes + dataBytes !== buf.length) return null;
  return { head, textStart: end + 1 };
}

// Stack frames in the pack's script named by their module's file and line.
function traceThroughPack(file, names, starts) {
  const moduleAt = (line) => {
    let lo = 0;
    let hi = starts.length - 1;
    if (hi < 0 || line < starts[0]) return -1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= line) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  };
  const frameText = (frame) => {
    const text = String(frame);
    if (frame.getFileName() !== file) return text;
    const line = frame.getLineNumber();
    const i = moduleAt(line);
    return i < 0 ? text : text.replace(`${file}:${line}:`, `${names[i]}:${line - starts[i] + 1}:`);
  };
  // The runtime's own form of a stack, frame by frame; its own errors show
  // their code.
  const ownError = (error) => {
    for (let p = error; p !== null && typeof p === 'object'; p = Object.getPrototypeOf(p)) {
      if (Object.getOwnPropertySymbols(p).some((s) => s.description === 'kIsNodeError')) return true;
    }
    return false;
  };
  Error.prepareStackTrace = (error, frames) => {
    const head = ownError(error) ? `${error.name} [${error.code}]: ${error.message}` : Error.prototype.toString.call(error);
    return frames.length ? `${head}\n    at ${frames.map(frameText).join('\n    at ')}` : head;
  };
}

function loadPack(file) {
  let buf;
  try {
    buf = fs.readFileSync(file);
  } catch {
    return null;
  }
  let head;
  let body;
  let script;
  const wrappers = [];
  try {
    const read = packHead(buf);
    if (!read || !read.head.marks.every(([name, mark]) => markOf(name) === mark)) return null;
    head = read.head;
    body = buf.subarray(read.textStart, read.textStart + head.textBytes);
    const data = head.dataBytes ? buf.subarray(read.textStart + head.textBytes) : undefined;
    script = new vm.Script(body.toString('utf8'), { filename: file, cachedData: data });
    script.runInThisContext({ displayErrors: true })((i, wrapper) => {
      wrappers[i] = wrapper;
    });
    if (wrappers.length !== head.modules.length || !wrappers.every((w) => typeof w === 'function')) return null;
  } catch {
    return null;
  }
  const { modules: names, requires } = head;
  const index = new Map(names.map((name, i) => [name, i]));
  let incomplete = false;

  // The module `i` of the pack for `parent`, loaded as the runtime loads one.
  const load = (i, parent) => {
    const filename = names[i];
    const known = Module._cache[filename];
    if (known !== undefined) {
      if (parent && !parent.children.includes(known)) parent.children.push(known);
      return known.exports;
    }
    const mod = new Module(filename, parent);
    mod.filename = filename;
    mod.paths = Module._nodeModulePaths(path.dirname(filename));
    Module._cache[filename] = mod;
    let threw = true;
    try {
      wrappers[i].call(mod.exports, mod.exports, requireOf(mod, i), mod, filename, path.dirname(filename));
      threw = false;
    } finally {
      if (threw) {
        delete Module._cache[filename];
        const at = parent ? parent.children.indexOf(mod) : -1;
        if (at !== -1) parent.children.splice(at, 1);
      }
    }
    mod.loaded = true;
    return mod.exports;
  };
  const requireOf = (mod, i) => {
    const table = requires[i];
    const known = (id) => (typeof id === 'string' && Object.hasOwn(table, id) ? table[id] : undefined);
    const require = (id) => {
      const at = known(id);
      if (at !== undefined && at >= 0) return load(at, mod);
      if (at === undefined && !Module.isBuiltin(id)) incomplete = true;
      return mod.require(id);
    };
    return moduleRequire(mod, require, (request, options) => {
      const at = options === undefined ? known(request) : undefined;
      return at !== undefined && at >= 0 ? names[at] : Module._resolveFilename(request, mod, false, options);
    });
  };

  traceThroughPack(file, names, head.starts);
  process.once('exit', () => {
    try {
      if (incomplete) {
        fs.rmSync(file, { force: true });
      } else if (!head.warm || script.cachedDataRejected) {
        // Now with the code of every function this run compiled.
        keepPack(file, { ...head, warm: true }, body, script.createCachedData());
      }
    } catch {
      // The next run takes the pack as it is, or learns it again.
    }
  });
  return {
    // The module `filename` for `parent`, from the pack when it holds it.
    load(filename, parent) {
      const i = index.get(filename);
      if (i !== undefined) return load(i, parent);
      incomplete = true;
      return parent.require(filename);
    },
  };
}

module.exports = { runtimeKey, markOf, moduleRequire, writePack, loadPack };

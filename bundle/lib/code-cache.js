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
// The file also keeps two answers of the runtime's module lookup that cost a
// fresh process more than the compiling: where a require led (a path to a
// file found directly in its folder or to a folder's index, a package's bare
// name to the file its package.json names by "main"), and that a folder's
// modules are CommonJS (the package.json that scopes it has no "type":
// "module"). Each answer names the folders and files it rests on, marked by
// inode, size and modification and change times: any entry added, removed or
// renamed in a folder changes its mark, and so does any write of the file
// itself. An answer whose marks changed is dropped and looked up again.
//
//   install({ file, pack })  caches the modules compiled from now on in
//                            `file`; with `pack`, also writes there at exit
//                            the pack of what this run loaded
//                            (lib/module-pack.js).
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
// The loader's own class; node:module would bring the ES module loader along.
const Module = module.constructor;
const { runtimeKey, markOf, moduleRequire, writePack } = require('./module-pack');

const MAGIC = 'qv-code-cache 3\n';
// Code taken from a cache loses the script's dynamic import() hook in this
// runtime, so a module that may call import() always compiles as usual.
const DYNAMIC_IMPORT = /\bimport\s*\(/;

// The cache as read: modules (file -> offsets of source and code in buf),
// answers (kind\0key -> {value, deps}) and the marks the answers rest on.
function emptyCache() {
  return { modules: new Map(), answers: new Map(), marks: new Map(), buf: null };
}

// The cached {source, data} of a module (both parts of the file's buffer).
function moduleOf(cache, name) {
  const at = cache.modules.get(name);
  return at === undefined ? undefined : { source: cache.buf.subarray(at[0], at[1]), data: cache.buf.subarray(at[1], at[2]) };
}

// The cache from the file; an empty one when it is missing, torn or of
// another runtime. Answers whose folders or files changed are left out.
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
    if (!head || head.runtime !== runtimeKey()) return emptyCache();
    const { modules, marks, answers } = head;
    if (!Array.isArray(modules) || !Array.isArray(marks) || !Array.isArray(answers)) return emptyCache();
    const cache = emptyCache();
    cache.buf = buf;
    let at = end + 1;
    for (const [name, sourceLength, dataLength] of modules) {
      if (typeof name !== 'string' || !Number.isInteger(sourceLength) || !Number.isInteger(dataLength)) return emptyCache();
      if (sourceLength < 0 || dataLength < 0 || at + sourceLength + dataLength > buf.length) return emptyCache();
      cache.modules.set(name, [at, at + sourceLength, at + sourceLength + dataLength]);
      at += sourceLength + dataLength;
    }
    const holds = marks.map(([name, mark]) => typeof name === 'string' && mark !== '' && markOf(name) === mark);
    for (const [key, value, deps] of answers) {
      if (typeof key !== 'string' || typeof value !== 'string' || !Array.isArray(deps)) continue;
      if (!deps.every((i) => holds[i] === true)) continue;
      const names = deps.map((i) => marks[i][0]);
      for (const i of deps) cache.marks.set(marks[i][0], marks[i][1]);
      cache.answers.set(key, { value, deps: names });
    }
    return cache;
  } catch {
    return emptyCache();
  }
}

function writeCache(file, modules, cache) {
  const listed = [];
  const parts = [];
  for (const [name, { source, data }] of modules) {
    listed.push([name, source.length, data.length]);
    parts.push(source, data);
  }
  const marks = [];
  const index = new Map();
  const answers = [];
  for (const [key, { value, deps }] of cache.answers) {
    const ids = deps.map((name) => {
      if (!index.has(name)) {
        index.set(name, marks.length);
        marks.push([name, cache.marks.get(name)]);
      }
      return index.get(name);
    });
    answers.push([key, value, ids]);
  }
  const head = JSON.stringify({ runtime: runtimeKey(), modules: listed, marks, answers });
  require('./private-file').writePrivateFile(file, Buffer.concat([Buffer.from(`${MAGIC}${head}\n`), ...parts]));
}

// A request naming a path, relative or absolute.
function isPath(request) {
  return request.startsWith('./') || request.startsWith('../') || path.isAbsolute(request);
}

// A package's bare name: no scope, no path within it, no builtin module.
const PACKAGE_NAME = /^[a-z0-9][a-z0-9._-]*$/i;
function isPackageName(request) {
  return PACKAGE_NAME.test(request) && !Module.isBuiltin(request);
}

const EXTENSIONS = ['.js', '.json', '.node'];

// Whether the runtime found `file` directly where the request points (the
// request itself or with an extension, no symbolic link on the way), so the
// entries of that folder alone decide the answer.
function foundDirectly(base, file) {
  return file === base || (file.startsWith(base) && EXTENSIONS.includes(file.slice(base.length)));
}

// Whether `file` is the index of the folder `base` (no symbolic link on the
// way): with no package.json in it, the entries of the folder and of its
// own folder decide the answer.
function foundIndex(base, file) {
  const index = path.join(base, 'index');
  return file.startsWith(index) && EXTENSIONS.includes(file.slice(index.length));
}

// Where the runtime's loader should find the package `name` from `parent`
// and what that answer rests on: each node_modules folder looked in before
// the package's (or the folder that would hold it), that folder, the
// package's folder, its package.json, the folder of the file it leads to and
// the parent's own package.json (whose exports could answer the name). Null
// unless the package's package.json names its file by "main" alone.
function packageLookup(name, parent) {
  const paths = parent.paths || [];
  const k = paths.findIndex((at) => fs.existsSync(path.join(at, name, 'package.json')));
  if (k < 0) return null;
  const dir = path.join(paths[k], name);
  let main;
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    if (pkg.exports !== undefined || typeof pkg.main !== 'string') return null;
    main = path.resolve(dir, pkg.main);
  } catch {
    return null;
  }
  const scope = commonJsScope(path.dirname(parent.filename));
  if (!scope) return null;
  const before = paths.slice(0, k).map((at) => (fs.existsSync(at) ? at : path.dirname(at)));
  const names = [...before, paths[k], dir, path.join(dir, 'package.json'), path.dirname(main), scope[scope.length - 1]];
  return { main, names };
}

// The folders a module's package scope is looked up in, nearest first, and
// the package.json that decides it, as the runtime's loader walks them: up to
// the first package.json, never past a node_modules folder. Null when
// another package.json than a CommonJS one decides, or none does.
function commonJsScope(dir) {
  const folders = [];
  for (let at = dir; ; at = path.dirname(at)) {
    if (at.endsWith(`${path.sep}node_modules`)) return null;
    folders.push(at);
    const file = path.join(at, 'package.json');
    if (fs.existsSync(file)) {
      let type;
      try {
        type = JSON.parse(fs.readFileSync(file, 'utf8')).type;
      } catch {
        return null;
      }
      return type === undefined || type === 'commonjs' ? [...folders, file] : null;
    }
    if (path.dirname(at) === at) return null;
  }
}

// While a pack is learnt: told of each require before the runtime answers
// it, since the runtime may answer from its own memory without asking.
let beforeRequire = null;

// The require function a module gets, as the runtime's own loader makes it.
function makeRequire(mod) {
  return moduleRequire(mod, (id) => {
    if (beforeRequire) beforeRequire(mod, id);
    return mod.require(id);
  });
}

// Whether buf[start, end) holds the very bytes of `content`. The text is
// encoded into one buffer used again for each module: a comparison of texts
// would copy every cached source into a string first.
let scratch = Buffer.alloc(0);
function sameSource(buf, start, end, content) {
  // A UTF-16 unit takes at most three bytes, so the whole text fits.
  if (scratch.length < content.length * 3) scratch = Buffer.allocUnsafeSlow(content.length * 3);
  const length = scratch.write(content);
  return length === end - start && buf.compare(scratch, 0, length, start, end) === 0;
}

let installed = false;

function install({ file, pack = null }) {
  if (installed) return;
  installed = true;
  const cache = readCache(file);
  // Modules compiled by this run: file -> {script, source}.
  const compiled = new Map();
  // For the pack: each module's mark, taken before its text was read, and
  // what each module's requires were answered.
  const ownMarks = new Map();
  const asked = new Map();
  let stale = false;
  // Marks are taken before the lookup they cover: a change after it shows as
  // a changed mark next time, never as a wrong answer.
  const marked = (names) => {
    const marks = names.map((name) => cache.marks.get(name) ?? markOf(name));
    return marks.includes('') ? null : marks;
  };
  const learn = (key, value, names, marks) => {
    names.forEach((name, i) => cache.marks.set(name, marks[i]));
    cache.answers.set(key, { value, deps: names });
    stale = true;
  };

  if (pack) {
    beforeRequire = (mod, id) => {
      if (typeof id !== 'string' || Module.isBuiltin(id) || asked.get(mod.filename)?.has(id)) return;
      try {
        Module._resolveFilename(id, mod, false);
      } catch {
        // The require itself says what is wrong.
      }
    };
  }
  const ownResolve = Module._resolveFilename;
  Module._resolveFilename = function resolveFilename(request, parent, isMain, options) {
    if (options !== undefined || !parent || typeof parent.filename !== 'string') {
      return ownResolve.call(this, request, parent, isMain, options);
    }
    const found = resolveAndLearn.call(this, request, parent, isMain);
    if (pack) {
      if (!asked.has(parent.filename)) asked.set(parent.filename, new Map());
      asked.get(parent.filename).set(request, found);
    }
    return found;
  };
  function resolveAndLearn(request, parent, isMain) {
    const byPath = isPath(request);
    if (!byPath && !isPackageName(request)) return ownResolve.call(this, request, parent, isMain);
    const key = `require\0${parent.filename}\0${request}`;
    const known = cache.answers.get(key);
    if (known !== undefined) return known.value;
    if (!byPath) {
      const lookup = packageLookup(request, parent);
      const marks = lookup && marked(lookup.names);
      const found = ownResolve.call(this, request, parent, isMain);
      if (marks && foundDirectly(lookup.main, found)) learn(key, found, lookup.names, marks);
      return found;
    }
    const base = path.resolve(path.dirname(parent.filename), request);
    const names = [path.dirname(base)];
    const marks = marked(names);
    // A folder's index also rests on the folder's own entries.
    const folder = [...names, base];
    const folderMarks = marks && !fs.existsSync(path.join(base, 'package.json')) && marked(folder);
    const found = ownResolve.call(this, request, parent, isMain);
    if (marks && foundDirectly(base, found)) learn(key, found, names, marks);
    else if (folderMarks && foundIndex(base, found)) learn(key, found, folder, folderMarks);
    return found;
  }

  const ownJs = Module._extensions['.js'];
  Module._extensions['.js'] = function loadJs(mod, filename) {
    if (!filename.endsWith('.js')) return ownJs.call(this, mod, filename);
    const key = `commonjs\0${path.dirname(filename)}`;
    if (pack) ownMarks.set(filename, markOf(filename));
    if (cache.answers.has(key)) return mod._compile(fs.readFileSync(filename, 'utf8'), filename, 'commonjs');
    const names = commonJsScope(path.dirname(filename));
    const marks = names && marked(names);
    const result = ownJs.call(this, mod, filename);
    if (marks) learn(key, '', names, marks);
    return result;
  };

  const ownCompile = Module.prototype._compile;
  Module.prototype._compile = function compile(content, filename, format) {
    if ((format !== undefined && format !== 'commonjs') || compiled.has(filename)) {
      return ownCompile.call(this, content, filename, format);
    }
    const at = cache.modules.get(filename);
    const hit = at !== undefined && sameSource(cache.buf, at[0], at[1], content);
    // A hashbang (not valid inside the wrapper) and import() compile as usual.
    // The cache holds no such source, so the very same text needs no look.
    if (!hit && (content.startsWith('#!') || DYNAMIC_IMPORT.test(content))) {
      return ownCompile.call(this, content, filename, format);
    }
    const script = new vm.Script(Module.wrap(content), { filename, cachedData: hit ? cache.buf.subarray(at[1], at[2]) : undefined });
    if (!hit || script.cachedDataRejected) stale = true;
    // The source's bytes are taken only when the file is written.
    compiled.set(filename, { script, at: hit ? at : null, content: hit ? null : content });
    const wrapper = script.runInThisContext({ displayErrors: true });
    return wrapper.call(this.exports, this.exports, makeRequire(this), this, filename, path.dirname(filename));
  };

  process.once('exit', () => {
    if (pack) {
      try {
        writePack(pack, packOf(compiled, cache, ownMarks, asked));
      } catch {
        // The next run learns it again.
      }
    }
    if (!stale) return;
    // What this run compiled, and the older entries of modules it did not load.
    const next = new Map();
    for (const [name, { script, at, content }] of compiled) {
      next.set(name, { source: at ? cache.buf.subarray(at[0], at[1]) : Buffer.from(content), data: script.createCachedData() });
    }
    for (const name of cache.modules.keys()) if (!next.has(name) && fs.existsSync(name)) next.set(name, moduleOf(cache, name));
    try {
      writeCache(file, next, cache);
    } catch {
      // Without the file the next run compiles as before.
    }
  });
}

// What this run's modules make of a pack: the modules compiled here that
// sit in a known CommonJS scope, each require a module made answered by the
// pack's index of the module it found (-1: left to the runtime), and the
// marks all of that rests on.
function packOf(compiled, cache, ownMarks, asked) {
  const names = [...compiled.keys()].filter((name) => ownMarks.get(name) && cache.answers.has(`commonjs\0${path.dirname(name)}`));
  const index = new Map(names.map((name, i) => [name, i]));
  const marks = new Map();
  const restOn = (deps) => deps.forEach((name) => marks.set(name, cache.marks.get(name)));
  const sources = [];
  const requires = names.map((name) => {
    marks.set(name, ownMarks.get(name));
    restOn(cache.answers.get(`commonjs\0${path.dirname(name)}`).deps);
    const { at, content } = compiled.get(name);
    sources.push(at ? cache.buf.toString('utf8', at[0], at[1]) : content);
    const table = {};
    for (const [request, found] of asked.get(name) || []) {
      const answer = cache.answers.get(`require\0${name}\0${request}`);
      if (answer && answer.value === found && index.has(found)) {
        table[request] = index.get(found);
        restOn(answer.deps);
      } else {
        table[request] = -1;
      }
    }
    return table;
  });
  return { names, requires, sources, marks: [...marks] };
}

module.exports = { install };

#!/usr/bin/env node
'use strict';
// Entry of the backend. The first argument is either a long-running mode or
// the name of one operation to run once:
//   index.js OPERATION ARG...              one envelope on stdout, exit 0
//   index.js one-shot                      the same, the operation, its
//                                          arguments and environment read
//                                          from stdin (a spare started ahead)
//   index.js rpc-server                    JSON lines on stdin/stdout
//   index.js bridge-server PORT            companion-app server
//   index.js send-agent-message-stream ... streamed agent run
//   index.js workspace-pilot-host FOLDER   local Team host of one business
const path = require('node:path');

// Before any module can make a TLS context.
require('./lib/extra-ca').takeDeferred();

// A streamed message starts a runtime of its own: its modules come from the
// pack of them in the data folder, or compiled from the code cache there
// while the run makes the pack anew; its secrets come from the core on
// standard input before any module that reads them is loaded.
let handedEnvFailure = null;
// A module of the bundle by its path below this folder.
let need = (name) => require(path.join(__dirname, name));
if (process.argv[2] === 'send-agent-message-stream') {
  const dir = path.join(require('./lib/data-dir').dataDir(), 'code-cache');
  const packFile = path.join(dir, 'agent-stream.pack');
  const pack = loadKept(dir, 'module-pack').loadPack(packFile);
  if (pack) need = (name) => pack.load(path.join(__dirname, name), module);
  else loadKept(dir, 'code-cache').install({ file: path.join(dir, 'agent-stream.bin'), pack: packFile });
  try {
    need('lib/handed-env.js').takeHandedEnvironment();
  } catch (err) {
    handedEnvFailure = err;
  }
}

// lib/NAME.js (the pack or the code cache), run from the code of it kept in
// `dir` when that was compiled from the very same source, else compiled here
// and kept at exit: loaded and compiled by the runtime, it would cost the run
// a good part of what the two save. The file is private like the cache itself.
function loadKept(dir, name) {
  const fs = require('node:fs');
  const vm = require('node:vm');
  const Module = module.constructor;
  const filename = path.join(__dirname, 'lib', `${name}.js`);
  const kept = path.join(dir, `${name}.bin`);
  const source = fs.readFileSync(filename);
  const head = `qv-code-cache-self 1 ${process.version} ${process.arch} ${process.versions.v8} ${source.length}\n`;
  let data;
  try {
    const buf = fs.readFileSync(kept);
    const end = head.length + source.length;
    if (buf.toString('latin1', 0, head.length) === head && buf.length > end && buf.compare(source, 0, source.length, head.length, end) === 0) {
      data = buf.subarray(end);
    }
  } catch {
    // Missing or unreadable: compiled as usual.
  }
  const script = new vm.Script(Module.wrap(source.toString('utf8')), { filename, cachedData: data });
  const mod = new Module(filename, module);
  mod.filename = filename;
  mod.paths = Module._nodeModulePaths(path.dirname(filename));
  Module._cache[filename] = mod;
  script.runInThisContext({ displayErrors: true }).call(mod.exports, mod.exports, (id) => mod.require(id), mod, filename, path.dirname(filename));
  mod.loaded = true;
  if (data === undefined || script.cachedDataRejected) {
    process.once('exit', () => {
      try {
        require('./lib/private-file').writePrivateFile(kept, Buffer.concat([Buffer.from(head), source, script.createCachedData()]));
      } catch {
        // The next run compiles it again.
      }
    });
  }
  return mod.exports;
}

const { keepStdoutForReplies, writeLine, diag } = need('lib/stdio.js');

keepStdoutForReplies();

const modes = new Map([
  ['rpc-server', () => require('./lib/rpc-server').serve()],
  ['bridge-server', (args) => require('./modes/bridge-server').main(args)],
  [
    'send-agent-message-stream',
    (args) => {
      if (handedEnvFailure) throw handedEnvFailure;
      return need('modes/agent-stream.js').main(args);
    },
  ],
  ['workspace-pilot-host', (args) => require('./modes/workspace-pilot-host').main(args)],
  ['one-shot', () => runHanded()],
]);

async function runOnce(argv) {
  const { runOperation } = require('./lib/dispatch');
  const { encodeReply } = require('./lib/envelope');
  const { createContext } = require('./lib/context');
  const ctx = createContext();
  try {
    writeLine(encodeReply(await runOperation(argv, ctx)));
  } finally {
    ctx.close();
  }
  process.exitCode = 0;
}

// A spare runtime: started ahead by the core, it waits for one operation on
// its input and then runs it as a one-shot run would. Only what reads no
// environment while it loads is loaded before the operation's environment
// is here; the operation's own module comes after it.
async function runHanded() {
  require('./lib/dispatch');
  require('./lib/envelope');
  require('./lib/context');
  require('better-sqlite3');
  require('./lib/store').nativeAddon();
  // What most operations' modules load (node:crypto alone takes 3-4 ms).
  require('node:crypto');
  require('./lib/args');
  require('./lib/records');
  // The reply's stream, made now: making it after the operation costs the
  // run 3-5 ms, and it reads no environment.
  void process.stdout;
  let argv;
  try {
    argv = need('lib/handed-env.js').takeHandedRun();
  } catch (err) {
    // Let go unused: nothing to answer.
    if (err.unused) return;
    throw err;
  }
  process.argv = [process.argv[0], process.argv[1], ...argv];
  return runOnce(argv);
}

async function main(argv) {
  const mode = modes.get(argv[0]);
  if (mode) return mode(argv.slice(1));
  return runOnce(argv);
}

main(process.argv.slice(2)).catch((err) => {
  diag(`fatal: ${err && err.stack ? err.stack : err}`);
  process.exitCode = 1;
});

'use strict';
// A stand-in for the backend bundle with behaviours the real one never shows:
// hanging, dying, stray output, wrong reply ids. Tests choose a behaviour:
//   one-shot runs   FAKE_ONESHOT=<behaviour> (default: echo); FAKE_REPLY is the
//                   reply of "reply"; FAKE_ARGS_FILE receives the arguments.
//                   As the bundle, "one-shot" waits for the operation, its
//                   arguments and environment on standard input; the data of
//                   "echo" then also holds `handed` (the run came that way)
//   rpc-server      an argument "fake:<behaviour>[:<number>]" in the request
//   other modes     stray | agent | anything else: stay up until killed
// With FAKE_PID_DIR set every process (grandchildren too) leaves a file
// "<role>-<pid>" there, so a test can find everything that was started.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

function note(role) {
  const dir = process.env.FAKE_PID_DIR;
  if (dir) fs.writeFileSync(path.join(dir, `${role}-${process.pid}`), '');
}

function stayUp() {
  setInterval(() => {}, 1 << 30);
}

function spawnGrandchild() {
  const child = spawn(process.execPath, [__filename, 'grandchild'], { stdio: 'ignore' });
  return child.pid;
}

function resolved(args) {
  return args.map((a) => (a.startsWith('@qvmsg:') ? { file: a.slice(7), text: fs.readFileSync(a.slice(7), 'utf8') } : a));
}

function pickEnv() {
  const names = (process.env.FAKE_ECHO_ENV || '').split(',').filter(Boolean);
  const out = {};
  for (const n of names) if (Object.hasOwn(process.env, n)) out[n] = process.env[n];
  return out;
}

function oneShot(args) {
  note('oneshot');
  if (process.env.FAKE_ARGS_FILE) {
    fs.writeFileSync(process.env.FAKE_ARGS_FILE, JSON.stringify({ args, resolved: resolved(args) }));
  }
  const behaviour = process.env.FAKE_ONESHOT || 'echo';
  const envelope = JSON.stringify({
    success: true,
    data: { args, resolved: resolved(args), pid: process.pid, env: pickEnv(), handed: process.env.FAKE_HANDED === '1' },
  });
  switch (behaviour) {
    case 'echo':
      process.stdout.write(envelope);
      return;
    case 'reply':
      process.stdout.write(process.env.FAKE_REPLY || '');
      return;
    case 'silent-exit-3':
      process.stderr.write('boom on stderr');
      process.exitCode = 3;
      return;
    case 'envelope-exit-1':
      process.stdout.write('{"success":false,"error":"it failed"}\n');
      process.exitCode = 1;
      return;
    case 'blank-lines-envelope-exit-1':
      process.stdout.write('\n\n  {"success":false,"error":"late"}');
      process.exitCode = 1;
      return;
    case 'text-exit-2':
      process.stdout.write('not an envelope');
      process.stderr.write('details');
      process.exitCode = 2;
      return;
    case 'invalid-utf8':
      process.stdout.write(Buffer.from([0x7b, 0xff, 0x7d]));
      return;
    case 'hang':
      stayUp();
      return;
    case 'hang-with-grandchild':
      spawnGrandchild();
      stayUp();
      return;
    case 'hang-with-detached-grandchild':
      // Outside our process group: only a walk of the tree finds it.
      spawn(process.execPath, [__filename, 'grandchild'], { stdio: 'ignore', detached: true });
      stayUp();
      return;
    case 'grandchild-holds-stdout':
      // Unreferenced, so this run ends while the grandchild keeps the stream.
      spawn(process.execPath, [__filename, 'grandchild'], { stdio: ['ignore', 'inherit', 'ignore'] }).unref();
      process.stdout.write(envelope);
      return;
    case 'kill-self':
      process.kill(process.pid, 'SIGKILL');
      return;
    default:
      process.stdout.write(JSON.stringify({ success: false, error: `unknown fake behaviour ${behaviour}` }));
  }
}

function fakeArg(args) {
  const a = args.find((x) => typeof x === 'string' && x.startsWith('fake:'));
  if (!a) return { behaviour: 'echo', n: 0 };
  const [, behaviour, n] = a.split(':');
  return { behaviour, n: Number(n || 0) };
}

function rpcServer() {
  note('rpc');
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  let queue = Promise.resolve();
  const write = (v) => process.stdout.write(JSON.stringify(v) + '\n');
  lines.on('line', (line) => {
    queue = queue.then(() => handle(line));
  });
  async function handle(line) {
    const req = JSON.parse(line);
    const { behaviour, n } = fakeArg(req.args);
    const result = { success: true, data: { args: req.args, resolved: resolved(req.args), pid: process.pid, id: req.id, env: pickEnv() } };
    switch (behaviour) {
      case 'echo':
        return write({ id: req.id, result });
      case 'sleep':
        await new Promise((r) => setTimeout(r, n));
        return write({ id: req.id, result });
      case 'sleep-with-grandchild':
        spawnGrandchild();
        await new Promise((r) => setTimeout(r, n));
        return write({ id: req.id, result });
      case 'stray':
        process.stdout.write('this is not json\n');
        return write({ id: req.id, result });
      case 'die':
        process.exit(7);
        return undefined;
      case 'wrong-id':
        return write({ id: req.id + 100, result });
      case 'string-id':
        return write({ id: String(req.id), result });
      case 'only-id':
        return write({ id: req.id });
      case 'padded':
        process.stdout.write(`   ${JSON.stringify({ id: req.id, result, extra: 1 })}  \r\n`);
        return undefined;
      case 'invalid-utf8':
        process.stdout.write(Buffer.from([0xff, 0xfe, 0x0a]));
        return undefined;
      case 'close-stdin':
        write({ id: req.id, result });
        lines.close();
        process.stdin.pause();
        process.stdin.destroy();
        fs.closeSync(0);  // destroying the stream leaves the descriptor open
        stayUp();
        return undefined;
      default:
        return write({ id: req.id, result: { success: false, error: `unknown fake behaviour ${behaviour}` } });
    }
  }
  lines.on('close', () => {});
}

const handedRun = process.argv[2] === 'one-shot';
const args = require('../tools/one_shot_args.js').operationArgs();
if (args === null) {
  // A spare let go unused.
} else if (handedRun) {
  process.env.FAKE_HANDED = '1';
  oneShot(args);
} else if (args[0] === 'rpc-server') {
  rpcServer();
} else if (args[0] === 'grandchild') {
  note('grandchild');
  stayUp();
} else if (args[0] === 'stray' || args[0] === 'agent') {
  note(args[0]);
  if (args[0] === 'agent') spawnGrandchild();
  stayUp();
} else if (args.includes('--dravik-connection-service')) {
  note('service');
  stayUp();
} else if (args.some((a) => a.startsWith('--dravik-connection-service='))) {
  note('near-miss');
  stayUp();
} else if (args.includes('workspace-pilot-host')) {
  // A spared host whose own child is not spared.
  note('host');
  spawnGrandchild();
  stayUp();
} else {
  oneShot(args);
}

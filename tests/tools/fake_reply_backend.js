'use strict';
// A backend stand-in whose reply a test chooses while it runs: each request,
// one-shot or on an rpc-server lane, appends {mode, args, resolved} as one
// line to FAKE_LOG_FILE and answers the text of FAKE_REPLY_FILE (read anew
// every time, so a lane worker started earlier answers the newest reply).
// Three replies of a one-shot run act instead: "@hang" never ends the run,
// "@exit:N TEXT" prints TEXT and ends with exit code N, and "@sleep:MS TEXT"
// prints TEXT after MS milliseconds. Log lines carry the
// process id, so a test can tell that the run has been ended, the runtime's
// own options, the names of the provider key variables it was given and the
// skills folder watch it was handed.
// While FAKE_REPLY_FILE + ".queue" holds a JSON list, each one-shot request
// takes its first entry instead: a text is the reply, {"exit": N} ends the
// run with code N and no output.
const fs = require('node:fs');
const readline = require('node:readline');

function resolved(args) {
  return args.map((a) => (a.startsWith('@qvmsg:') ? { text: fs.readFileSync(a.slice(7), 'utf8') } : a));
}

function reply(mode, args) {
  fs.appendFileSync(process.env.FAKE_LOG_FILE, JSON.stringify({ mode, args, resolved: resolved(args), pid: process.pid, execArgv: process.execArgv, keys: Object.keys(process.env).filter((k) => /_API_KEY$/.test(k)).sort(), skillsWatch: process.env.QV_SKILLS_WATCH || null, skillsWatchDir: process.env.QV_SKILLS_WATCH_DIR || null }) + '\n');
  return fs.readFileSync(process.env.FAKE_REPLY_FILE, 'utf8');
}

function takeQueued() {
  const file = `${process.env.FAKE_REPLY_FILE}.queue`;
  let list;
  try {
    list = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return undefined;
  }
  if (!Array.isArray(list) || list.length === 0) return undefined;
  fs.writeFileSync(file, JSON.stringify(list.slice(1)));
  return list[0];
}

const argv = require('./one_shot_args.js').operationArgs();
if (argv === null) {
  // A spare let go unused.
} else if (argv[0] === 'rpc-server') {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    const req = JSON.parse(line);
    const text = reply('lane', req.args);
    // A lane carries the envelope as a JSON value; an unreadable reply goes as a text.
    let result;
    try {
      result = JSON.parse(text);
    } catch {
      result = text;
    }
    process.stdout.write(JSON.stringify({ id: req.id, result }) + '\n');
  });
} else {
  const queued = takeQueued();
  if (queued && typeof queued === 'object') {
    reply('oneshot', argv);
    process.exitCode = queued.exit;
  } else {
    const logged = reply('oneshot', argv);
    const text = typeof queued === 'string' ? queued : logged;
    const exit = /^@exit:(\d+) /.exec(text);
    const sleep = /^@sleep:(\d+) /.exec(text);
    if (text === '@hang') {
      setInterval(() => {}, 1000);
    } else if (sleep) {
      setTimeout(() => process.stdout.write(text.slice(sleep[0].length)), Number(sleep[1]));
    } else if (exit) {
      process.stdout.write(text.slice(exit[0].length));
      process.exitCode = Number(exit[1]);
    } else {
      process.stdout.write(text);
    }
  }
}

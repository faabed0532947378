#!/usr/bin/env node
// Stand-in for the wallet command-line tool. Tests place it as
// npm/node_modules/awal/dist/index.js under a roaming folder.
//   FAKE_AWAL_SCRIPT  a JSON file: [{"args": [...], "out": "", "err": "", "code": 0, "sleepMs": 0}]
//                     the first entry whose args equal ours answers; none: exit 97
//                     "breakTool": true makes this file unrunnable after answering
//   FAKE_AWAL_LOG     one JSON line per run: args, cwd and the environment
'use strict';
const fs = require('fs');

const args = process.argv.slice(2);
if (process.env.FAKE_AWAL_LOG) {
  fs.appendFileSync(process.env.FAKE_AWAL_LOG,
    JSON.stringify({ args, cwd: process.cwd(), env: process.env, pid: process.pid }) + '\n');
}
let rules = [];
if (process.env.FAKE_AWAL_SCRIPT) rules = JSON.parse(fs.readFileSync(process.env.FAKE_AWAL_SCRIPT, 'utf8'));
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const rule = rules.find((r) => same(r.args, args));
if (!rule) {
  process.stderr.write('unscripted: ' + JSON.stringify(args));
  process.exit(97);
}
const finish = () => {
  if (rule.out) process.stdout.write(Buffer.from(rule.out, rule.outEncoding || 'utf8'));
  if (rule.err) process.stderr.write(rule.err);
  process.exitCode = rule.code || 0;
  // Later runs of this file then fail to start.
  if (rule.breakTool) fs.writeFileSync(process.argv[1], Buffer.from([0x7f, 1, 2, 3]));
};
if (rule.sleepMs) setTimeout(finish, rule.sleepMs);
else finish();

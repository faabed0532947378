'use strict';
// A backend stand-in for exchange trading runs. Each run appends one line to
// $FAKE_TRADE_DIR/log.jsonl: {argv, pid, env} (env: the trade-key and model-key
// variables it was given, absent ones left out), then acts on
// $FAKE_TRADE_DIR/script.json:
//   {"stdout": TEXT, "stdoutHex": HEX, "stderr": TEXT, "exit": N}
//   {"hang": true}        never ends; with "tree": true it first starts a
//                         grandchild that never ends either, whose pid it logs
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const argv = require('./one_shot_args.js').operationArgs();
if (argv === null) return;
const dir = process.env.FAKE_TRADE_DIR;
const VARS = ['CB_TRADE_KEY_NAME', 'CB_TRADE_KEY_SECRET', 'ANTHROPIC_API_KEY', 'OPENAI_API_KEY', 'GOOGLE_API_KEY',
  'DEEPSEEK_API_KEY', 'GEMINI_API_KEY'];
const env = {};
for (const v of VARS) if (v in process.env) env[v] = process.env[v];
const script = JSON.parse(fs.readFileSync(path.join(dir, 'script.json'), 'utf8'));
const record = { argv, pid: process.pid, env };
if (script.hang && script.tree) {
  const grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  record.grandchild = grandchild.pid;
}
fs.appendFileSync(path.join(dir, 'log.jsonl'), `${JSON.stringify(record)}\n`);
if (script.hang) {
  setInterval(() => {}, 1000);
} else {
  if (script.stdoutHex) process.stdout.write(Buffer.from(script.stdoutHex, 'hex'));
  if (script.stdout) process.stdout.write(script.stdout);
  if (script.stderr) process.stderr.write(script.stderr);
  process.exitCode = script.exit || 0;
}

'use strict';
// A stand-in for the backend bundle in the accounts suites.
//   one-shot runs   sleep FAKE_SLEEP_MS (default 0) after touching
//                   FAKE_STARTED_FILE, then answer {"success":true,"data":{"slept":N}}
//   oauth-login, oauth-verify-model, oauth-get-api-key
//                   print FAKE_REPLY_<operation, '-' as '_'> as it stands;
//                   the arguments go to FAKE_ARGS_FILE, a staged file's
//                   text included; FAKE_HELPER_SLEEP_MS waits first
const fs = require('node:fs');

const args = require('../tools/one_shot_args.js').operationArgs();
if (args === null) return;
if (process.env.FAKE_ARGS_FILE) {
  const resolved = args.map((a) => {
    if (!a.startsWith('@qvmsg:')) return a;
    try {
      return { file: a.slice(7), text: fs.readFileSync(a.slice(7), 'utf8') };
    } catch {
      return { file: a.slice(7), text: null };
    }
  });
  fs.writeFileSync(process.env.FAKE_ARGS_FILE, JSON.stringify(resolved));
}
if (['oauth-login', 'oauth-verify-model', 'oauth-get-api-key'].includes(args[0])) {
  const reply = process.env[`FAKE_REPLY_${args[0].replace(/-/g, '_')}`] || '';
  if (process.env.FAKE_STARTED_FILE) fs.writeFileSync(process.env.FAKE_STARTED_FILE, '');
  setTimeout(() => process.stdout.write(reply), Number(process.env.FAKE_HELPER_SLEEP_MS || '0'));
} else {
  if (process.env.FAKE_STARTED_FILE) fs.writeFileSync(process.env.FAKE_STARTED_FILE, '');
  const ms = Number(process.env.FAKE_SLEEP_MS || '0');
  setTimeout(() => process.stdout.write(JSON.stringify({ success: true, data: { slept: ms } })), ms);
}

'use strict';
// The download page in a browser, for the signup attribution hand-off.
// argv[2] is the address the core opened. $FAKE_BROWSER_PLAN names a JSON
// file: a list of steps, each {"head": "..."} (sent whole) or
// {"head": "...", "stall": true} (sent, then the socket is kept open without
// the blank line). "{state}" and "{port}" in a head are replaced by the
// values of the fragment. Every reply, byte for byte, goes as one JSON line
// {"reply": "..."} to $FAKE_BROWSER_LOG, after a first line {"url": "..."}.
const fs = require('node:fs');
const net = require('node:net');

const address = process.argv[2] || '';
const log = process.env.FAKE_BROWSER_LOG;
const note = (obj) => fs.appendFileSync(log, JSON.stringify(obj) + '\n');
note({ url: address, argc: process.argv.length - 2 });

const fragment = new URLSearchParams(address.slice(address.indexOf('#') + 1));
const port = Number(fragment.get('port'));
const state = fragment.get('state') || '';
const plan = process.env.FAKE_BROWSER_PLAN ? JSON.parse(fs.readFileSync(process.env.FAKE_BROWSER_PLAN, 'utf8')) : [];

function send(step) {
  return new Promise((resolve) => {
    const head = step.head.replaceAll('{state}', state).replaceAll('{port}', String(port));
    const chunks = [];
    const socket = net.connect({ host: '127.0.0.1', port }, () => socket.write(head));
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', () => {});
    socket.on('close', () => {
      note({ reply: Buffer.concat(chunks).toString('utf8') });
      resolve();
    });
  });
}

(async () => {
  for (const step of plan) await send(step);
})();

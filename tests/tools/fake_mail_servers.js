'use strict';
// Loopback mail servers at the real ports of one address: SMTP with implicit
// TLS on 465, SMTP with STARTTLS on 587 (both the bundle's pinned
// smtp-server) and a small IMAP responder with implicit TLS on 993 that
// answers CAPABILITY, LOGIN, NOOP and LOGOUT. The fixed ports need root; each
// suite passes a loopback address of its own (all of 127.0.0.0/8 is loopback).
//
//   node fake_mail_servers.js CONFIG_JSON
//   config: {address, cert, key, log, users: {name: password},
//            refuseRecipients: [address], silentImap: bool, stallData: bool}
//
// Prints one JSON line once all three listen. Every login, envelope and
// message goes to the log file as one JSON line, and so does every SMTP
// command by its name ({event: "command", command: "EHLO"}, credentials
// never); a refused login or recipient answers with a text a client must
// never pass on ("server-detail-..."). With stallData the servers take a
// message in whole and then never answer it.
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');
const { createRequire } = require('node:module');

const bundleRequire = createRequire(path.join(__dirname, '..', '..', 'bundle', 'package.json'));
const { SMTPServer } = bundleRequire('smtp-server');

const config = JSON.parse(process.argv[2]);
const key = fs.readFileSync(config.key);
const cert = fs.readFileSync(config.cert);
const users = config.users || {};
const refused = new Set(config.refuseRecipients || []);
const kServerDetail = 'server-detail-7f3a: mailbox quota for user exceeded';

function record(entry) {
  fs.appendFileSync(config.log, `${JSON.stringify(entry)}\n`);
}

function smtpServer(name, secure) {
  return new SMTPServer({
    secure,
    key,
    cert,
    // The commands as the server parsed them; only their names are kept.
    logger: {
      debug(entry) {
        if (entry && entry.tnx === 'command') record({ server: name, event: 'command', command: entry.command });
      },
      info() {},
      error() {},
    },
    banner: name,
    authMethods: ['PLAIN', 'LOGIN'],
    onAuth(auth, session, done) {
      const accepted = Object.prototype.hasOwnProperty.call(users, auth.username) &&
        users[auth.username] === auth.password;
      record({ server: name, event: 'login', user: auth.username, accepted, tls: Boolean(session.secure) });
      if (!accepted) {
        const error = new Error(kServerDetail);
        error.responseCode = 535;
        done(error);
        return;
      }
      done(null, { user: auth.username });
    },
    onMailFrom(address, session, done) {
      record({ server: name, event: 'mail', from: address.address, user: session.user });
      done();
    },
    onRcptTo(address, session, done) {
      const accepted = !refused.has(address.address);
      record({ server: name, event: 'rcpt', to: address.address, accepted });
      if (!accepted) {
        const error = new Error(kServerDetail);
        error.responseCode = 550;
        done(error);
        return;
      }
      done();
    },
    onData(stream, session, done) {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        record({ server: name, event: 'data', data: Buffer.concat(chunks).toString('utf8') });
        if (!config.stallData) done();
      });
    },
  });
}

// One IMAP argument: a quoted string (with \\ and \" escapes) or an atom.
function imapArguments(text) {
  const out = [];
  let i = 0;
  while (i < text.length) {
    if (text[i] === ' ') {
      i += 1;
    } else if (text[i] === '"') {
      let value = '';
      i += 1;
      while (i < text.length && text[i] !== '"') {
        if (text[i] === '\\') i += 1;
        value += text[i];
        i += 1;
      }
      i += 1;
      out.push(value);
    } else {
      const end = text.indexOf(' ', i);
      out.push(end < 0 ? text.slice(i) : text.slice(i, end));
      i = end < 0 ? text.length : end;
    }
  }
  return out;
}

function imapServer() {
  return tls.createServer({ key, cert }, (socket) => {
    socket.on('error', () => {});
    record({ server: 'imap', event: 'connect' });
    if (config.silentImap) return;
    socket.write('* OK IMAP4rev1 ready\r\n');
    let pending = '';
    socket.on('data', (chunk) => {
      pending += chunk.toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\r\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 2);
        const [tag, command = '', ...rest] = line.split(' ');
        const verb = command.toUpperCase();
        if (verb === 'CAPABILITY') {
          socket.write(`* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n${tag} OK CAPABILITY completed\r\n`);
        } else if (verb === 'LOGIN') {
          const [user, password] = imapArguments(rest.join(' '));
          const accepted = Object.prototype.hasOwnProperty.call(users, user) && users[user] === password;
          record({ server: 'imap', event: 'login', user, accepted });
          socket.write(accepted ? `${tag} OK LOGIN completed\r\n`
            : `${tag} NO [AUTHENTICATIONFAILED] ${kServerDetail}\r\n`);
        } else if (verb === 'NOOP') {
          socket.write(`${tag} OK NOOP completed\r\n`);
        } else if (verb === 'LOGOUT') {
          record({ server: 'imap', event: 'logout' });
          socket.end(`* BYE logging out\r\n${tag} OK LOGOUT completed\r\n`);
        } else {
          socket.write(`${tag} BAD unknown command\r\n`);
        }
      }
    });
  });
}

const servers = [
  [smtpServer('smtp465', true), 465],
  [smtpServer('smtp587', false), 587],
  [imapServer(), 993],
];
let listening = 0;
for (const [server, port] of servers) {
  server.on('error', (error) => {
    process.stderr.write(`fake mail server on ${config.address}:${port}: ${error.message}\n`);
    process.exit(1);
  });
  server.listen(port, config.address, () => {
    listening += 1;
    if (listening === servers.length) {
      process.stdout.write(`${JSON.stringify({ address: config.address, ports: [465, 587, 993] })}\n`);
    }
  });
}

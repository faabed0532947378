'use strict';
// A POST over plain http: on node:net, shaped like node:http's ClientRequest
// as post() uses it: 'error', 'finish' (the request handed to the system),
// 'response' (statusCode and a readable body), 'close', destroy(err) and
// `res`. A streamed message runs in a fresh process, and node:http's first
// request there costs several milliseconds before its first byte leaves; the
// local model servers a run talks to speak plain http. The answer is read by
// a well-kept HTTP parser, loaded once the request is out.
//
// Each request has a connection of its own, closed after its answer. Errors
// carry the texts and codes node:http gives for the same faults.
const { EventEmitter } = require('node:events');
const net = require('node:net');
const { Readable } = require('node:stream');

// What node:http accepts in a header's name and value.
const TOKEN = /^[\^_`a-zA-Z\-0-9!#$%&'*+.|~]+$/;
const BAD_VALUE = /[^\t\x20-\x7e\x80-\xff]/;

function codedError(Kind, message, code) {
  const err = new Kind(message);
  err.code = code;
  return err;
}

function requestHead(target, headers) {
  const lines = [`POST ${target.pathname}${target.search} HTTP/1.1`, `Host: ${target.host}`, 'Connection: close'];
  const all = { ...headers };
  // A user and password in the address sign the request, as node:http does
  // unless the caller signs it itself.
  if ((target.username || target.password) && !Object.keys(all).some((name) => name.toLowerCase() === 'authorization')) {
    const auth = `${decodeURIComponent(target.username)}:${decodeURIComponent(target.password)}`;
    all.authorization = `Basic ${Buffer.from(auth).toString('base64')}`;
  }
  for (const [name, value] of Object.entries(all)) {
    if (!TOKEN.test(name)) throw codedError(TypeError, `Header name must be a valid HTTP token ["${name}"]`, 'ERR_INVALID_HTTP_TOKEN');
    const text = String(value);
    if (BAD_VALUE.test(text)) throw codedError(TypeError, `Invalid character in header content ["${name}"]`, 'ERR_INVALID_CHAR');
    lines.push(`${name}: ${text}`);
  }
  return `${lines.join('\r\n')}\r\n\r\n`;
}

class PlainRequest extends EventEmitter {
  constructor(target, headers) {
    super();
    this.res = null;
    this.destroyed = false;
    this.head = requestHead(target, headers);
    // An IPv6 address comes in brackets in a URL, bare to the socket.
    const host = target.hostname.startsWith('[') ? target.hostname.slice(1, -1) : target.hostname;
    this.socket = net.connect({ host, port: Number(target.port) || 80, noDelay: true });
    this.socket.on('error', (err) => this.destroy(err));
    this.socket.on('data', (data) => this.read(data));
    this.socket.on('end', () => this.ended());
    this.socket.on('close', () => this.destroy());
    this.parser = null;
    this.done = false;
  }

  end(payload) {
    this.socket.write(Buffer.concat([Buffer.from(this.head, 'latin1'), payload]), (err) => {
      if (!err && !this.destroyed) this.emit('finish');
    });
  }

  parserFor() {
    if (this.parser) return this.parser;
    const { HTTPParser } = require('http-parser-js');
    const parser = new HTTPParser(HTTPParser.RESPONSE);
    // True tells the parser that an answer has no body: an interim one (100
    // Continue and the like, before the real one), a 204 or a 304. The parser
    // passes the head as one object, or, once anything in the process asked
    // it for kOnExecute, as the old parser's list of values.
    parser[HTTPParser.kOnHeadersComplete] = (info, ...values) => {
      const statusCode = info !== null && typeof info === 'object' ? info.statusCode : values[4];
      if (statusCode >= 100 && statusCode < 200 && statusCode !== 101) return true;
      this.respond(statusCode);
      return statusCode === 204 || statusCode === 304;
    };
    parser[HTTPParser.kOnBody] = (chunk, start, length) => {
      if (this.res && !this.res.push(chunk.subarray(start, start + length))) this.socket.pause();
    };
    parser[HTTPParser.kOnMessageComplete] = () => {
      if (!this.res) return;
      this.done = true;
      this.res.push(null);
      this.socket.end();
    };
    this.parser = parser;
    return parser;
  }

  respond(statusCode) {
    const res = new Readable({ read: () => this.socket.resume() });
    res.statusCode = statusCode;
    this.res = res;
    this.emit('response', res);
  }

  read(data) {
    if (this.done) return;
    const result = this.parserFor().execute(data);
    if (result instanceof Error) this.destroy(result);
  }

  // The server closed its side: a body that runs to the close ends there.
  ended() {
    if (this.done) return;
    if (this.parser && this.res) this.parser.finish();
    if (!this.done) this.destroy();
  }

  destroy(err) {
    if (this.destroyed) return;
    this.destroyed = true;
    this.socket.destroy();
    if (this.res) {
      if (!this.done) this.res.destroy(err || codedError(Error, 'aborted', 'ECONNRESET'));
    } else {
      this.emit('error', err || codedError(Error, 'socket hang up', 'ECONNRESET'));
    }
    process.nextTick(() => this.emit('close'));
  }
}

function request(target, headers) {
  return new PlainRequest(target, headers);
}

module.exports = { request };

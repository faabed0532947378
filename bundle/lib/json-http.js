'use strict';
// JSON over plain HTTP for the loopback servers of the bundle: bodies are read
// up to a limit, answers are JSON with their length, and a refusal carries its
// status on the error so one handler turns it into the answer.
const MAX_BODY = 1024 * 1024;

function send(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    ...headers,
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
  });
  res.end(text);
}

function refusal(status, message) {
  return Object.assign(new Error(message), { status });
}

function tooLarge() {
  return refusal(413, 'Request body too large');
}

// Past the limit the rest of the body is not kept; the 413 goes out and the
// connection closes after it, since the unread remainder cannot be skipped.
function readBody(req, limit = MAX_BODY) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      req.resume();
      reject(tooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      if (over) return;
      size += chunk.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        reject(tooLarge());
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (!over) resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

function parseJsonObject(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw refusal(400, 'Body is not valid JSON');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw refusal(400, 'Body must be a JSON object');
  }
  return value;
}

async function readJsonObject(req) {
  return parseJsonObject(await readBody(req));
}

// The answer to a handler that threw: its own status and sentence for a
// refusal, a bare "Internal error" (and a log line) for anything else.
function answerFailure(req, res, err, log) {
  if (err.status === 413 && !res.headersSent) {
    res.shouldKeepAlive = false;
    res.setHeader('Connection', 'close');
    // Ending (not destroying) lets the client read the answer while the
    // rest of its body is drained; one that keeps sending is cut off.
    res.on('finish', () => {
      req.socket.end();
      setTimeout(() => req.socket.destroy(), 5000).unref();
    });
  }
  if (!res.headersSent) send(res, err.status || 500, { error: err.status ? err.message : 'Internal error' });
  if (!err.status) log(`request failed: ${err.message}`);
}

module.exports = { MAX_BODY, send, refusal, readBody, parseJsonObject, readJsonObject, answerFailure };

'use strict';
// A throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost, made with openssl in `dir`, for tests of HTTPS
// peers on loopback.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

function makeTls(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  const f = (n) => path.join(dir, n);
  for (const step of [
    ['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=Quorvel Test Authority',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
    ['req', '-new', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=localhost'],
    ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
      '-out', f('server.pem'), '-days', '2', '-extfile', f('server.ext')],
  ]) {
    const r = spawnSync('openssl', step, { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  }
  return { ca: f('ca.pem'), cert: f('server.pem'), key: f('server.key') };
}

module.exports = { makeTls };

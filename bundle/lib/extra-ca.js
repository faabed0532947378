'use strict';
// The runtime reads and parses NODE_EXTRA_CA_CERTS at every start, with its
// own roots, whether or not the run opens a TLS connection: 60-80 ms of CPU
// for a system-wide bundle, in every one-shot run, lane and bridge. So the
// core hands our runtimes the path as QV_DEFERRED_EXTRA_CA_CERTS instead.
// `takeDeferred` puts it back where the run and what it starts see it, and
// the certificates are read on the first TLS context and added to each one
// made without a `ca` of its own, as the runtime would have added them.
// Certificates the runtime already trusts are left out: adding them again
// changes nothing and costs each connection.
const DEFERRED = 'QV_DEFERRED_EXTRA_CA_CERTS';
const EXTRA = 'NODE_EXTRA_CA_CERTS';

const PEM_BLOCK = /-----BEGIN (?:TRUSTED )?CERTIFICATE-----[\s\S]*?-----END (?:TRUSTED )?CERTIFICATE-----/g;
const body = (pem) => pem.replace(/-----[A-Z ]+-----/g, '').replace(/\s+/g, '');

// The certificates of `text` that `roots` (PEM texts) do not hold, as one PEM text.
function beyondRoots(text, roots) {
  const known = new Set(roots.map(body));
  return (text.match(PEM_BLOCK) || []).filter((pem) => !known.has(body(pem))).join('\n');
}

let loaded = null;

function extraCertificates(tls, env) {
  if (loaded && loaded.file === env[EXTRA]) return loaded.pem;
  const file = env[EXTRA] || '';
  let pem = '';
  if (file) {
    try {
      pem = beyondRoots(require('node:fs').readFileSync(file, 'latin1'), tls.rootCertificates);
    } catch (err) {
      // The runtime's own words when it cannot load the file.
      process.stderr.write(`Warning: Ignoring extra certs from \`${file}\`, load failed: ${err.message}\n`);
    }
  }
  loaded = { file, pem };
  return pem;
}

function install(tls, env) {
  const original = tls.createSecureContext;
  tls.createSecureContext = function createSecureContext(options) {
    const context = original.call(this, options);
    if (!options || options.ca == null) {
      const pem = extraCertificates(tls, env);
      if (pem) context.context.addCACert(pem);
    }
    return context;
  };
}

// Called first thing at start. Does nothing unless the core deferred the file.
function takeDeferred(env = process.env) {
  if (!(DEFERRED in env)) return false;
  const file = env[DEFERRED];
  delete env[DEFERRED];
  // One the runtime read itself wins; there is nothing left to do.
  if (env[EXTRA]) return false;
  env[EXTRA] = file;
  install(require('node:tls'), env);
  return true;
}

module.exports = { takeDeferred, beyondRoots, DEFERRED };

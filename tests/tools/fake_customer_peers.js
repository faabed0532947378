'use strict';
// The customer side of the fake Team host: the host proof of a customer
// server (a real Ed25519 key from node:crypto) and the customer authority's
// identity answer, each built from the request it answers. A route may say
//   hostProof  { seed, binding, variant, keySize }
//   identity   { binding, sub, variant }
// where seed is the 32-byte Ed25519 private key in hex and binding holds
// activationId, serverFingerprint, serverEpoch and testMode.
const crypto = require('crypto');

const b64url = (buf) => Buffer.from(buf).toString('base64url');
let otherKeys = null;

function ed25519Key(seedHex) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seedHex, 'hex')]);
  return crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
}

function publicPem(key) {
  return crypto.createPublicKey(key).export({ type: 'spki', format: 'pem' });
}

function foreignKey(kind) {
  if (!otherKeys) {
    otherKeys = {
      rsa: crypto.generateKeyPairSync('rsa', { modulusLength: 1024 }).publicKey,
      p256: crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey,
    };
  }
  return otherKeys[kind].export({ type: 'spki', format: 'pem' });
}

// The PEM grown to exactly `size` bytes with blanks in front, which a reader
// trims away.
function padTo(pem, size) {
  return pem.length >= size ? pem : ' '.repeat(size - pem.length) + pem;
}

function hostProof(spec, request) {
  const variant = spec.variant || 'valid';
  const key = ed25519Key(spec.seed);
  const payload = {
    version: 1,
    purpose: 'dravik-customer-host-v1',
    nonce: variant === 'staleNonce' ? b64url(Buffer.alloc(32, 7)) : request.nonce,
    endpoint: variant === 'endpointPath' ? `${request.endpoint}/team` : request.endpoint,
    workspaceId: spec.binding.workspaceId,
    activationId: spec.binding.activationId,
    serverFingerprint: spec.binding.serverFingerprint,
    serverEpoch: spec.binding.serverEpoch,
    testMode: spec.binding.testMode,
  };
  if (variant === 'tenthMember') payload.note = 'harmless';
  let text = JSON.stringify(payload);
  if (variant === 'floatEpoch') text = text.replace(/"serverEpoch":(\d+)/, '"serverEpoch":$1.0');
  // Signed over another serialisation of the same value than the one sent.
  const signed = variant === 'reserialised' ? JSON.stringify(payload, null, 1) : text;
  const signature = crypto.sign(null, Buffer.from(signed), key);
  let publicKey = publicPem(key);
  if (variant === 'rsa' || variant === 'p256') publicKey = foreignKey(variant);
  if (variant === 'lineBreaks') {
    const body = publicKey.split('\n')[1];
    publicKey = `  \n-----BEGIN PUBLIC KEY-----\n${body.slice(0, 20)}\n ${body.slice(20)}\n-----END PUBLIC KEY-----\n\t `;
  }
  if (spec.keySize) publicKey = padTo(publicKey, spec.keySize);
  let sig = b64url(signature);
  if (variant === 'paddedSignature') sig += '==';
  if (variant === 'standardSignature') sig = signature.toString('base64');
  return { publicKey, payload: text, signature: sig };
}

function identity(spec, request) {
  const variant = spec.variant || 'valid';
  if (variant === '409') return { status: 409, json: { error: 'attempt conflict' } };
  const now = Math.floor(Date.now() / 1000);
  const binding = { ...spec.binding, workspaceId: request.workspaceId, revoked: variant === 'revoked' };
  if (variant === 'revokedMissing') delete binding.revoked;
  const claims = {
    version: 1,
    purpose: 'identity',
    workspaceId: request.workspaceId,
    activationId: spec.binding.activationId,
    serverFingerprint: spec.binding.serverFingerprint,
    serverEpoch: spec.binding.serverEpoch,
    testMode: spec.binding.testMode,
    nonce: variant === 'otherNonce' ? 'another-device' : request.deviceId,
    invitationId: variant === 'otherInvitation' ? 'f'.repeat(64) : request.invitationId,
    sub: spec.sub,
    exp: variant === 'expired' ? now - 5 : now + 3600,
  };
  let middle = b64url(JSON.stringify(claims));
  if (variant === 'paddedMiddle') middle += '=';
  if (variant === 'nonJson') middle = b64url('not json at all');
  let token = `${b64url('{"alg":"EdDSA"}')}.${middle}.${b64url('signature')}`;
  if (variant === 'fourParts') token += '.extra';
  return { status: 200, json: { ok: true, result: { binding, identity: token } } };
}

module.exports = { hostProof, identity };

'use strict';
// The video avatar service's API at DRAVIK_HEYGEN_API_URL, with the skill
// credential HEYGEN_API_KEY from the core's credential server.
const { OperationError } = require('./envelope');
const { serviceBase, requiredKey, requestJson, refusalText } = require('./outside-service');

const LABEL = 'HeyGen';

async function get(path) {
  const base = serviceBase('DRAVIK_HEYGEN_API_URL', LABEL);
  const key = await requiredKey('HEYGEN_API_KEY', LABEL);
  return requestJson(LABEL, `${base}${path}`, { headers: { 'x-api-key': key } });
}

async function data(path) {
  const res = await get(path);
  if (!res.ok || !res.body || typeof res.body !== 'object' || !res.body.data) {
    throw new OperationError(`HeyGen refused ${path}: HTTP ${res.status}: ${refusalText(res.body)}`);
  }
  return res.body.data;
}

const text = (v) => (typeof v === 'string' ? v : '');

async function listAvatars() {
  const d = await data('/v2/avatars');
  return (Array.isArray(d.avatars) ? d.avatars : []).map((a) => ({
    avatarId: text(a.avatar_id),
    name: text(a.avatar_name),
    gender: text(a.gender),
    previewImageUrl: text(a.preview_image_url),
  }));
}

async function listVoices() {
  const d = await data('/v2/voices');
  return (Array.isArray(d.voices) ? d.voices : []).map((v) => ({
    voiceId: text(v.voice_id),
    name: text(v.name),
    language: text(v.language),
    gender: text(v.gender),
  }));
}

// Whether the key works: a refused key is an answer, not a failure.
async function test() {
  const res = await get('/v2/user/remaining_quota');
  if (res.ok && res.body && res.body.data) {
    return { service: 'heygen', ok: true, remainingQuota: res.body.data.remaining_quota ?? null };
  }
  return { service: 'heygen', ok: false, status: res.status, message: refusalText(res.body) };
}

module.exports = { listAvatars, listVoices, test };

'use strict';
// The video services: HeyGen's avatars and voices and a test of its key,
// and a test of Runway's key at DRAVIK_RUNWAY_API_URL with RUNWAY_API_KEY.
const { register } = require('../lib/registry');
const heygen = require('../lib/heygen');
const { serviceBase, requiredKey, requestJson, refusalText } = require('../lib/outside-service');

const RUNWAY_VERSION = '2024-11-06';

async function runwayTest() {
  const base = serviceBase('DRAVIK_RUNWAY_API_URL', 'Runway');
  const key = await requiredKey('RUNWAY_API_KEY', 'Runway');
  const res = await requestJson('Runway', `${base}/v1/organization`, {
    headers: { authorization: `Bearer ${key}`, 'x-runway-version': RUNWAY_VERSION },
  });
  if (res.ok && res.body && typeof res.body === 'object') {
    return { service: 'runway', ok: true, creditBalance: res.body.creditBalance ?? null };
  }
  return { service: 'runway', ok: false, status: res.status, message: refusalText(res.body) };
}

register('heygen-list-avatars', () => heygen.listAvatars());
register('heygen-list-voices', () => heygen.listVoices());
register('heygen-test', () => heygen.test());
register('runway-test', runwayTest);

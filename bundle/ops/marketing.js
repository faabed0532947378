'use strict';
// E-mail marketing through the service's v3 REST API at DRAVIK_BREVO_API_URL
// (else the address set in Settings → Connected services)
// with the skill credential BREVO_API_KEY: campaigns with their test and
// immediate sends, review items as transactional e-mail, and a contact list
// kept in step with the CRM's contacts. Every send is one request, never
// repeated; each is recorded with the service's id and outcome. The key goes
// only to the service and is never stored, logged or answered.
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, objectArg, isObject } = require('../lib/args');
const { register } = require('../lib/registry');
const { requireSkillCredential } = require('../lib/credentials');
const { serviceBase, requestJson, clip } = require('../lib/service-http');
const crm = require('./crm');

const DEFAULT_LIST = 'Quorvel Users';
const LIST_PAGE = 50;
const IMPORT_BATCH = 1000;
const EMAIL = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;

function now() {
  return new Date().toISOString();
}

function textMember(obj, key, what, { required = false } = {}) {
  const v = obj[key];
  if (v === undefined || v === null || (typeof v === 'string' && v.trim() === '')) {
    if (required) throw new OperationError(`The ${what} needs ${key}`);
    return '';
  }
  if (typeof v !== 'string') throw new OperationError(`The ${what} ${key} must be a text`);
  return v.trim();
}

function emailList(v, what) {
  const items = typeof v === 'string' ? v.split(/[\s,;]+/) : v;
  if (!Array.isArray(items)) throw new OperationError(`The ${what} must be a list of e-mail addresses`);
  const out = [];
  for (const item of items) {
    const email = typeof item === 'string' ? item.trim() : isObject(item) && typeof item.email === 'string' ? item.email.trim() : null;
    if (email === null) throw new OperationError(`The ${what} must be a list of e-mail addresses`);
    if (email === '') continue;
    if (!EMAIL.test(email)) throw new OperationError(`Not an e-mail address: ${clip(email, 100)}`);
    out.push(email);
  }
  if (out.length === 0) throw new OperationError(`The ${what} holds no e-mail address`);
  return [...new Set(out)];
}

function sender(data) {
  const s = isObject(data.sender) ? data.sender : { email: data.senderEmail, name: data.senderName };
  const email = textMember(s, 'email', 'sender', { required: true });
  if (!EMAIL.test(email)) throw new OperationError(`The sender is not an e-mail address: ${clip(email, 100)}`);
  const name = textMember(s, 'name', 'sender');
  return name ? { name, email } : { email };
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// ---- the service -------------------------------------------------------------

async function service(businessId) {
  const base = serviceBase('DRAVIK_BREVO_API_URL', 'E-mail marketing');
  const key = await requireSkillCredential('BREVO_API_KEY', businessId, 'E-mail marketing');
  return async (what, method, path, body) => {
    const r = await requestJson(`Brevo ${what}`, `${base}${path}`, { method, headers: { 'api-key': key.trim() }, body });
    if (!r.ok) {
      const words = r.json && typeof r.json.message === 'string' ? r.json.message : clip(r.text) || 'no message';
      const code = r.json && typeof r.json.code === 'string' ? `${r.json.code}: ` : '';
      throw new OperationError(`Brevo ${what} failed (HTTP ${r.status}): ${code}${words}`);
    }
    return r.json;
  };
}

function recordSend(db, kind, campaignId, remoteId, recipients, ok, outcome) {
  db.prepare(
    'INSERT INTO marketing_sends (id, kind, campaign_id, remote_id, recipients, ok, outcome, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
  ).run(randomUUID(), kind, campaignId, remoteId, JSON.stringify(recipients), ok ? 1 : 0, outcome, now());
}

// A send: one request, recorded whatever its outcome.
async function recordedSend(db, kind, campaignId, recipients, fn) {
  let result;
  try {
    result = await fn();
  } catch (err) {
    recordSend(db, kind, campaignId, null, recipients, false, err.message);
    throw err;
  }
  recordSend(db, kind, campaignId, result.remoteId ?? null, recipients, true, 'sent');
  return result;
}

function campaignOut(r) {
  return { id: r.id, campaignId: Number(r.remote_id), name: r.name, subject: r.subject, status: r.status, createdAt: r.created_at, updatedAt: r.updated_at };
}

// The recorded campaign by our id or the service's.
function findCampaign(db, data) {
  const v = data.campaignId ?? data.id;
  if (v === undefined || v === null || v === '') throw new OperationError('The request needs campaignId');
  const row = db.prepare('SELECT * FROM marketing_campaigns WHERE id = ? OR remote_id = ?').get(String(v), String(v));
  if (!row) throw new OperationError(`No campaign was made here with the id ${v}`);
  return row;
}

// ---- lists -------------------------------------------------------------------

async function findList(call, name) {
  for (let offset = 0; ; offset += LIST_PAGE) {
    const page = await call('contact lists', 'GET', `/contacts/lists?limit=${LIST_PAGE}&offset=${offset}`);
    const lists = page && Array.isArray(page.lists) ? page.lists : [];
    const hit = lists.find((l) => l && l.name === name);
    if (hit) return hit;
    const count = page && Number.isInteger(page.count) ? page.count : 0;
    if (lists.length < LIST_PAGE || offset + LIST_PAGE >= count) return null;
  }
}

async function listIdsOf(call, data) {
  if (data.listIds !== undefined && data.listIds !== null) {
    if (!Array.isArray(data.listIds) || data.listIds.length === 0 || data.listIds.some((i) => !Number.isInteger(i) || i < 1)) {
      throw new OperationError('The campaign listIds must be a list of list ids');
    }
    return data.listIds;
  }
  const name = textMember(data, 'listName', 'campaign');
  if (name === '') return null;
  const list = await findList(call, name);
  if (!list) throw new OperationError(`Brevo has no contact list named ${name}; sync the contacts first`);
  return [list.id];
}

// ---- operations -------------------------------------------------------------

async function createCampaign(db, data, { requireList = false } = {}) {
  if (!isObject(data)) throw new OperationError('The campaign must be a JSON object');
  const name = textMember(data, 'name', 'campaign', { required: true });
  const subject = textMember(data, 'subject', 'campaign', { required: true });
  const from = sender(data);
  const html = textMember(data, 'htmlContent', 'campaign') || (textMember(data, 'text', 'campaign') ? `<p>${escapeHtml(textMember(data, 'text', 'campaign')).replace(/\n/g, '<br>')}</p>` : '');
  if (html === '') throw new OperationError('The campaign needs htmlContent or text');
  const call = await service(textMember(data, 'businessId', 'campaign'));
  const listIds = await listIdsOf(call, data);
  if (requireList && !listIds) throw new OperationError('The audience campaign needs listName or listIds');
  const body = { name, subject, sender: from, htmlContent: html };
  if (listIds) body.recipients = { listIds };
  const made = await call('campaign create', 'POST', '/emailCampaigns', body);
  if (!made || !Number.isInteger(made.id)) throw new OperationError('Brevo campaign create answered without a campaign id');
  const at = now();
  const id = randomUUID();
  db.prepare(
    'INSERT INTO marketing_campaigns (id, remote_id, name, subject, status, record, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
  ).run(id, String(made.id), name, subject, 'draft', JSON.stringify({ ...body, htmlContent: undefined, listIds }), at, at);
  return { campaign: campaignOut(db.prepare('SELECT * FROM marketing_campaigns WHERE id = ?').get(id)), call };
}

async function sendTest(db, data) {
  if (!isObject(data)) throw new OperationError('The test send must be a JSON object');
  const c = findCampaign(db, data);
  const to = emailList(data.emailTo ?? data.to, 'test recipients');
  const call = await service(textMember(data, 'businessId', 'test send'));
  await recordedSend(db, 'test', c.id, to, async () => {
    await call('test send', 'POST', `/emailCampaigns/${c.remote_id}/sendTest`, { emailTo: to });
    return {};
  });
  return { campaignId: Number(c.remote_id), id: c.id, sentTo: to };
}

async function sendCampaignNow(db, c, call) {
  await recordedSend(db, 'campaign', c.id, [], async () => {
    await call('send now', 'POST', `/emailCampaigns/${c.remote_id}/sendNow`);
    return { remoteId: c.remote_id };
  });
  db.prepare("UPDATE marketing_campaigns SET status = 'sent', updated_at = ? WHERE id = ?").run(now(), c.id);
  return campaignOut(db.prepare('SELECT * FROM marketing_campaigns WHERE id = ?').get(c.id));
}

async function sendNow(db, data) {
  if (!isObject(data)) throw new OperationError('The send must be a JSON object');
  const c = findCampaign(db, data);
  if (c.status === 'sent') throw new OperationError(`Campaign ${c.name} was sent already`);
  const call = await service(textMember(data, 'businessId', 'send'));
  return sendCampaignNow(db, c, call);
}

async function sendAudienceCampaign(db, data) {
  const { campaign, call } = await createCampaign(db, data, { requireList: true });
  const row = db.prepare('SELECT * FROM marketing_campaigns WHERE id = ?').get(campaign.id);
  return sendCampaignNow(db, row, call);
}

async function sendReviewItem(db, data) {
  if (!isObject(data)) throw new OperationError('The review item send must be a JSON object');
  const item = isObject(data.item) ? data.item : isObject(data.reviewItem) ? data.reviewItem : data;
  const to = emailList(data.recipients ?? data.to, 'recipients');
  const title = textMember(item, 'title', 'review item');
  const subject = textMember(data, 'subject', 'review item send') || (title ? `For review: ${title}` : '');
  if (subject === '') throw new OperationError('The review item needs a title or the send a subject');
  const html = textMember(item, 'htmlContent', 'review item') ||
    `<p>${escapeHtml(textMember(item, 'body', 'review item') || textMember(item, 'content', 'review item') || title).replace(/\n/g, '<br>')}</p>`;
  const from = sender(data);
  const call = await service(textMember(data, 'businessId', 'review item send'));
  const sent = await recordedSend(db, 'review-item', textMember(item, 'id', 'review item') || null, to, async () => {
    const answer = await call('transactional send', 'POST', '/smtp/email', { sender: from, to: to.map((email) => ({ email })), subject, htmlContent: html });
    const messageId = answer && typeof answer.messageId === 'string' ? answer.messageId : null;
    if (!messageId) throw new OperationError('Brevo transactional send answered without a message id');
    return { remoteId: messageId };
  });
  return { messageId: sent.remoteId, sentTo: to };
}

function lastSync(db, business, listName) {
  const r = db
    .prepare('SELECT * FROM marketing_list_syncs WHERE business_id = ? AND list_name = ? ORDER BY seq DESC LIMIT 1')
    .get(business, listName);
  return r ? { at: r.synced_at, contacts: r.contacts, skipped: r.skipped, listId: Number(r.list_id) } : null;
}

async function syncContacts(db, data) {
  if (data !== null && !isObject(data)) throw new OperationError('The sync request must be a JSON object');
  const opts = data || {};
  const business = crm.businessId(db, textMember(opts, 'businessId', 'sync request'));
  const listName = textMember(opts, 'listName', 'sync request') || DEFAULT_LIST;
  const contacts = crm.listContacts(db, business);
  const withEmail = contacts.filter((c) => typeof c.email === 'string' && EMAIL.test(c.email.trim()));
  const call = await service(textMember(opts, 'businessId', 'sync request'));
  let list = await findList(call, listName);
  let created = false;
  if (!list) {
    const folderId = Number.isInteger(opts.folderId) && opts.folderId > 0 ? opts.folderId : 1;
    const made = await call('list create', 'POST', '/contacts/lists', { name: listName, folderId });
    if (!made || !Number.isInteger(made.id)) throw new OperationError('Brevo list create answered without a list id');
    list = { id: made.id, name: listName };
    created = true;
  }
  const seen = new Set();
  const rows = [];
  for (const c of withEmail) {
    const email = c.email.trim().toLowerCase();
    if (seen.has(email)) continue;
    seen.add(email);
    const [first, ...rest] = (c.name || '').trim().split(/\s+/);
    const attributes = {};
    if (first) attributes.FIRSTNAME = first;
    if (rest.length) attributes.LASTNAME = rest.join(' ');
    if (c.company) attributes.COMPANY = c.company;
    rows.push({ email, attributes });
  }
  const processIds = [];
  for (let i = 0; i < rows.length; i += IMPORT_BATCH) {
    const answer = await call('contact import', 'POST', '/contacts/import', {
      listIds: [list.id],
      jsonBody: rows.slice(i, i + IMPORT_BATCH),
      updateExistingContacts: true,
      emptyContactsAttributes: false,
    });
    if (answer && answer.processId !== undefined) processIds.push(answer.processId);
  }
  const at = now();
  const skipped = contacts.length - rows.length;
  db.prepare(
    'INSERT INTO marketing_list_syncs (business_id, list_name, list_id, contacts, skipped, synced_at) VALUES (?, ?, ?, ?, ?, ?)',
  ).run(business, listName, String(list.id), rows.length, skipped, at);
  return { businessId: business, listName, listId: list.id, listCreated: created, contacts: rows.length, skipped, processIds, syncedAt: at };
}

async function listStatus(db, businessText, listName) {
  const business = crm.businessId(db, businessText);
  if (listName.trim() === '') throw new OperationError('The list status needs a list name');
  const call = await service(businessText);
  const list = await findList(call, listName);
  const synced = lastSync(db, business, listName);
  if (!list) return { businessId: business, listName, exists: false, listId: null, size: 0, lastSync: synced };
  const detail = await call('list read', 'GET', `/contacts/lists/${list.id}`);
  const size = detail && Number.isInteger(detail.uniqueSubscribers) ? detail.uniqueSubscribers : detail && Number.isInteger(detail.totalSubscribers) ? detail.totalSubscribers : 0;
  return { businessId: business, listName, exists: true, listId: list.id, size, lastSync: synced };
}

const payload = (args, what) => {
  const text = requireText(args, 0, 'data');
  return text.trim() === 'null' ? null : objectArg(args, 0, 'data', what);
};
const needed = (v, what) => {
  if (v === null) throw new OperationError(`The ${what} needs a JSON object`);
  return v;
};

register('marketing-brevo-create-campaign', async (args, ctx) => (await createCampaign(ctx.db(), needed(payload(args, 'campaign'), 'campaign'))).campaign);
register('marketing-brevo-send-test', (args, ctx) => sendTest(ctx.db(), needed(payload(args, 'test send'), 'test send')));
register('marketing-brevo-send-now', (args, ctx) => sendNow(ctx.db(), needed(payload(args, 'send'), 'send')));
register('marketing-brevo-send-review-item', (args, ctx) => sendReviewItem(ctx.db(), needed(payload(args, 'review item send'), 'review item send')));
register('marketing-brevo-send-audience-campaign', (args, ctx) =>
  sendAudienceCampaign(ctx.db(), needed(payload(args, 'audience campaign'), 'audience campaign')),
);
register('crm-brevo-sync-contacts', (args, ctx) => syncContacts(ctx.db(), payload(args, 'sync request')));
register('crm-brevo-list-status', (args, ctx) => listStatus(ctx.db(), requireText(args, 0, 'businessId'), requireText(args, 1, 'listName')));

module.exports = { DEFAULT_LIST };

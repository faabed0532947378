'use strict';
// The CRM: businesses, and per business contacts, activities (with optional
// follow-up dates), tags and deals. Ids are texts. An empty business id means
// the personal business, made on first use. Records are stored whole, so
// members this file does not know are kept; updates merge the given members
// into the stored record.
//
// The program's own business list (businesses.json, which the core owns) is
// the one a person manages: the CRM keeps one business per program business,
// by its id, with its name, and hides one whose program business is gone
// (its records stay). A CRM business from before, named like a program
// business, is joined to it once.
const fs = require('node:fs');
const path = require('node:path');
const { randomUUID } = require('node:crypto');
const { OperationError } = require('../lib/envelope');
const { requireText, parseJson, isObject, objectArg } = require('../lib/args');
const { register } = require('../lib/registry');
const { dataDir } = require('../lib/data-dir');

const STAGES = ['lead', 'qualified', 'proposal', 'negotiation', 'won', 'lost'];
const CLOSED_STAGES = new Set(['won', 'lost']);
const DAY_MS = 24 * 60 * 60 * 1000;
// Members the store keeps for itself; the page cannot set them.
const OWNED = ['id', 'businessId', 'createdAt', 'updatedAt', 'demo', 'appBusinessId'];

function now() {
  return new Date().toISOString();
}

// The page's members without those the store owns.
function editable(data) {
  const out = { ...data };
  for (const key of OWNED) delete out[key];
  return out;
}

function optionalText(record, key, what) {
  const v = record[key];
  if (v === undefined || v === null) return '';
  if (typeof v !== 'string') throw new OperationError(`The ${what} ${key} must be a text`);
  return v;
}

function fromRow(row) {
  const record = JSON.parse(row.record);
  if (row.demo) record.demo = true;
  return record;
}

// LIKE with the wildcards of the user's text taken literally.
function likeContains(text) {
  return `%${text.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
}

// ---- businesses ----------------------------------------------------------

function businessRecord(data, id, at, isPersonal) {
  const name = typeof data.name === 'string' ? data.name.trim() : '';
  if (name === '') throw new OperationError('A business needs a name');
  return {
    ...editable(data),
    id,
    name,
    isPersonal,
    directory: optionalText(data, 'directory', 'business'),
    description: optionalText(data, 'description', 'business'),
    createdAt: at,
    updatedAt: at,
  };
}

function personalBusiness(db) {
  const row = db.prepare('SELECT * FROM crm_businesses WHERE is_personal = 1 ORDER BY seq LIMIT 1').get();
  if (row) return fromRow(row);
  const record = businessRecord({ name: 'Personal' }, randomUUID(), now(), true);
  db.prepare('INSERT INTO crm_businesses (id, is_personal, record) VALUES (?, 1, ?)').run(
    record.id,
    JSON.stringify(record),
  );
  return record;
}

// ---- the program's businesses ------------------------------------------------

const PROGRAM_ID = /^[A-Za-z0-9_-]{1,100}$/;

// The program's businesses as {id, name}, in its order: the made-up default
// while businesses.json does not exist, as the program itself shows it.
// null when the file cannot be read as a list, so nothing follows a
// half-written or hand-broken file.
function programBusinesses(file = path.join(dataDir(), 'businesses.json')) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return [{ id: 'default', name: 'My Business' }];
    return null;
  }
  let list;
  try {
    list = JSON.parse(text.replace(/^\uFEFF+/, ''));
  } catch (err) {
    return null;
  }
  if (!Array.isArray(list)) return null;
  const seen = new Set();
  const out = [];
  for (const b of list) {
    if (!isObject(b) || typeof b.id !== 'string' || !PROGRAM_ID.test(b.id) || seen.has(b.id)) continue;
    seen.add(b.id);
    out.push({ id: b.id, name: typeof b.name === 'string' ? b.name : '' });
  }
  return out;
}

// The CRM's name of a program business: a CRM business needs one.
function followedName(b) {
  return b.name.trim() || b.id;
}

const sameName = (a, b) => String(a || '').trim().toLowerCase() === String(b || '').trim().toLowerCase();

function writeBusiness(db, record, appId) {
  db.prepare('UPDATE crm_businesses SET record = ?, app_id = ? WHERE id = ?').run(JSON.stringify(record), appId, record.id);
}

// Brings the CRM's businesses in line with the program's list; answers that
// list (null when it could not be read).
function followProgram(db) {
  const program = programBusinesses();
  if (!program) return null;
  const rows = db.prepare('SELECT * FROM crm_businesses WHERE is_personal = 0 ORDER BY seq').all();
  const byApp = new Map(rows.filter((r) => r.app_id !== null).map((r) => [r.app_id, r]));
  const free = rows.filter((r) => r.app_id === null);
  for (const b of program) {
    const name = followedName(b);
    const linked = byApp.get(b.id);
    if (linked) {
      const record = fromRow(linked);
      if (record.name !== name) writeBusiness(db, { ...record, name, updatedAt: now() }, b.id);
      continue;
    }
    // Joined once: a CRM business under the same id, else the first of the
    // same name; its records stay where they are.
    const match = free.find((r) => r.id === b.id) || free.find((r) => sameName(fromRow(r).name, b.name));
    if (match) {
      free.splice(free.indexOf(match), 1);
      writeBusiness(db, { ...fromRow(match), name, appBusinessId: b.id, updatedAt: now() }, b.id);
      continue;
    }
    const taken = db.prepare('SELECT 1 FROM crm_businesses WHERE id = ?').get(b.id);
    const record = { ...businessRecord({ name }, taken ? randomUUID() : b.id, now(), false), appBusinessId: b.id };
    db.prepare('INSERT INTO crm_businesses (id, is_personal, record, app_id) VALUES (?, 0, ?, ?)').run(
      record.id,
      JSON.stringify(record),
      b.id,
    );
  }
  return program;
}

function findRow(db, id) {
  return (
    db.prepare('SELECT * FROM crm_businesses WHERE id = ?').get(id) ||
    db.prepare('SELECT * FROM crm_businesses WHERE app_id = ?').get(id)
  );
}

// A CRM business by its own id or by the id of the program business it
// follows (which it may have been joined to under an older id of its own).
function findBusiness(db, id) {
  let row = findRow(db, id);
  if (!row && PROGRAM_ID.test(id)) {
    followProgram(db);
    row = findRow(db, id);
  }
  if (!row) throw new OperationError(`Unknown CRM business: ${id}`);
  return fromRow(row);
}

// The business a record belongs to: the empty id is the personal one.
function businessId(db, id) {
  if (id === '') return personalBusiness(db).id;
  return findBusiness(db, id).id;
}

// The personal business, the program's businesses in its order, then CRM
// businesses that follow none (older ones, and those a Team import made).
function listBusinesses(db) {
  const personal = personalBusiness(db);
  const program = followProgram(db);
  const rows = db.prepare('SELECT * FROM crm_businesses WHERE is_personal = 0 ORDER BY seq').all();
  if (!program) return [personal, ...rows.map(fromRow)];
  const byApp = new Map(rows.filter((r) => r.app_id !== null).map((r) => [r.app_id, r]));
  const followed = program.map((b) => byApp.get(b.id)).filter(Boolean).map(fromRow);
  return [personal, ...followed, ...rows.filter((r) => r.app_id === null).map(fromRow)];
}

function createBusiness(db, data) {
  const record = businessRecord(data, randomUUID(), now(), false);
  db.prepare('INSERT INTO crm_businesses (id, is_personal, record) VALUES (?, 0, ?)').run(
    record.id,
    JSON.stringify(record),
  );
  return record;
}

// Name and removal of a business that follows the program's are the
// program's: here they would be undone by the next look at its list.
function refuseFollowed(db, id, what) {
  const row = db.prepare('SELECT app_id FROM crm_businesses WHERE id = ?').get(id);
  if (row && row.app_id !== null) {
    throw new OperationError(`${what} this business in Build a business → Businesses; the CRM follows it there`);
  }
}

function saveBusiness(db, id, changes) {
  const old = findBusiness(db, id);
  const merged = { ...old, ...editable(changes) };
  if (merged.name !== old.name) refuseFollowed(db, old.id, 'Rename');
  delete merged.appBusinessId;
  const record = businessRecord(merged, old.id, old.createdAt, old.isPersonal);
  if (old.appBusinessId !== undefined) record.appBusinessId = old.appBusinessId;
  record.isPersonal = old.isPersonal;
  record.updatedAt = now();
  db.prepare('UPDATE crm_businesses SET record = ? WHERE id = ?').run(JSON.stringify(record), old.id);
  return record;
}

function deleteBusiness(db, id) {
  const old = findBusiness(db, id);
  refuseFollowed(db, old.id, 'Delete');
  db.prepare('DELETE FROM crm_businesses WHERE id = ?').run(old.id);
  return null;
}

// ---- contacts --------------------------------------------------------------

function contactRecord(data, id, business, at) {
  const name = optionalText(data, 'name', 'contact').trim();
  const email = optionalText(data, 'email', 'contact').trim();
  const company = optionalText(data, 'company', 'contact').trim();
  if (name === '' && email === '') throw new OperationError('A contact needs a name or an e-mail address');
  let tags = data.tags === undefined || data.tags === null ? [] : data.tags;
  if (!Array.isArray(tags) || tags.some((t) => typeof t !== 'string')) {
    throw new OperationError('The contact tags must be a list of texts');
  }
  tags = [...new Set(tags.map((t) => t.trim()).filter((t) => t !== ''))];
  return { ...editable(data), id, businessId: business, name, email, company, tags, createdAt: at, updatedAt: at };
}

function emailKey(email) {
  return email.trim().toLowerCase();
}

function searchText(c) {
  return [c.name, c.email, c.company, ...c.tags].join('\n').toLowerCase();
}

function insertContact(db, record, demo = false) {
  db.prepare(
    `INSERT INTO crm_contacts (id, business_id, email_key, search_text, demo, record)
     VALUES (?, ?, ?, ?, ?, ?)`,
  ).run(record.id, record.businessId, emailKey(record.email), searchText(record), demo ? 1 : 0, JSON.stringify(record));
  return demo ? { ...record, demo: true } : record;
}

function findContact(db, id) {
  const row = db.prepare('SELECT * FROM crm_contacts WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown contact: ${id}`);
  return row;
}

// A demonstration contact the user records an activity or a deal against
// becomes the user's own, so clearing the demonstration keeps it.
function adoptContact(db, id) {
  db.prepare('UPDATE crm_contacts SET demo = 0 WHERE id = ?').run(id);
}

function listContacts(db, business) {
  return db.prepare('SELECT * FROM crm_contacts WHERE business_id = ? ORDER BY seq').all(business).map(fromRow);
}

function createContact(db, data, business) {
  return insertContact(db, contactRecord(data, randomUUID(), business, now()));
}

function updateContact(db, id, changes) {
  const row = findContact(db, id);
  const old = fromRow(row);
  const record = contactRecord({ ...old, ...editable(changes) }, id, row.business_id, old.createdAt);
  record.updatedAt = now();
  db.prepare('UPDATE crm_contacts SET email_key = ?, search_text = ?, record = ? WHERE id = ?').run(
    emailKey(record.email),
    searchText(record),
    JSON.stringify(record),
    id,
  );
  return row.demo ? { ...record, demo: true } : record;
}

function deleteContact(db, id) {
  findContact(db, id);
  db.prepare('DELETE FROM crm_contacts WHERE id = ?').run(id);
  return null;
}

function searchContacts(db, query, business) {
  return db
    .prepare("SELECT * FROM crm_contacts WHERE business_id = ? AND search_text LIKE ? ESCAPE '\\' ORDER BY seq")
    .all(business, likeContains(query.trim().toLowerCase()))
    .map(fromRow);
}

// Contacts whose e-mail the business already has (or that repeat one of the
// same import) are skipped; a contact without e-mail is always added. The
// import is checked whole before anything is written.
function bulkCreate(db, list, business) {
  if (!Array.isArray(list)) throw new OperationError('The contacts to import must be a JSON list');
  const at = now();
  const records = list.map((item, i) => {
    if (!isObject(item)) throw new OperationError(`Contact ${i + 1} of the import is not a JSON object`);
    try {
      return contactRecord(item, randomUUID(), business, at);
    } catch (err) {
      throw new OperationError(`Contact ${i + 1} of the import: ${err.message}`);
    }
  });
  const known = new Set(
    db
      .prepare("SELECT email_key FROM crm_contacts WHERE business_id = ? AND email_key <> ''")
      .all(business)
      .map((r) => r.email_key),
  );
  let created = 0;
  for (const record of records) {
    const key = emailKey(record.email);
    if (key !== '' && known.has(key)) continue;
    if (key !== '') known.add(key);
    insertContact(db, record);
    created += 1;
  }
  return { created, skipped: records.length - created, total: records.length };
}

function openFollowUpCount(db, business) {
  return db
    .prepare('SELECT COUNT(*) AS n FROM crm_activities WHERE business_id = ? AND follow_up IS NOT NULL AND done = 0')
    .get(business).n;
}

function contactsSummary(db, business) {
  const contacts = db.prepare('SELECT COUNT(*) AS n FROM crm_contacts WHERE business_id = ?').get(business).n;
  const companies = db
    .prepare(
      `SELECT COUNT(DISTINCT lower(json_extract(record, '$.company'))) AS n FROM crm_contacts
       WHERE business_id = ? AND json_extract(record, '$.company') <> ''`,
    )
    .get(business).n;
  const followUps = openFollowUpCount(db, business);
  const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  return `${plural(contacts, 'contact', 'contacts')} at ${plural(companies, 'company', 'companies')}, ${plural(
    followUps,
    'open follow-up',
    'open follow-ups',
  )}.`;
}

function listTags(db, business) {
  const counts = new Map();
  for (const c of listContacts(db, business)) {
    for (const tag of c.tags || []) counts.set(tag, (counts.get(tag) || 0) + 1);
  }
  return [...counts.entries()]
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .map(([tag, count]) => ({ tag, count }));
}

// ---- activities ------------------------------------------------------------

function followUpDate(data) {
  const v = data.followUpDate;
  if (v === undefined || v === null || v === '') return null;
  if (typeof v !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(v) || Number.isNaN(Date.parse(`${v}T00:00:00Z`))) {
    throw new OperationError('The follow-up date must be a date written YYYY-MM-DD');
  }
  if (new Date(`${v}T00:00:00Z`).toISOString().slice(0, 10) !== v) {
    throw new OperationError(`The follow-up date ${v} does not exist`);
  }
  return v;
}

function createActivity(db, data, business, demo = false) {
  const contactId = optionalText(data, 'contactId', 'activity');
  if (contactId === '') throw new OperationError('An activity needs a contactId');
  const contact = findContact(db, contactId);
  if (contact.business_id !== business) {
    throw new OperationError(`The contact ${contactId} belongs to another business`);
  }
  if (!demo) adoptContact(db, contactId);
  const at = now();
  const type = optionalText(data, 'type', 'activity').trim() || 'note';
  if (data.done !== undefined && typeof data.done !== 'boolean') {
    throw new OperationError('The activity done must be true or false');
  }
  const completes = optionalText(data, 'completes', 'activity');
  const record = {
    ...editable(data),
    id: randomUUID(),
    businessId: business,
    contactId,
    type,
    followUpDate: followUpDate(data),
    done: data.done === true,
    createdAt: at,
    updatedAt: at,
  };
  db.prepare(
    `INSERT INTO crm_activities (id, business_id, contact_id, follow_up, done, demo, record)
     VALUES (?, ?, ?, ?, ?, ?, ?)`,
  ).run(record.id, business, contactId, record.followUpDate, record.done ? 1 : 0, demo ? 1 : 0, JSON.stringify(record));
  if (completes !== '') completeFollowUp(db, completes, contactId, record.id, at);
  return demo ? { ...record, demo: true } : record;
}

// The activity that did what a follow-up asked marks that follow-up done.
function completeFollowUp(db, id, contactId, by, at) {
  const row = db.prepare('SELECT * FROM crm_activities WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown activity: ${id}`);
  if (row.contact_id !== contactId) throw new OperationError(`The follow-up ${id} belongs to another contact`);
  if (row.follow_up === null) throw new OperationError(`The activity ${id} has no follow-up to complete`);
  if (row.done) throw new OperationError(`The follow-up ${id} is already done`);
  const record = { ...fromRow(row), done: true, doneAt: at, doneBy: by, updatedAt: at };
  delete record.demo;
  db.prepare('UPDATE crm_activities SET done = 1, demo = 0, record = ? WHERE id = ?').run(JSON.stringify(record), id);
}

function listActivities(db, contactId, business) {
  if (contactId === '') {
    return db.prepare('SELECT * FROM crm_activities WHERE business_id = ? ORDER BY seq DESC').all(business).map(fromRow);
  }
  return db
    .prepare('SELECT * FROM crm_activities WHERE business_id = ? AND contact_id = ? ORDER BY seq DESC')
    .all(business, contactId)
    .map(fromRow);
}

function listFollowUps(db, business) {
  return db
    .prepare(
      `SELECT * FROM crm_activities WHERE business_id = ? AND follow_up IS NOT NULL AND done = 0
       ORDER BY follow_up, seq`,
    )
    .all(business)
    .map(fromRow);
}

// ---- deals -----------------------------------------------------------------

function dealRecord(db, data, id, business, at) {
  const title = typeof data.title === 'string' ? data.title.trim() : '';
  if (title === '') throw new OperationError('A deal needs a title');
  const value = data.value === undefined || data.value === null ? 0 : data.value;
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
    throw new OperationError('The deal value must be a number of at least 0');
  }
  const stage = data.stage === undefined || data.stage === null || data.stage === '' ? 'lead' : data.stage;
  if (typeof stage !== 'string') throw new OperationError('The deal stage must be a text');
  const contactId = optionalText(data, 'contactId', 'deal');
  if (contactId !== '' && findContact(db, contactId).business_id !== business) {
    throw new OperationError(`The contact ${contactId} belongs to another business`);
  }
  return { ...editable(data), id, businessId: business, title, value, stage: stage.trim().toLowerCase(), contactId, createdAt: at, updatedAt: at };
}

function writeDeal(db, record, insert, demo = false) {
  if (!demo && record.contactId !== '') adoptContact(db, record.contactId);
  const values = [record.contactId, record.stage, record.value, record.updatedAt, JSON.stringify(record)];
  if (insert) {
    db.prepare(
      `INSERT INTO crm_deals (contact_id, stage, value, updated_at, record, id, business_id, demo)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
    ).run(...values, record.id, record.businessId, demo ? 1 : 0);
  } else {
    db.prepare('UPDATE crm_deals SET contact_id = ?, stage = ?, value = ?, updated_at = ?, record = ? WHERE id = ?').run(
      ...values,
      record.id,
    );
  }
  return demo ? { ...record, demo: true } : record;
}

function findDeal(db, id) {
  const row = db.prepare('SELECT * FROM crm_deals WHERE id = ?').get(id);
  if (!row) throw new OperationError(`Unknown deal: ${id}`);
  return row;
}

function listDeals(db, contactId, business) {
  if (contactId === '') {
    return db.prepare('SELECT * FROM crm_deals WHERE business_id = ? ORDER BY seq').all(business).map(fromRow);
  }
  return db
    .prepare('SELECT * FROM crm_deals WHERE business_id = ? AND contact_id = ? ORDER BY seq')
    .all(business, contactId)
    .map(fromRow);
}

function createDeal(db, data, business, demo = false) {
  return writeDeal(db, dealRecord(db, data, randomUUID(), business, now()), true, demo);
}

function updateDeal(db, id, changes) {
  const row = findDeal(db, id);
  const old = fromRow(row);
  const record = dealRecord(db, { ...old, ...editable(changes) }, id, row.business_id, old.createdAt);
  record.updatedAt = now();
  return writeDeal(db, record, false, row.demo === 1);
}

function deleteDeal(db, id) {
  findDeal(db, id);
  db.prepare('DELETE FROM crm_deals WHERE id = ?').run(id);
  return null;
}

// The known stages in their order, then any others the deals use.
function pipelineSummary(db, business) {
  const rows = db
    .prepare('SELECT stage, COUNT(*) AS count, SUM(value) AS value FROM crm_deals WHERE business_id = ? GROUP BY stage')
    .all(business);
  const byStage = new Map(rows.map((r) => [r.stage, r]));
  const others = rows.map((r) => r.stage).filter((s) => !STAGES.includes(s)).sort();
  const stages = [...STAGES, ...others].map((stage) => {
    const r = byStage.get(stage);
    return { stage, count: r ? r.count : 0, value: r ? r.value : 0 };
  });
  const open = stages.filter((s) => !CLOSED_STAGES.has(s.stage));
  const sum = (list, key) => list.reduce((n, s) => n + s[key], 0);
  return {
    stages,
    totalCount: sum(stages, 'count'),
    totalValue: sum(stages, 'value'),
    openCount: sum(open, 'count'),
    openValue: sum(open, 'value'),
  };
}

function parseDays(text) {
  if (!/^\d+$/.test(text) || Number(text) > 4294967295) {
    throw new OperationError(`The number of days must be a whole number from 0 to 4294967295: ${text}`);
  }
  return Number(text);
}

// Open deals whose record has not changed for at least `days` days.
function staleDeals(db, days, business, at = Date.now()) {
  const cutoff = new Date(Math.max(at - days * DAY_MS, -8.64e15)).toISOString();
  return db
    .prepare('SELECT * FROM crm_deals WHERE business_id = ? AND updated_at <= ? ORDER BY updated_at, seq')
    .all(business, cutoff)
    .map(fromRow)
    .filter((d) => !CLOSED_STAGES.has(d.stage));
}

// ---- demonstration records ---------------------------------------------------

function clearDemo(db, business) {
  const count = (table) => db.prepare(`DELETE FROM ${table} WHERE business_id = ? AND demo = 1`).run(business).changes;
  // Activities first: those of demo contacts go with them by cascade anyway.
  const activities = count('crm_activities');
  const deals = count('crm_deals');
  const contacts = count('crm_contacts');
  return { contacts, activities, deals };
}

const DEMO_CONTACTS = [
  { name: 'Ada Example', email: 'ada@example.com', company: 'Example Ltd', tags: ['customer', 'demo'] },
  { name: 'Ben Sample', email: 'ben@example.org', company: 'Sample & Co', tags: ['lead', 'demo'] },
  { name: 'Chloe Placeholder', email: 'chloe@example.net', company: 'Example Ltd', tags: ['partner', 'demo'] },
];

function reseedDemo(db, business) {
  clearDemo(db, business);
  const at = now();
  const contacts = DEMO_CONTACTS.map((c) => insertContact(db, contactRecord(c, randomUUID(), business, at), true));
  const inDays = (n) => new Date(Date.now() + n * DAY_MS).toISOString().slice(0, 10);
  createActivity(db, { contactId: contacts[0].id, type: 'call', note: 'Introductory call' }, business, true);
  createActivity(db, { contactId: contacts[1].id, type: 'email', note: 'Send the offer', followUpDate: inDays(3) }, business, true);
  const deals = [
    { title: 'Example Ltd yearly plan', value: 12000, stage: 'proposal', contactId: contacts[0].id },
    { title: 'Sample & Co pilot', value: 2500, stage: 'lead', contactId: contacts[1].id },
    { title: 'Partner referral', value: 800, stage: 'won', contactId: contacts[2].id },
  ].map((d) => createDeal(db, d, business, true));
  return { contacts: contacts.length, activities: 2, deals: deals.length };
}

// ---- operations ----------------------------------------------------------------

// Every CRM operation runs in one write transaction: a failure leaves nothing half done.
function op(name, fn) {
  register(name, (args, ctx) => {
    const db = ctx.db();
    return db.transaction(() => fn(db, args)).immediate();
  });
}

const business = (db, args, index) => businessId(db, requireText(args, index, 'businessId'));

op('crm-businesses-list', (db) => listBusinesses(db));
op('crm-business-create', (db, args) => createBusiness(db, objectArg(args, 0, 'data', 'business')));
op('crm-business-rename', (db, args) =>
  saveBusiness(db, requireText(args, 0, 'id'), { name: requireText(args, 1, 'name') }),
);
op('crm-business-update', (db, args) =>
  saveBusiness(db, requireText(args, 1, 'id'), objectArg(args, 0, 'data', 'business')),
);
op('crm-business-delete', (db, args) => deleteBusiness(db, requireText(args, 0, 'id')));
op('crm-clear-demo', (db, args) => clearDemo(db, business(db, args, 0)));
op('crm-reseed-demo', (db, args) => reseedDemo(db, business(db, args, 0)));

op('crm-contacts-list', (db, args) => listContacts(db, business(db, args, 0)));
op('crm-contact-create', (db, args) => createContact(db, objectArg(args, 0, 'data', 'contact'), business(db, args, 1)));
op('crm-contact-update', (db, args) => updateContact(db, requireText(args, 0, 'id'), objectArg(args, 1, 'data', 'contact')));
op('crm-contact-delete', (db, args) => deleteContact(db, requireText(args, 0, 'id')));
op('crm-contacts-search', (db, args) => searchContacts(db, requireText(args, 0, 'query'), business(db, args, 1)));
op('crm-contacts-bulk-create', (db, args) =>
  bulkCreate(db, parseJson(requireText(args, 0, 'data'), 'contact list'), business(db, args, 1)),
);
op('crm-contacts-summary', (db, args) => contactsSummary(db, business(db, args, 0)));
op('crm-activities-list', (db, args) => listActivities(db, requireText(args, 0, 'contactId'), business(db, args, 1)));
op('crm-activity-create', (db, args) => createActivity(db, objectArg(args, 0, 'data', 'activity'), business(db, args, 1)));
op('crm-tags-list', (db, args) => listTags(db, business(db, args, 0)));
op('crm-followups-list', (db, args) => listFollowUps(db, business(db, args, 0)));

op('crm-deals-list', (db, args) => listDeals(db, requireText(args, 0, 'contactId'), business(db, args, 1)));
op('crm-deal-create', (db, args) => createDeal(db, objectArg(args, 0, 'data', 'deal'), business(db, args, 1)));
op('crm-deal-update', (db, args) => updateDeal(db, requireText(args, 0, 'id'), objectArg(args, 1, 'data', 'deal')));
op('crm-deal-delete', (db, args) => deleteDeal(db, requireText(args, 0, 'id')));
op('crm-pipeline-summary', (db, args) => pipelineSummary(db, business(db, args, 0)));
op('crm-stale-deals', (db, args) => staleDeals(db, parseDays(requireText(args, 0, 'days')), business(db, args, 1)));

module.exports = { STAGES, staleDeals, likeContains, businessId, listContacts };

'use strict';
// Skills: folders holding a SKILL.md, in ~/.dravik/skills (source "user", or
// "plugin" where the catalogue's ownership marker is) and in a workspace's
// .dravik/skills (source "workspace"). A document may open with YAML front
// matter between two "---" lines:
//
//   name, description, version   texts shown in the list
//   enabled                       false leaves the skill out of retrieval
//   credentials                   the credential keys the skill needs
//
// A document whose front matter cannot be read is listed with that sentence
// in its gate and is never eligible; the rest of the list is unaffected.
const fs = require('node:fs');
const path = require('node:path');
const { createHash } = require('node:crypto');
const { getSkillCredential } = require('./credentials');
const store = require('./store');

const SKILL_FILE = 'SKILL.md';
const PLUGIN_MARKER = '.dravik-plugin.json';
const CREDENTIAL_KEY = /^[A-Z][A-Z0-9_]{0,127}$/;
// A skill document larger than this is not read.
const MAX_DOCUMENT_BYTES = 1024 * 1024;

function userSkillsDir() {
  return path.join(store.dataDir(), 'skills');
}

function workspaceSkillsDir(workspaceDir) {
  return path.join(workspaceDir, '.dravik', 'skills');
}

// Splits a document into its front matter (parsed) and body.
function parseDocument(text) {
  const open = /^\uFEFF?---[ \t]*\r?\n/.exec(text);
  if (!open) return { frontmatter: {}, body: text, bodyOffset: 0 };
  const rest = text.slice(open[0].length);
  const close = /^---[ \t]*(\r?\n|$)/m.exec(rest);
  if (!close) throw new Error('front matter has no closing "---" line');
  const yamlText = rest.slice(0, close.index);
  const bodyOffset = open[0].length + close.index + close[0].length;
  const YAML = require('yaml');
  let value;
  try {
    value = YAML.parse(yamlText, { uniqueKeys: true, maxAliasCount: 10 });
  } catch (err) {
    throw new Error(`front matter is not valid YAML: ${err.message.split('\n')[0]}`);
  }
  if (value === null || value === undefined) value = {};
  if (typeof value !== 'object' || Array.isArray(value)) throw new Error('front matter must be a mapping');
  return { frontmatter: value, body: text.slice(bodyOffset), bodyOffset };
}

// The store's record of documents already parsed, so an unchanged document
// skips the YAML reader. Read whole once per listing; new parses are written
// in one transaction at its end. Only good parses are kept.
class DocumentCache {
  constructor(db) {
    this.db = db;
    this.rows = null;
    this.added = [];
  }

  parse(text) {
    if (this.rows === null) {
      this.rows = new Map(
        this.db.prepare('SELECT content_hash, frontmatter, body_offset FROM skill_documents').all()
          .map((r) => [r.content_hash, r]),
      );
    }
    const hash = contentHash(text);
    const row = this.rows.get(hash);
    if (row) return { frontmatter: JSON.parse(row.frontmatter), body: text.slice(row.body_offset) };
    const parsed = parseDocument(text);
    this.added.push([hash, JSON.stringify(parsed.frontmatter), parsed.bodyOffset]);
    return parsed;
  }

  flush() {
    if (this.added.length === 0) return;
    const put = this.db.prepare(
      'INSERT OR REPLACE INTO skill_documents (content_hash, frontmatter, body_offset) VALUES (?, ?, ?)',
    );
    this.db.transaction(() => this.added.forEach((r) => put.run(...r)))();
    this.added = [];
  }
}

function optionalText(fm, key) {
  const v = fm[key];
  if (v === undefined || v === null) return null;
  if (typeof v === 'string') return v;
  if (typeof v === 'number') return String(v);
  throw new Error(`front matter "${key}" must be a text`);
}

function credentialKeys(fm) {
  const v = fm.credentials;
  if (v === undefined || v === null) return [];
  if (!Array.isArray(v) || !v.every((k) => typeof k === 'string' && CREDENTIAL_KEY.test(k))) {
    throw new Error('front matter "credentials" must be a list of keys such as SERVICE_API_KEY');
  }
  return [...new Set(v)];
}

// The document of a skill folder, when it is a regular file, and whether the
// folder carries the plugin marker (only the user's folder has plugins).
function statSkill(dir, name, source) {
  const st = fs.lstatSync(path.join(dir, name, SKILL_FILE), { throwIfNoEntry: false });
  if (!st || !st.isFile()) return null;
  return { st, plugin: source === 'user' && fs.existsSync(path.join(dir, name, PLUGIN_MARKER)) };
}

function readSkill(dir, name, source, cache) {
  const found = statSkill(dir, name, source);
  return found ? skillFromFile(dir, name, source, found, cache) : null;
}

function skillFromFile(dir, name, source, { st, plugin }, cache) {
  const file = path.join(dir, name, SKILL_FILE);
  const entry = { name, description: null, version: null, source, path: path.join(dir, name), enabled: false, eligible: false };
  if (plugin) entry.source = 'plugin';
  if (st.size > MAX_DOCUMENT_BYTES) {
    return { ...entry, gate: { credentials: [], missing: [], error: `${SKILL_FILE} is larger than 1 MiB` }, frontmatter: null, body: '', broken: true };
  }
  const text = fs.readFileSync(file, 'utf8');
  try {
    const { frontmatter, body } = cache ? cache.parse(text) : parseDocument(text);
    const credentials = credentialKeys(frontmatter);
    const enabled = frontmatter.enabled === undefined ? true : frontmatter.enabled;
    if (typeof enabled !== 'boolean') throw new Error('front matter "enabled" must be true or false');
    return {
      ...entry,
      description: optionalText(frontmatter, 'description'),
      version: optionalText(frontmatter, 'version'),
      enabled,
      gate: { credentials, missing: [] },
      frontmatter,
      body,
    };
  } catch (err) {
    return { ...entry, gate: { credentials: [], missing: [], error: `${SKILL_FILE}: ${err.message}` }, frontmatter: null, body: text, broken: true };
  }
}

function skillsIn(dir, source, cache) {
  let names;
  try {
    names = fs.readdirSync(dir, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return [];
    throw err;
  }
  return names
    .filter((d) => d.isDirectory())
    .map((d) => d.name)
    .sort()
    .map((name) => readSkill(dir, name, source, cache))
    .filter(Boolean);
}

// Presence only: the values stay with the credential server.
async function credentialsPresent(keys) {
  const present = new Map();
  await Promise.all(
    keys.map(async (key) => {
      try {
        present.set(key, (await getSkillCredential(key)).trim() !== '');
      } catch {
        present.set(key, false);
      }
    }),
  );
  return present;
}

function applyGates(skills, present) {
  for (const s of skills) {
    if (s.broken) continue;
    s.gate.missing = s.gate.credentials.filter((k) => !present.get(k));
    s.eligible = s.gate.missing.length === 0;
  }
  return skills;
}

async function settleGates(skills) {
  const wanted = [...new Set(skills.flatMap((s) => (s.broken ? [] : s.gate.credentials)))];
  return applyGates(skills, await credentialsPresent(wanted));
}

// Every skill with its gate settled: the user's, then the workspace's. With
// `db`, parsed front matter is kept and reused by document hash.
async function listSkills(workspaceDir, db = null) {
  const cache = db ? new DocumentCache(db) : null;
  const skills = skillsIn(userSkillsDir(), 'user', cache);
  if (workspaceDir) skills.push(...skillsIn(workspaceSkillsDir(workspaceDir), 'workspace', cache));
  if (cache) cache.flush();
  return settleGates(skills);
}

function summary(s) {
  const { name, description, version, source, path: p, enabled, eligible, gate } = s;
  return { name, description, version, source, path: p, enabled, eligible, gate };
}

function detail(s) {
  return { ...summary(s), frontmatter: s.frontmatter, body: s.body };
}

// What retrieval embeds of a skill, and the key its vector is kept under.
function retrievalText(s) {
  return [s.name, s.description || '', s.body].join('\n');
}

function contentHash(text) {
  return createHash('sha256').update(text).digest('hex');
}

module.exports = {
  listSkills, summary, detail, retrievalText, contentHash, parseDocument, userSkillsDir, workspaceSkillsDir,
  DocumentCache, statSkill, SKILL_FILE, skillFromFile, settleGates, credentialsPresent, applyGates,
};

'use strict';
// The skills as retrieval sees them, kept in the store per skills folder and
// embedding model (table skill_index). A load reads the rows of both folders
// in one statement, stats each folder and each skill file, and reads again
// only the documents whose stamp (inode, size, modification and change time)
// moved; the folder is listed again only when its own stamp moved. Vectors
// sit packed in the row, each with the sum of its squares, so ranking needs
// no per-skill look-up.
const fs = require('node:fs');
const path = require('node:path');
const skills = require('./skills');

// A file changed this recently may change again within the same tick of the
// file system's clock without a new stamp: its stamp is not kept, so the next
// load reads it again.
const RACY_MS = 2000;

function stampOf(st) {
  return `${st.ino}:${st.size}:${st.mtimeMs}:${st.ctimeMs}`;
}

function keptStamp(st, now) {
  return Math.max(st.mtimeMs, st.ctimeMs) < now - RACY_MS ? stampOf(st) : null;
}

function floatsOf(buf) {
  if (buf.byteOffset % 4 === 0) return new Float32Array(buf.buffer, buf.byteOffset, buf.byteLength / 4);
  return new Float32Array(Uint8Array.from(buf).buffer);
}

// The sum of squares, added in the order a cosine adds it.
function squares(v) {
  let n = 0;
  for (let i = 0; i < v.length; i += 1) n += v[i] * v[i];
  return n;
}

// A folder that is missing or no folder holds no skills, as listing finds.
function statFolder(dir) {
  try {
    const st = fs.statSync(dir, { throwIfNoEntry: false });
    return st && st.isDirectory() ? st : null;
  } catch (err) {
    if (err.code === 'ENOTDIR') return null;
    throw err;
  }
}

function listNames(dir) {
  return fs
    .readdirSync(dir, { withFileTypes: true })
    .filter((d) => d.isDirectory())
    .map((d) => d.name)
    .sort();
}

function parseRow(row) {
  if (!row) return null;
  try {
    const records = JSON.parse(row.records);
    const floats = floatsOf(row.vectors);
    for (const r of records) {
      if (r.vec) r.vector = floats.subarray(r.vec.off, r.vec.off + r.vec.dims);
    }
    return { stamp: row.stamp, records };
  } catch {
    return null;
  }
}

class Folder {
  constructor(dir, source, row) {
    this.dir = dir;
    this.source = source;
    this.row = row;
    this.records = [];
    this.dirty = false;
  }

  scan(cache, now) {
    const st = statFolder(this.dir);
    if (!st) {
      this.stamp = null;
      this.dirty = this.row !== null && this.row.records.length > 0;
      return;
    }
    const before = new Map((this.row ? this.row.records : []).map((r) => [r.name, r]));
    let names;
    if (this.row && this.row.stamp !== null && this.row.stamp === stampOf(st)) {
      names = this.row.records.map((r) => r.name);
    } else {
      names = listNames(this.dir);
      this.dirty = true;
    }
    this.stamp = keptStamp(st, now);
    this.records = names.map((name) => this.scanOne(name, before.get(name), cache, now));
  }

  scanOne(name, prev, cache, now) {
    const found = skills.statSkill(this.dir, name, this.source);
    if (!found) {
      if (!prev || prev.skill) this.dirty = true;
      return { name, stamp: null, skill: null };
    }
    const stamp = stampOf(found.st);
    if (prev && prev.skill && prev.stamp === stamp) {
      prev.skill = this.unpack(name, prev.skill, found.plugin);
      return prev;
    }
    this.dirty = true;
    const skill = skills.skillFromFile(this.dir, name, this.source, found, cache);
    return { name, stamp: keptStamp(found.st, now), skill };
  }

  // What a record keeps of a skill: the rest follows from the folder.
  static pack(s) {
    const { description, version, enabled, body, broken } = s;
    return { description, version, enabled, credentials: s.gate.credentials, error: s.gate.error, body, broken };
  }

  unpack(name, kept, plugin) {
    const gate = { credentials: kept.credentials, missing: [] };
    if (kept.error !== undefined) gate.error = kept.error;
    const skill = {
      name,
      description: kept.description,
      version: kept.version,
      source: plugin ? 'plugin' : this.source,
      path: `${this.dir}${path.sep}${name}`,
      enabled: kept.enabled,
      eligible: false,
      gate,
      body: kept.body,
    };
    if (kept.broken) skill.broken = true;
    return skill;
  }

  save(put, model) {
    let total = 0;
    for (const r of this.records) if (r.vector) total += r.vector.length;
    const floats = new Float32Array(total);
    let off = 0;
    const kept = this.records.map(({ name, stamp, skill, vector, vec }) => {
      const kept = skill && Folder.pack(skill);
      if (!vector) return { name, stamp, skill: kept };
      floats.set(vector, off);
      const at = { ...vec, off, dims: vector.length };
      off += vector.length;
      return { name, stamp, skill: kept, vec: at };
    });
    put.run(this.dir, model, this.stamp, JSON.stringify(kept), Buffer.from(floats.buffer));
  }
}

// The skills of the user's folder, then the workspace's, as listSkills lists
// them but with gates not yet settled. vector(skill) is its kept vector, if any.
function loadIndex(db, model, workspaceDir) {
  const folders = [new Folder(skills.userSkillsDir(), 'user', null)];
  if (workspaceDir) folders.push(new Folder(skills.workspaceSkillsDir(workspaceDir), 'workspace', null));
  const rows = db
    .prepare('SELECT folder, stamp, records, vectors FROM skill_index WHERE model = ? AND folder IN (?, ?)')
    .all(model, folders[0].dir, folders[folders.length - 1].dir);
  for (const f of folders) f.row = parseRow(rows.find((r) => r.folder === f.dir));
  const cache = new skills.DocumentCache(db);
  const now = Date.now();
  for (const f of folders) f.scan(cache, now);
  cache.flush();
  const bySkill = new Map();
  const list = [];
  for (const f of folders) {
    for (const r of f.records) {
      if (!r.skill) continue;
      bySkill.set(r.skill, { folder: f, record: r });
      list.push(r.skill);
    }
  }
  return {
    skills: list,
    vector(skill) {
      const r = bySkill.get(skill).record;
      return r.vector ? { vector: r.vector, squares: r.vec.squares } : null;
    },
    setVector(skill, vector) {
      const { folder, record } = bySkill.get(skill);
      record.vector = vector;
      record.vec = { squares: squares(vector) };
      folder.dirty = true;
    },
    save() {
      const changed = folders.filter((f) => f.dirty);
      if (changed.length === 0) return;
      const put = db.prepare(
        'INSERT OR REPLACE INTO skill_index (folder, model, stamp, records, vectors) VALUES (?, ?, ?, ?, ?)',
      );
      db.transaction(() => changed.forEach((f) => f.save(put, model)))();
    },
  };
}

module.exports = { loadIndex, squares };

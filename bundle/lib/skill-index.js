'use strict';
// The skills as retrieval sees them, kept in the store per skills folder and
// embedding model (table skill_index). A row holds the folder's stamp, one
// record per skill folder (its document's stamp and what was read from it)
// and a digest for ranking: the names, the credential keys, per skill its
// flags, sum of squares and where its vector sits, the vectors packed one
// after another (as index/value pairs when mostly zero) and the texts a reply
// shows, read only for the skills picked.
//
// The user's folder is written by this program alone, and each of its writes
// (save_skill, delete_skill, the catalogue) adds or removes an entry of that
// folder itself, so while its stamp stands nothing below it moved: a query
// then reads the digest alone. A workspace's folder is changed by the user's
// own tools, so each document there is statted on every query. A folder read
// again rereads only the documents whose stamp (inode, size, modification and
// change time) moved, and is listed again only when its own stamp moved.
const fs = require('node:fs');
const path = require('node:path');
const skills = require('./skills');

// A file changed this recently may change again within the same tick of the
// file system's clock without a new stamp: its stamp is not kept, so the next
// load reads it again.
const RACY_MS = 2000;

const SKILL = 1;
const ENABLED = 2;
const VECTOR = 4;
const SPARSE = 8;
const PLUGIN = 16;
// Per skill in the digest: flags, dimensions, offset and length in floats.
const META = 4;

function stampOf(st) {
  return `${st.ino}:${st.size}:${st.mtimeMs}:${st.ctimeMs}`;
}

function keptStamp(st, now) {
  return Math.max(st.mtimeMs, st.ctimeMs) < now - RACY_MS ? stampOf(st) : null;
}

// A typed view of stored bytes, copied when they do not sit aligned.
function view(Type, buf, byteOffset, count) {
  const at = buf.byteOffset + byteOffset;
  if (at % Type.BYTES_PER_ELEMENT === 0) return new Type(buf.buffer, at, count);
  return new Type(new Uint8Array(buf.buffer, at, count * Type.BYTES_PER_ELEMENT).slice().buffer);
}

// The sum of squares, added in the order a cosine adds it.
function squares(v) {
  let n = 0;
  for (let i = 0; i < v.length; i += 1) n += v[i] * v[i];
  return n;
}

// Dense, or as (index, value) pairs when that is smaller. A zero adds nothing
// to a dot product that starts at +0, so both give the very same sums.
function packVector(v) {
  let nonZero = 0;
  for (let i = 0; i < v.length; i += 1) if (v[i] !== 0) nonZero += 1;
  if (2 * nonZero >= v.length || v.length >= 2 ** 24) return { sparse: false, floats: v };
  const floats = new Float32Array(2 * nonZero);
  let k = 0;
  for (let i = 0; i < v.length; i += 1) {
    if (v[i] === 0) continue;
    floats[k] = i;
    floats[k + 1] = v[i];
    k += 2;
  }
  return { sparse: true, floats };
}

function unpackVector(d, i) {
  const [flags, dims, off, len] = d.meta.subarray(i * META, i * META + META);
  const stored = d.vectors.subarray(off, off + len);
  if (!(flags & SPARSE)) return Float32Array.from(stored);
  const v = new Float32Array(dims);
  for (let k = 0; k < len; k += 2) v[stored[k]] = stored[k + 1];
  return v;
}

// A folder's digest built from its records.
function digestOf(records) {
  const n = records.length;
  const meta = new Uint32Array(n * META);
  const sums = new Float64Array(n);
  const gates = {};
  const packed = [];
  const details = [];
  let total = 0;
  records.forEach((r, i) => {
    const s = r.skill;
    details.push(s ? JSON.stringify([s.description, s.body]) : '');
    if (!s) return;
    let flags = SKILL | (s.enabled ? ENABLED : 0) | (s.source === 'plugin' ? PLUGIN : 0);
    if (!s.broken && s.gate.credentials.length > 0) gates[i] = s.gate.credentials;
    if (r.vector) {
      const p = packVector(r.vector);
      flags |= VECTOR | (p.sparse ? SPARSE : 0);
      meta.set([flags, r.vector.length, total, p.floats.length], i * META);
      sums[i] = r.squares;
      packed.push(p.floats);
      total += p.floats.length;
    } else {
      meta[i * META] = flags;
    }
  });
  const vectors = new Float32Array(total);
  let off = 0;
  for (const p of packed) {
    vectors.set(p, off);
    off += p.length;
  }
  return { names: records.map((r) => r.name), gates, meta, squares: sums, vectors, details };
}

// The stored form: the numbers of the digest in one blob (sums of squares,
// per-skill meta, offsets of the texts), the texts in another.
function digestRow(d) {
  const n = d.names.length;
  const texts = d.details.map((t) => Buffer.from(t, 'utf8'));
  const offsets = new Uint32Array(n + 1);
  texts.forEach((t, i) => {
    offsets[i + 1] = offsets[i] + t.length;
  });
  return {
    names: JSON.stringify(d.names),
    gates: JSON.stringify(d.gates),
    digest: Buffer.concat([d.squares, d.meta, offsets].map((a) => Buffer.from(a.buffer, a.byteOffset, a.byteLength))),
    details: Buffer.concat(texts),
    vectors: Buffer.from(d.vectors.buffer, d.vectors.byteOffset, d.vectors.byteLength),
  };
}

// The digest of a stored row, or null when the row holds none that fits.
function readDigest(row) {
  try {
    const names = JSON.parse(row.names);
    const n = names.length;
    if (!Array.isArray(names) || row.digest.length !== n * (8 + 4 * META + 4) + 4) return null;
    if (row.vectors.length % 4 !== 0) return null;
    const offsets = view(Uint32Array, row.digest, n * (8 + 4 * META), n + 1);
    return {
      names,
      gates: JSON.parse(row.gates),
      squares: view(Float64Array, row.digest, 0, n),
      meta: view(Uint32Array, row.digest, n * 8, n * META),
      vectors: view(Float32Array, row.vectors, 0, row.vectors.length / 4),
      detail: (i) => JSON.parse(row.details.toString('utf8', offsets[i], offsets[i + 1])),
    };
  } catch {
    return null;
  }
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

class Folder {
  constructor(dir, source) {
    this.dir = dir;
    this.source = source;
    // The user's folder changes only by entries of its own coming or going.
    this.trusted = source === 'user';
    this.row = null;
    this.stamp = null;
    // Read skills, set only once the folder was scanned.
    this.records = null;
    this.digest = null;
    this.eligible = null;
    this.dirty = false;
  }

  // The stored digest when the folder's stamp says nothing moved, else a scan.
  load(row, readRecords, cache, now) {
    this.row = row;
    const st = statFolder(this.dir);
    if (st && this.trusted && row && row.stamp !== null && row.stamp === stampOf(st)) {
      this.digest = readDigest(row);
      if (this.digest) {
        this.stamp = row.stamp;
        return;
      }
    }
    this.scan(st, readRecords, cache, now);
  }

  // The records kept in the row, each with its vector unpacked.
  keptRecords(readRecords) {
    if (!this.row) return [];
    try {
      const records = JSON.parse(readRecords(this.dir));
      const d = readDigest(this.row);
      if (!d || d.names.length !== records.length) return records.map((r) => ({ ...r, skill: null }));
      records.forEach((r, i) => {
        if (d.meta[i * META] & VECTOR) {
          r.vector = unpackVector(d, i);
          r.squares = d.squares[i];
        }
      });
      return records;
    } catch {
      return [];
    }
  }

  scan(st, readRecords, cache, now) {
    this.digest = null;
    const kept = this.keptRecords(readRecords);
    if (!st) {
      this.stamp = null;
      this.dirty = kept.length > 0;
      this.records = [];
      return;
    }
    const before = new Map(kept.map((r) => [r.name, r]));
    let names;
    if (this.row && this.row.stamp !== null && this.row.stamp === stampOf(st)) {
      names = kept.map((r) => r.name);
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

  skills() {
    return this.records ? this.records.filter((r) => r.skill).map((r) => r.skill) : [];
  }

  // Whether each skill of a digest read from the store passes its gate.
  settleDigest(present) {
    const { meta, gates } = this.digest;
    const n = this.digest.names.length;
    this.eligible = new Uint8Array(n);
    for (let i = 0; i < n; i += 1) {
      const keys = gates[i];
      this.eligible[i] = meta[i * META] & SKILL && (!keys || keys.every((k) => present.get(k))) ? 1 : 0;
    }
  }

  // A retrievable skill whose vector the digest lacks.
  lacksVector() {
    const { meta } = this.digest;
    for (let i = 0; i < this.eligible.length; i += 1) {
      if (this.eligible[i] && meta[i * META] & ENABLED && !(meta[i * META] & VECTOR)) return true;
    }
    return false;
  }

  // The digest of scanned records, with their settled gates.
  ranked() {
    if (!this.digest) {
      this.digest = digestOf(this.records);
      this.eligible = Uint8Array.from(this.records, (r) => (r.skill && r.skill.eligible ? 1 : 0));
      const texts = this.digest.details;
      this.digest.detail = (i) => JSON.parse(texts[i]);
    }
    return this.digest;
  }

  save(put, model) {
    const kept = this.records.map(({ name, stamp, skill }) => ({ name, stamp, skill: skill && Folder.pack(skill) }));
    const row = digestRow(this.ranked());
    put.run(this.dir, model, this.stamp, JSON.stringify(kept), row.names, row.gates, row.digest, row.details, row.vectors);
  }
}

// Which credential keys have a value: one look-up per key.
async function settleFolders(folders) {
  const scanned = folders.filter((f) => f.records);
  const keys = new Set(scanned.flatMap((f) => f.skills()).flatMap((s) => (s.broken ? [] : s.gate.credentials)));
  for (const f of folders) if (!f.records) Object.values(f.digest.gates).forEach((ks) => ks.forEach((k) => keys.add(k)));
  const present = await skills.credentialsPresent([...keys]);
  for (const f of folders) {
    if (f.records) skills.applyGates(f.skills(), present);
    else f.settleDigest(present);
  }
}

const collator = new Intl.Collator();

// Best first by score, then by name as localeCompare orders them, then in
// listing order: the order a stable sort on score and name gives.
function before(a, b) {
  return b.score - a.score || collator.compare(a.name, b.name) || a.seq - b.seq;
}

// The skills of the user's folder, then the workspace's.
function loadIndex(db, model, workspaceDir) {
  const folders = [new Folder(skills.userSkillsDir(), 'user')];
  if (workspaceDir) folders.push(new Folder(skills.workspaceSkillsDir(workspaceDir), 'workspace'));
  const rows = db
    .prepare(
      'SELECT folder, stamp, names, gates, digest, details, vectors FROM skill_index WHERE model = ? AND folder IN (?, ?)',
    )
    .all(model, folders[0].dir, folders[folders.length - 1].dir);
  const records = db.prepare('SELECT records FROM skill_index WHERE folder = ? AND model = ?').pluck();
  const readRecords = (dir) => records.get(dir, model);
  const cache = new skills.DocumentCache(db);
  const now = Date.now();
  for (const f of folders) f.load(rows.find((r) => r.folder === f.dir) || null, readRecords, cache, now);
  cache.flush();

  const bySkill = new Map();
  const index = {
    // Gates settled; a stored digest with a retrievable skill it has no
    // vector for is scanned, so that skill can be embedded.
    async settle() {
      await settleFolders(folders);
      for (const f of folders) {
        if (f.records || !f.lacksVector()) continue;
        f.scan(statFolder(f.dir), readRecords, cache, Date.now());
        await skills.settleGates(f.skills());
      }
      cache.flush();
      for (const f of folders) for (const r of f.records || []) if (r.skill) bySkill.set(r.skill, { folder: f, record: r });
    },
    counts() {
      let all = 0;
      let usable = 0;
      for (const f of folders) {
        if (f.records) {
          for (const s of f.skills()) {
            all += 1;
            if (s.enabled && s.eligible) usable += 1;
          }
          continue;
        }
        const { meta } = f.digest;
        for (let i = 0; i < f.eligible.length; i += 1) {
          if (meta[i * META] & SKILL) all += 1;
          if (f.eligible[i] && meta[i * META] & ENABLED) usable += 1;
        }
      }
      return { skills: all, usable };
    },
    // Retrievable skills of scanned folders without a vector.
    missing() {
      return folders.flatMap((f) => f.skills().filter((s) => s.enabled && s.eligible && !bySkill.get(s).record.vector));
    },
    setVector(skill, vector) {
      const { folder, record } = bySkill.get(skill);
      record.vector = vector;
      record.squares = squares(vector);
      folder.digest = null;
      folder.dirty = true;
    },
    save() {
      const changed = folders.filter((f) => f.dirty);
      if (changed.length === 0) return;
      const put = db.prepare(
        `INSERT OR REPLACE INTO skill_index (folder, model, stamp, records, names, gates, digest, details, vectors)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      );
      for (const f of changed) f.ranked();
      db.transaction(() => changed.forEach((f) => f.save(put, model)))();
    },
    // The best `top` retrievable skills by cosine similarity to `query`, those
    // scoring below `min` left out.
    rank(query, top, min) {
      const q = Float64Array.from(query);
      const querySquares = squares(query);
      const used = [];
      for (let i = 0; i < q.length; i += 1) if (q[i] !== 0) used.push(i);
      const best = [];
      let seq = 0;
      for (const f of folders) {
        const d = f.ranked();
        const { meta, vectors, squares: sums } = d;
        for (let i = 0; i < f.eligible.length; i += 1) {
          const flags = meta[i * META];
          if (!f.eligible[i] || !(flags & ENABLED) || !(flags & VECTOR)) continue;
          seq += 1;
          let score = 0;
          if (meta[i * META + 1] === q.length) {
            const off = meta[i * META + 2];
            let dot = 0;
            if (flags & SPARSE) {
              const end = off + meta[i * META + 3];
              for (let k = off; k < end; k += 2) dot += q[vectors[k]] * vectors[k + 1];
            } else {
              for (const k of used) dot += q[k] * vectors[off + k];
            }
            const vs = sums[i];
            score = querySquares === 0 || vs === 0 ? 0 : dot / Math.sqrt(querySquares * vs);
          }
          if (!(score >= min)) continue;
          const c = { folder: f, i, score, name: d.names[i], seq };
          if (best.length === top && before(best[top - 1], c) <= 0) continue;
          let at = best.length;
          while (at > 0 && before(best[at - 1], c) > 0) at -= 1;
          best.splice(at, 0, c);
          if (best.length > top) best.pop();
        }
      }
      return best.map(({ folder, i, score, name }) => {
        const [description, body] = folder.digest.detail(i);
        const plugin = folder.digest.meta[i * META] & PLUGIN;
        return { name, source: plugin ? 'plugin' : folder.source, path: `${folder.dir}${path.sep}${name}`, description, body, score };
      });
    },
  };
  return index;
}

module.exports = { loadIndex, squares };

'use strict';
// The skills as retrieval sees them, kept in the store per skills folder and
// embedding model (table skill_index). A row holds the folder's stamp, the
// names of its skill folders with the stamps of their documents, one record
// per skill folder (what was read from it) and a digest for ranking: the
// credential keys, per skill its flags, sum of squares and where its vector
// sits, the vectors packed one after another (as index/value pairs when
// mostly zero), and apart the texts a reply shows, read only for the skills
// picked.
//
// A query stats each folder and each document: while none moved, it reads
// the digest and nothing else. Documents are edited in place by the user's
// own editors, so the folder's stamp alone cannot tell. The plugin marker is
// not looked at then: only the catalogue writes it, and it does so through
// the skills folder, whose stamp moves. A folder that moved is read again:
// only the documents whose stamp (inode, size, modification and change time)
// moved are reread, and the folder is listed again only when its own stamp
// moved.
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
  let total = 0;
  records.forEach((r, i) => {
    const s = r.skill;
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
  return {
    n,
    name: (i) => records[i].name,
    detail: (i) => ({ description: records[i].skill.description, body: records[i].skill.body }),
    gates,
    meta,
    squares: sums,
    vectors,
  };
}

// How many skills surely take part (enabled, a vector, no credential to
// check), and whether every enabled skill has its vector.
function readiness(d) {
  let ready = 0;
  let complete = 1;
  for (let i = 0; i < d.n; i += 1) {
    const flags = d.meta[i * META];
    if (!(flags & ENABLED)) continue;
    if (!(flags & VECTOR)) complete = 0;
    else if (!d.gates[i]) ready += 1;
  }
  return { ready, complete };
}

function bytesOf(a) {
  return Buffer.from(a.buffer, a.byteOffset, a.byteLength);
}

// Per record the stamp of its document as four numbers: -1 first where the
// folder held no document, NaN where the stamp was too fresh to keep.
function fileStamps(records) {
  const out = new Float64Array(records.length * 4);
  records.forEach((r, i) => {
    if (!r.skill) out[i * 4] = -1;
    else if (r.stamp === null) out[i * 4] = NaN;
    else out.set(r.stamp.split(':').map(Number), i * 4);
  });
  return out;
}

// The stored form: the names joined by NUL (which no file name holds) and
// the documents' stamps, read first; the numbers of the digest (sums of
// squares, per-skill meta) and the vectors, read once the folder checked out;
// the texts a reply shows, one row per skill, read for the skills picked.
function digestRow(d, records) {
  const texts = [];
  for (let i = 0; i < d.n; i += 1) {
    if (d.meta[i * META] & ENABLED) {
      const { description, body } = d.detail(i);
      texts.push([i, JSON.stringify([description, body])]);
    }
  }
  return {
    ...readiness(d),
    names: records.map((r) => r.name).join('\0'),
    stamps: bytesOf(fileStamps(records)),
    gates: JSON.stringify(d.gates),
    digest: Buffer.concat([d.squares, d.meta].map(bytesOf)),
    vectors: bytesOf(d.vectors),
    texts,
  };
}

// The digest of a stored row, or null when the row holds none that fits.
// Texts are read only for the skills that need them.
function readDigest(row, names, readText) {
  try {
    const n = names.length;
    if (row.digest.length !== n * (8 + 4 * META) || row.vectors.length % 4 !== 0) return null;
    return {
      n,
      name: (i) => names[i],
      detail: (i) => {
        const [description, body] = JSON.parse(readText(i));
        return { description, body };
      },
      gates: JSON.parse(row.gates),
      squares: view(Float64Array, row.digest, 0, n),
      meta: view(Uint32Array, row.digest, n * 8, n * META),
      vectors: view(Float32Array, row.vectors, 0, row.vectors.length / 4),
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
  constructor(dir, source, store) {
    this.dir = dir;
    this.source = source;
    this.store = store;
    this.names = null;
    this.stamp = null;
    // Read skills, set only once the folder was scanned.
    this.records = null;
    this.digest = null;
    this.eligible = null;
    this.dirty = false;
  }

  // Stats the folder; scans it unless its stamp says nothing moved, in which
  // case the stored digest is read later, by read().
  open(quick, cache, now) {
    this.quick = quick;
    const st = statFolder(this.dir);
    if (st && quick && quick.stamp !== null && quick.stamp === stampOf(st)) {
      this.names = quick.count > 0 ? quick.names.split('\0') : [];
      if (this.documentsStand(quick)) {
        this.stamp = quick.stamp;
        return;
      }
    }
    this.scan(st, cache, now);
  }

  // Whether every document still has its kept stamp and no folder gained one.
  documentsStand(quick) {
    const { names, dir } = this;
    if (names.length !== quick.count || quick.stamps.length !== names.length * 32) return false;
    const kept = view(Float64Array, quick.stamps, 0, names.length * 4);
    for (let i = 0; i < names.length; i += 1) {
      const st = fs.lstatSync(`${dir}${path.sep}${names[i]}${path.sep}${skills.SKILL_FILE}`, { throwIfNoEntry: false });
      const file = st !== undefined && st.isFile();
      const k = i * 4;
      if (kept[k] === -1) {
        if (file) return false;
        continue;
      }
      if (!file || st.ino !== kept[k] || st.size !== kept[k + 1] || st.mtimeMs !== kept[k + 2] || st.ctimeMs !== kept[k + 3]) {
        return false;
      }
    }
    return true;
  }

  // What a query may count on before the digest is read.
  readiness() {
    return this.records ? readiness(this.ranked()) : { ready: this.quick.ready, complete: this.quick.complete };
  }

  read(cache) {
    if (this.digest || this.records) return;
    this.digest = this.store.digest(this.dir, this.names);
    if (!this.digest) this.scan(statFolder(this.dir), cache, Date.now());
  }

  // The records kept in the row, each with its vector unpacked.
  keptRecords() {
    if (!this.quick) return [];
    try {
      const records = JSON.parse(this.store.records(this.dir));
      const d = this.store.digest(this.dir, records.map((r) => r.name));
      if (!d) return records.map((r) => ({ ...r, skill: null }));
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

  scan(st, cache, now) {
    this.digest = null;
    const kept = this.keptRecords();
    if (!st) {
      this.stamp = null;
      this.dirty = kept.length > 0;
      this.records = [];
      return;
    }
    const before = new Map(kept.map((r) => [r.name, r]));
    let names;
    if (this.quick && this.quick.stamp !== null && this.quick.stamp === stampOf(st)) {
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
    const { meta, gates, n } = this.digest;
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
    if (!this.digest) this.digest = digestOf(this.records);
    if (this.records) this.eligible = Uint8Array.from(this.records, (r) => (r.skill && r.skill.eligible ? 1 : 0));
    return this.digest;
  }

  save() {
    const kept = this.records.map(({ name, stamp, skill }) => ({ name, stamp, skill: skill && Folder.pack(skill) }));
    this.store.put(this.dir, this.stamp, JSON.stringify(kept), digestRow(this.ranked(), this.records), this.records.length);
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

// Prepared once per store: a query is short enough for preparing to show.
const prepared = new WeakMap();

function statementsOf(db) {
  let st = prepared.get(db);
  if (!st) {
    st = {
      quick: db.prepare(
        'SELECT folder, stamp, ready, complete, count, names, stamps FROM skill_index WHERE model = ? AND folder IN (?, ?)',
      ),
      digest: db.prepare('SELECT gates, digest, vectors FROM skill_index WHERE folder = ? AND model = ?'),
      records: db.prepare('SELECT records FROM skill_index WHERE folder = ? AND model = ?').pluck(),
      text: db.prepare('SELECT detail FROM skill_index_texts WHERE folder = ? AND model = ? AND pos = ?').pluck(),
    };
    prepared.set(db, st);
  }
  return st;
}

// The statements on skill_index for one model.
function storeOf(db, model) {
  const st = statementsOf(db);
  return {
    quick: (dirs) => st.quick.all(model, dirs[0], dirs[dirs.length - 1]),
    digest(dir, names) {
      const row = st.digest.get(dir, model);
      return row ? readDigest(row, names, (i) => st.text.get(dir, model, i)) : null;
    },
    records: (dir) => st.records.get(dir, model),
    put(dir, stamp, records, row, count) {
      db.prepare(
        `INSERT OR REPLACE INTO skill_index
           (folder, model, stamp, records, ready, complete, count, names, stamps, gates, digest, vectors)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      ).run(dir, model, stamp, records, row.ready, row.complete, count, row.names, row.stamps, row.gates, row.digest, row.vectors);
      db.prepare('DELETE FROM skill_index_texts WHERE folder = ? AND model = ?').run(dir, model);
      const add = db.prepare('INSERT INTO skill_index_texts (folder, model, pos, detail) VALUES (?, ?, ?, ?)');
      for (const [pos, detail] of row.texts) add.run(dir, model, pos, detail);
    },
  };
}

// The skills of the user's folder, then the workspace's. Opening stats the
// folders and scans those that may have moved; the stored digests of the
// rest are read by settle().
function loadIndex(db, model, workspaceDir) {
  const store = storeOf(db, model);
  const folders = [new Folder(skills.userSkillsDir(), 'user', store)];
  if (workspaceDir) folders.push(new Folder(skills.workspaceSkillsDir(workspaceDir), 'workspace', store));
  const quick = store.quick(folders.map((f) => f.dir));
  const cache = new skills.DocumentCache(db);
  const now = Date.now();
  for (const f of folders) f.open(quick.find((r) => r.folder === f.dir) || null, cache, now);
  cache.flush();

  const bySkill = new Map();
  const index = {
    // True when the answer surely needs the message's vector and no skill's:
    // some skill takes part whatever the gates say, and every enabled skill
    // has its vector.
    needsOnlyTheMessage() {
      const states = folders.map((f) => f.readiness());
      return states.every((s) => s.complete) && states.some((s) => s.ready > 0);
    },
    // Gates settled; a stored digest with a retrievable skill it has no
    // vector for is scanned, so that skill can be embedded.
    async settle() {
      for (const f of folders) f.read(cache);
      await settleFolders(folders);
      for (const f of folders) {
        if (f.records || !f.lacksVector()) continue;
        f.scan(statFolder(f.dir), cache, Date.now());
        await skills.settleGates(f.skills());
      }
      cache.flush();
      for (const f of folders) for (const r of f.records || []) if (r.skill) bySkill.set(r.skill, { folder: f, record: r });
    },
    counts() {
      let all = 0;
      let usable = 0;
      for (const f of folders) {
        const { meta } = f.ranked();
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
      if (changed.length > 0) db.transaction(() => changed.forEach((f) => f.save()))();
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
        const { meta, vectors, squares: sums, name } = f.ranked();
        const { eligible } = f;
        for (let i = 0; i < eligible.length; i += 1) {
          const flags = meta[i * META];
          if (!eligible[i] || !(flags & ENABLED) || !(flags & VECTOR)) continue;
          seq += 1;
          let score = 0;
          if (meta[i * META + 1] === q.length) {
            const off = meta[i * META + 2];
            let dot = 0;
            if (flags & SPARSE) {
              const end = off + meta[i * META + 3];
              for (let k = off; k < end; k += 2) dot += q[vectors[k] | 0] * vectors[k + 1];
            } else {
              for (const k of used) dot += q[k] * vectors[off + k];
            }
            const vs = sums[i];
            score = querySquares === 0 || vs === 0 ? 0 : dot / Math.sqrt(querySquares * vs);
          }
          if (!(score >= min)) continue;
          if (best.length === top && best[top - 1].score > score) continue;
          const c = { folder: f, i, score, name: name(i), seq };
          if (best.length === top && before(best[top - 1], c) <= 0) continue;
          let at = best.length;
          while (at > 0 && before(best[at - 1], c) > 0) at -= 1;
          best.splice(at, 0, c);
          if (best.length > top) best.pop();
        }
      }
      return best.map(({ folder, i, score, name }) => {
        const { description, body } = folder.digest.detail(i);
        const plugin = folder.digest.meta[i * META] & PLUGIN;
        return { name, source: plugin ? 'plugin' : folder.source, path: `${folder.dir}${path.sep}${name}`, description, body, score };
      });
    },
  };
  return index;
}

module.exports = { loadIndex, squares };

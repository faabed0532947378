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
// While the core's watch over the user's skills folder hands the token the
// row was last checked under, nothing there moved: a query reads the digest
// and nothing else, not even a stat. Otherwise, and for a workspace's
// folder, it stats the folder and each document: while none moved, it reads
// the digest. Documents are edited in place by the user's own editors, so
// the folder's stamp alone cannot tell. The plugin marker is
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
// Bytes per skill in the stored digest: the sum of squares, the meta and its
// place among the folder's names in the collator's order.
const DIGEST_BYTES = 8 + 4 * META + 4;

const collator = new Intl.Collator();

// What the order of names depends on: a stored order is used only under the
// very same collation, else names are compared again.
const COLLATION = JSON.stringify([
  process.versions.icu,
  process.versions.unicode,
  process.versions.cldr,
  collator.resolvedOptions(),
]);

// Per skill its place among the names in the collator's order, ties in
// listing order: the order in which ranking breaks equal scores.
function orderOf(names) {
  const order = new Uint32Array(names.length);
  names
    .map((_, i) => i)
    .sort((a, b) => collator.compare(names[a], names[b]) || a - b)
    .forEach((i, place) => {
      order[i] = place;
    });
  return order;
}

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

// A vector mostly of zeros is kept by dimension instead, in columns across
// the folder's skills: per dimension the skills with a value there and the
// values. Ranking then visits only the query's dimensions; a skill's dot
// product still adds its terms in the order of its dimensions, and the terms
// it leaves out are zeros, which add nothing to a sum that starts at +0, so
// the sums are the very same.
function mostlyZero(v) {
  let nonZero = 0;
  for (let i = 0; i < v.length; i += 1) if (v[i] !== 0) nonZero += 1;
  return 2 * nonZero < v.length;
}

// Columns of the sparse vectors: start[d]..start[d + 1] index into skill and
// value for dimension d.
function columnsOf(sparse) {
  let width = 0;
  for (const [, v] of sparse) width = Math.max(width, v.length);
  const start = new Uint32Array(width + 1);
  for (const [, v] of sparse) for (let d = 0; d < v.length; d += 1) if (v[d] !== 0) start[d + 1] += 1;
  for (let d = 0; d < width; d += 1) start[d + 1] += start[d];
  const skill = new Uint32Array(start[width]);
  const value = new Float32Array(start[width]);
  const fill = start.slice(0, width);
  for (const [i, v] of sparse) {
    for (let d = 0; d < v.length; d += 1) {
      if (v[d] === 0) continue;
      skill[fill[d]] = i;
      value[fill[d]] = v[d];
      fill[d] += 1;
    }
  }
  return { width, start, skill, value };
}

// Every skill's vector as it was kept, null where it has none.
function unpackAll(d) {
  const out = new Array(d.n).fill(null);
  for (let i = 0; i < d.n; i += 1) {
    const [flags, dims, off, len] = d.meta.subarray(i * META, i * META + META);
    if (!(flags & VECTOR)) continue;
    out[i] = flags & SPARSE ? new Float32Array(dims) : Float32Array.from(d.vectors.subarray(off, off + len));
  }
  d.eachEntry((skill, dim, value) => {
    out[skill][dim] = value;
  });
  return out;
}

// The columns of a digest, as ranking reads them: per dimension the skills
// and their values, the values either as they are or, with `dict`, as codes
// into it.
function columnAccess({ width, start, skill, value, dict = null }) {
  return {
    // Adds q[d] times each skill's value at d into dots[skill], for the
    // dimensions `dims` in their order: no view is made of any column.
    accumulate(dims, q, dots) {
      for (const d of dims) {
        if (d >= width) continue;
        const qd = q[d];
        const end = start[d + 1];
        if (dict) for (let e = start[d]; e < end; e += 1) dots[skill[e]] += qd * dict[value[e]];
        else for (let e = start[d]; e < end; e += 1) dots[skill[e]] += qd * value[e];
      }
    },
    // Calls fn(skill, dim, value) for every entry, with the value as it is.
    eachEntry(fn) {
      for (let d = 0; d < width; d += 1) {
        for (let e = start[d]; e < start[d + 1]; e += 1) fn(skill[e], d, dict ? dict[value[e]] : value[e]);
      }
    },
  };
}

// A folder's digest built from its records.
function digestOf(records) {
  const n = records.length;
  const meta = new Uint32Array(n * META);
  const sums = new Float64Array(n);
  const gates = {};
  const packed = [];
  const sparse = [];
  let total = 0;
  records.forEach((r, i) => {
    const s = r.skill;
    if (!s) return;
    let flags = SKILL | (s.enabled ? ENABLED : 0) | (s.source === 'plugin' ? PLUGIN : 0);
    if (!s.broken && s.gate.credentials.length > 0) gates[i] = s.gate.credentials;
    if (r.vector) {
      sums[i] = r.squares;
      if (mostlyZero(r.vector)) {
        meta.set([flags | VECTOR | SPARSE, r.vector.length, 0, 0], i * META);
        sparse.push([i, r.vector]);
      } else {
        meta.set([flags | VECTOR, r.vector.length, total, r.vector.length], i * META);
        packed.push(r.vector);
        total += r.vector.length;
      }
    } else {
      meta[i * META] = flags;
    }
  });
  const columns = columnsBlob(columnsOf(sparse), n);
  const vectors = new Float32Array(total);
  let off = 0;
  for (const p of packed) {
    vectors.set(p, off);
    off += p.length;
  }
  return {
    n,
    name: (i) => records[i].name,
    detail: (i) => ({ name: records[i].name, description: records[i].skill.description, body: records[i].skill.body }),
    gates,
    meta,
    squares: sums,
    order: orderOf(records.map((r) => r.name)),
    vectors,
    // Kept as stored, so ranking meets the very same kinds of arrays in
    // both.
    columnsBlob: columns,
    ...columnAccess(readColumns(columns)),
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

// The stored form: the numbers of the digest (sums of squares, per-skill
// meta, the order of the names) and the vectors, which every query reads;
// the names joined by NUL (which no file name holds) and the documents'
// stamps, read to check the folder against the documents; the texts a reply
// shows, one row per skill with its name, read for the skills picked.
function digestRow(d, records) {
  const texts = [];
  for (let i = 0; i < d.n; i += 1) {
    if (d.meta[i * META] & ENABLED) {
      const { name, description, body } = d.detail(i);
      texts.push([i, JSON.stringify([description, body, name])]);
    }
  }
  return {
    ...readiness(d),
    collation: COLLATION,
    names: Buffer.from(records.map((r) => r.name).join('\0')),
    stamps: bytesOf(fileStamps(records)),
    gates: JSON.stringify(d.gates),
    digest: Buffer.concat([d.squares, d.meta, d.order].map(bytesOf)),
    columns: d.columnsBlob,
    vectors: bytesOf(d.vectors),
    texts,
  };
}

// The columns as stored: their count, the size of a skill number and of a
// value, the values' dictionary, where each column starts, then the skills
// (two bytes each while they fit, as every query reads them all) and the
// values of all of them. Vectors made of few distinct values, as counts of
// words are, keep each value once and a one- or two-byte code per entry:
// the same numbers in half the bytes or less.
function columnsBlob({ width, start, skill, value: values }, n) {
  const entries = start[width];
  const Ids = n <= 0xffff ? Uint16Array : Uint32Array;
  const ids = new Ids(padded(entries, Ids));
  ids.set(skill);
  // By bit pattern, so each code stands for the very value.
  const bits = new Uint32Array(values.buffer);
  const codes = new Map();
  for (let e = 0; e < entries && codes.size <= 0x10000; e += 1) if (!codes.has(bits[e])) codes.set(bits[e], codes.size);
  let dict = new Float32Array(0);
  let stored = values;
  if (codes.size > 0 && codes.size <= 0x10000) {
    dict = new Float32Array(Uint32Array.from(codes.keys()).buffer);
    const Codes = codes.size <= 0x100 ? Uint8Array : Uint16Array;
    stored = new Codes(padded(entries, Codes));
    for (let e = 0; e < entries; e += 1) stored[e] = codes.get(bits[e]);
  }
  const header = Uint32Array.of(width, Ids.BYTES_PER_ELEMENT, stored.BYTES_PER_ELEMENT, dict.length);
  return Buffer.concat([header, dict, start, ids, stored].map(bytesOf));
}

// Elements for `count` of a type, padded to whole words so what follows
// them sits aligned.
function padded(count, Type) {
  return Math.ceil((count * Type.BYTES_PER_ELEMENT) / 4) * (4 / Type.BYTES_PER_ELEMENT);
}

const VALUE_TYPES = { 1: Uint8Array, 2: Uint16Array, 4: Float32Array };

// The columns of a stored row, or null when they do not add up. A skill
// number past the end is not checked for, nor a code past the dictionary:
// ranking writes no typed array out of its bounds, a lost value makes a
// score that is no number, which no ranking keeps, and unpacking fails into
// a rescan.
function readColumns(buf) {
  if (buf.length < 20 || buf.length % 4 !== 0) return null;
  const [width, idBytes, valueBytes, dictCount] = view(Uint32Array, buf, 0, 4);
  const Values = VALUE_TYPES[valueBytes];
  if ((idBytes !== 2 && idBytes !== 4) || !Values || (valueBytes === 4) !== (dictCount === 0)) return null;
  const startAt = 16 + 4 * dictCount;
  if (buf.length < startAt + 4 * (width + 1)) return null;
  const start = view(Uint32Array, buf, startAt, width + 1);
  const entries = start[width];
  const idsAt = startAt + 4 * (width + 1);
  const valuesAt = idsAt + 4 * Math.ceil((entries * idBytes) / 4);
  if (start[0] !== 0 || buf.length !== valuesAt + 4 * Math.ceil((entries * valueBytes) / 4)) return null;
  for (let dim = 0; dim < width; dim += 1) if (start[dim] > start[dim + 1]) return null;
  return {
    width,
    start,
    skill: view(idBytes === 2 ? Uint16Array : Uint32Array, buf, idsAt, entries),
    value: view(Values, buf, valuesAt, entries),
    dict: dictCount > 0 ? view(Float32Array, buf, 16, dictCount) : null,
  };
}

// Thrown where a part of a stored row is read after another run replaced
// the row: ranking then gives way to a fresh read of the folders.
class ReplacedRow extends Error {}

// The digest of a stored row of `n` skills, or null when the row holds none
// that fits. Names and texts are read only where they are needed, from the
// same generation of the row: `readNames` gives the names joined and
// `readText` one skill's texts, each undefined once another run replaced it.
function readDigest(row, n, { readNames, readText }) {
  try {
    if (row.digest.length !== n * DIGEST_BYTES || row.vectors.length % 4 !== 0) return null;
    const columns = readColumns(row.columns);
    if (!columns) return null;
    let names = null;
    return {
      n,
      name(i) {
        if (!names) {
          const joined = n > 0 ? readNames() : Buffer.alloc(0);
          if (joined === undefined) throw new ReplacedRow();
          names = n > 0 ? joined.toString('utf8').split('\0') : [];
        }
        return names[i];
      },
      detail: (i) => {
        const text = readText(i);
        if (text === undefined) throw new ReplacedRow();
        const [description, body, name] = JSON.parse(text);
        return { name, description, body };
      },
      gates: JSON.parse(row.gates),
      squares: view(Float64Array, row.digest, 0, n),
      meta: view(Uint32Array, row.digest, n * 8, n * META),
      // Kept only while names still sort as they did when it was made.
      order: row.collation === COLLATION ? view(Uint32Array, row.digest, n * (8 + 4 * META), n) : null,
      vectors: view(Float32Array, row.vectors, 0, row.vectors.length / 4),
      ...columnAccess(columns),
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
    // The watch's token, for the user's folder when the core hands one.
    this.vouched = null;
    // Counts of a digest read from the store, once its gates are settled.
    this.tally = null;
    // What ranking visits, made once per digest by candidates().
    this.visit = null;
  }

  // Takes the row as it stands while `vouched`, the watch's token, is the
  // one it was checked under. Else stats the folder and scans it unless its
  // stamp and its documents' say nothing moved. The stored digest is read
  // later, by read().
  open(quick, cache, now, vouched, rescan) {
    this.quick = quick;
    this.vouched = vouched;
    if (!rescan && vouched && quick && quick.watch === vouched) return;
    const st = statFolder(this.dir);
    if (!rescan && st && quick && quick.stamp !== null && quick.stamp === stampOf(st)) {
      const { names, stamps } = this.store.listing(this.dir);
      this.names = quick.count > 0 ? names.toString('utf8').split('\0') : [];
      if (this.documentsStand(quick.count, stamps)) {
        this.stamp = quick.stamp;
        return;
      }
    }
    this.scan(st, cache, now);
  }

  // Whether every document still has its kept stamp and no folder gained one.
  documentsStand(count, stamps) {
    const { names, dir } = this;
    if (names.length !== count || stamps.length !== names.length * 32) return false;
    const kept = view(Float64Array, stamps, 0, names.length * 4);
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
    this.digest = this.store.digest(this.dir, this.quick.count);
    if (!this.digest) this.scan(statFolder(this.dir), cache, Date.now());
  }

  // The records kept in the row, each with its vector unpacked.
  keptRecords() {
    if (!this.quick) return [];
    try {
      const records = JSON.parse(this.store.records(this.dir));
      const d = this.store.digest(this.dir, records.length);
      if (!d) return records.map((r) => ({ ...r, skill: null }));
      const vectors = unpackAll(d);
      records.forEach((r, i) => {
        if (vectors[i]) {
          r.vector = vectors[i];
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
  // Only the few skills with credential keys are looked up by number. The
  // counts and whether a retrievable skill lacks its vector come with it.
  settleDigest(present) {
    const { meta, gates, n } = this.digest;
    // Only the few skills with credential keys can be shut out by a gate.
    const shut = new Set();
    for (const [i, keys] of Object.entries(gates)) if (!keys.every((k) => present.get(k))) shut.add(Number(i));
    const eligible = new Uint8Array(n);
    let skillCount = 0;
    let usable = 0;
    let lacks = false;
    for (let i = 0; i < n; i += 1) {
      const flags = meta[i * META];
      if (!(flags & SKILL)) continue;
      skillCount += 1;
      if (shut.size > 0 && shut.has(i)) continue;
      eligible[i] = 1;
      if (!(flags & ENABLED)) continue;
      usable += 1;
      if (!(flags & VECTOR)) lacks = true;
    }
    this.eligible = eligible;
    this.tally = { skills: skillCount, usable, lacks };
  }

  // A retrievable skill whose vector the digest lacks.
  lacksVector() {
    return this.tally.lacks;
  }

  // The digest of scanned records, with their settled gates.
  ranked() {
    if (!this.digest) this.digest = digestOf(this.records);
    if (this.records) this.eligible = Uint8Array.from(this.records, (r) => (r.skill && r.skill.eligible ? 1 : 0));
    return this.digest;
  }

  // What ranking visits: per skill whether it takes part and how its vector
  // is kept, and a zeroed row for the sparse dot products, made while the
  // message is embedded.
  candidates() {
    const digest = this.ranked();
    if (!this.visit || this.visit.digest !== digest) {
      const dots = new Float64Array(this.eligible.length);
      this.visit = { digest, active: activeOf(digest.meta, this.eligible), dots, fresh: true };
    }
    return this.visit;
  }

  // Whether the row must take in what was read or checked here.
  changed() {
    return this.dirty || (this.vouched !== null && (!this.quick || this.quick.watch !== this.vouched));
  }

  save() {
    if (!this.dirty) {
      this.store.vouch(this.dir, this.vouched);
      return;
    }
    const kept = this.records.map(({ name, stamp, skill }) => ({ name, stamp, skill: skill && Folder.pack(skill) }));
    this.store.put(this.dir, this.stamp, JSON.stringify(kept), digestRow(this.ranked(), this.records), this.records.length, this.vouched);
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

// Best first by score, then by name as localeCompare orders them, then in
// listing order: the order a stable sort on score and name gives. Within a
// folder the digest's order of its names says the same without a look at
// them, which counts where many skills score the same.
function before(a, b) {
  const by = b.score - a.score;
  if (by !== 0) return by;
  if (a.digest === b.digest && a.digest.order) return a.digest.order[a.i] - a.digest.order[b.i];
  return collator.compare(a.digest.name(a.i), b.digest.name(b.i)) || a.seq - b.seq;
}

// Prepared once per store: a query is short enough for preparing to show.
const prepared = new WeakMap();

function statementsOf(db) {
  let st = prepared.get(db);
  if (!st) {
    // The digest is read whole on every query: mapped, its pages come
    // without a read call each.
    db.pragma('mmap_size = 268435456');
    st = {
      look: db.prepare(
        'SELECT folder, model, stamp, ready, complete, count, watch FROM skill_index WHERE folder IN (?, ?)',
      ),
      listing: db.prepare('SELECT names, stamps FROM skill_index WHERE folder = ? AND model = ?'),
      digest: db.prepare(
        'SELECT generation, collation, gates, digest, columns, vectors FROM skill_index WHERE folder = ? AND model = ?',
      ),
      names: db.prepare('SELECT names FROM skill_index WHERE folder = ? AND model = ? AND generation = ?').pluck(),
      generation: db.prepare('SELECT generation FROM skill_index WHERE folder = ? AND model = ?').pluck(),
      vouch: db.prepare('UPDATE skill_index SET watch = ? WHERE folder = ? AND model = ?'),
      records: db.prepare('SELECT records FROM skill_index WHERE folder = ? AND model = ?').pluck(),
      text: db
        .prepare('SELECT detail FROM skill_index_texts WHERE folder = ? AND model = ? AND generation = ? AND pos = ?')
        .pluck(),
    };
    st.together = db.transaction((read) => read());
    prepared.set(db, st);
  }
  return st;
}

// The statements on skill_index for one model.
function storeOf(db, model) {
  const st = statementsOf(db);
  return {
    quick: (look) => look.rows.filter((r) => r.model === model),
    listing: (dir) => st.listing.get(dir, model),
    digest(dir, count) {
      const row = st.digest.get(dir, model);
      if (!row) return null;
      const { generation } = row;
      return readDigest(row, count, {
        readNames: () => st.names.get(dir, model, generation),
        readText: (i) => st.text.get(dir, model, generation, i),
      });
    },
    records: (dir) => st.records.get(dir, model),
    together: (read) => st.together(read),
    vouch: (dir, watch) => st.vouch.run(watch, dir, model),
    // Within a transaction. A run that read the row this replaces may still
    // read that row's texts, so those of the one generation before stay;
    // older ones go.
    put(dir, stamp, records, row, count, watch) {
      const before = st.generation.get(dir, model);
      let generation;
      do generation = Math.floor(Math.random() * 2 ** 52);
      while (generation === before);
      db.prepare('DELETE FROM skill_index_texts WHERE folder = ? AND model = ? AND generation NOT IN (?, ?)').run(
        dir,
        model,
        before === undefined ? generation : before,
        generation,
      );
      db.prepare(
        `INSERT OR REPLACE INTO skill_index
           (folder, model, generation, stamp, records, ready, complete, count, collation, names, stamps, gates, digest,
            columns, vectors, watch)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      ).run(dir, model, generation, stamp, records, row.ready, row.complete, count, row.collation, row.names, row.stamps,
        row.gates, row.digest, row.columns, row.vectors, watch);
      const add = db.prepare('INSERT INTO skill_index_texts (folder, model, generation, pos, detail) VALUES (?, ?, ?, ?, ?)');
      for (const [pos, detail] of row.texts) add.run(dir, model, generation, pos, detail);
    },
  };
}

// The best `top` retrievable skills of the folders by cosine similarity to
// `query`, those scoring below `min` left out, or null when a stored row was
// replaced since it was read. Kept out of loadIndex, so the loop is compiled
// once for the process rather than once per query.
function rankFolders(folders, query, top, min) {
  try {
    return rankOf(folders, query, top, min);
  } catch (err) {
    if (err instanceof ReplacedRow) return null;
    throw err;
  }
}

// How each skill takes part in ranking: not at all, with its vector kept
// whole or kept by dimension.
const DENSE_PART = 1;
const SPARSE_PART = 2;

function activeOf(meta, eligible) {
  const active = new Uint8Array(eligible.length);
  for (let i = 0; i < eligible.length; i += 1) {
    const flags = meta[i * META];
    if (eligible[i] && (flags & (ENABLED | VECTOR)) === (ENABLED | VECTOR)) {
      active[i] = flags & SPARSE ? SPARSE_PART : DENSE_PART;
    }
  }
  return active;
}

// Below the floor by more than this share in the squares, a skill surely
// scores below it: the few units in the last place that part the squared
// comparison from the exact cosine are far smaller.
const BOUND = 1 - 1e-9;
// Squares under this may have lost their precision to underflow.
const TINY = 1e-290;

// The top skills so far, best first, and the least score one must reach.
class Best {
  constructor(top, min) {
    this.top = top;
    this.min = min;
    this.list = [];
    this.floor = min;
  }

  offer(digest, f, at, i, score) {
    const { list, top } = this;
    if (!(score >= this.min)) return;
    if (list.length === top) {
      const last = list[top - 1];
      if (last.score > score) return;
      // A tie with the last kept skill of this folder, which its place among
      // the names settles without a record for it.
      if (last.score === score && last.digest === digest && digest.order && digest.order[last.i] < digest.order[i]) return;
    }
    // Its place in the listing (folder, then number) breaks the last ties.
    const c = { digest, source: f.source, dir: f.dir, i, score, seq: at * 2 ** 32 + i };
    if (list.length === top && before(list[top - 1], c) <= 0) return;
    let pos = list.length;
    while (pos > 0 && before(list[pos - 1], c) > 0) pos -= 1;
    list.splice(pos, 0, c);
    if (list.length > top) list.pop();
    if (list.length === top) this.floor = list[top - 1].score;
  }
}

function rankFolder(visit, q, used, querySquares, best, f, at) {
  const { digest, active, dots } = visit;
  const { meta, vectors, squares: sums } = digest;
  const n = active.length;
  for (let i = 0; i < n; i += 1) {
    const part = active[i];
    if (part === 0) continue;
    const { floor } = best;
    let dot = 0;
    if (part === SPARSE_PART) {
      dot = dots[i];
      // Not a term in common: the score is 0 or less.
      if (floor > 0 && !(dot > 0)) continue;
    }
    const b = i * META;
    if (meta[b + 1] !== q.length) {
      best.offer(digest, f, at, i, 0);
      continue;
    }
    if (part === DENSE_PART) {
      const off = meta[b + 2];
      for (let u = 0; u < used.length; u += 1) dot += q[used[u]] * vectors[off + used[u]];
    }
    const vs = sums[i];
    if (floor > 0) {
      if (!(dot > 0)) continue;
      const reach = floor * floor * querySquares * vs;
      if (reach > TINY && dot * dot < reach * BOUND) continue;
    }
    best.offer(digest, f, at, i, querySquares === 0 || vs === 0 ? 0 : dot / Math.sqrt(querySquares * vs));
  }
}

function rankOf(folders, query, top, min) {
  // One pass: the copy, the sum of squares in the order squares() adds it,
  // and the dimensions in use.
  const q = new Float64Array(query.length);
  let querySquares = 0;
  const used = [];
  for (let i = 0; i < q.length; i += 1) {
    const x = query[i];
    q[i] = x;
    querySquares += x * x;
    if (x !== 0) used.push(i);
  }
  const best = new Best(top, min);
  for (let at = 0; at < folders.length; at += 1) {
    const f = folders[at];
    const visit = f.candidates();
    const { digest, dots } = visit;
    // The sparse skills' dot products, one query dimension after another,
    // in a row zeroed while the message was embedded.
    if (!visit.fresh) dots.fill(0);
    visit.fresh = false;
    digest.accumulate(used, q, dots);
    rankFolder(visit, q, used, querySquares, best, f, at);
  }
  return folders.length === 0 ? [] : folders[0].store.together(() =>
    best.list.map(({ digest, source, dir, i, score }) => {
      const { name, description, body } = digest.detail(i);
      const plugin = digest.meta[i * META] & PLUGIN;
      return { name, source: plugin ? 'plugin' : source, path: `${dir}${path.sep}${name}`, description, body, score };
    }),
  );
}

// The token the core's watch hands for `dir`, or null. The core takes in
// every change notice before it starts us, so the token covers every change
// finished before this run.
function watchToken(dir, env = process.env) {
  const token = env.QV_SKILLS_WATCH;
  if (typeof token !== 'string' || !/^[0-9a-f]{16}:[0-9]{1,20}$/.test(token)) return null;
  const watched = env.QV_SKILLS_WATCH_DIR;
  if (typeof watched !== 'string' || !path.isAbsolute(watched)) return null;
  return watched === dir || path.resolve(watched) === path.resolve(dir) ? token : null;
}

function folderDirs(workspaceDir) {
  return workspaceDir ? [skills.userSkillsDir(), skills.workspaceSkillsDir(workspaceDir)] : [skills.userSkillsDir()];
}

// The rows of the folders, of every model, at a first look: small enough to
// read together with what a caller reads first, in one read of the store.
function firstLook(db, workspaceDir) {
  const dirs = folderDirs(workspaceDir);
  return { dirs, rows: statementsOf(db).look.all(dirs[0], dirs[dirs.length - 1]) };
}

// Runs `read` as one read of the store: each statement on its own takes and
// drops the store's locks.
function readTogether(db, read) {
  return statementsOf(db).together(read);
}

// The skills of the user's folder, then the workspace's. Opening stats the
// folders the watch does not vouch for and scans those that may have moved;
// the stored digests of the rest are read by settle(). With `rescan` every
// folder is scanned; with `look`, from firstLook() for the same workspace,
// the rows are not read again.
function loadIndex(db, model, workspaceDir, { rescan = false, look = firstLook(db, workspaceDir) } = {}) {
  const store = storeOf(db, model);
  const folders = [new Folder(look.dirs[0], 'user', store)];
  if (look.dirs.length > 1) folders.push(new Folder(look.dirs[1], 'workspace', store));
  const quick = store.quick(look);
  const cache = new skills.DocumentCache(db);
  const now = Date.now();
  // Only the user's folder is watched; a workspace names its own.
  const vouched = watchToken(folders[0].dir);
  folders.forEach((f, i) =>
    f.open(quick.find((r) => r.folder === f.dir) || null, cache, now, i === 0 ? vouched : null, rescan),
  );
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
        if (!f.records && f.tally) {
          all += f.tally.skills;
          usable += f.tally.usable;
          continue;
        }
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
      const changed = folders.filter((f) => f.changed());
      if (changed.length > 0) db.transaction(() => changed.forEach((f) => f.save()))();
    },
    // Made ready for ranking while the message is embedded.
    prepare() {
      for (const f of folders) f.candidates();
    },
    rank: (query, top, min) => rankFolders(folders, query, top, min),
  };
  return index;
}

module.exports = { loadIndex, firstLook, readTogether, squares, watchToken };

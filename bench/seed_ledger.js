'use strict';
// Seeds the books of the default business with COUNT transactions through
// the bundle's own bookkeeping operation, in one write, so the page's
// ledger can be measured and paged at that size.
//
//   HOME=<home> node bench/seed_ledger.js [COUNT] [YEAR]
//
// Each transaction posts its balanced journal entry as one made on the page
// would. Prints {"seeded": COUNT, "ms": ...}.
const path = require('node:path');

const bundle = path.join(__dirname, '..', 'bundle');
const store = require(path.join(bundle, 'lib', 'store'));
const registry = require(path.join(bundle, 'lib', 'registry'));
require(path.join(bundle, 'ops', 'bookkeeping'));

const count = Number.parseInt(process.argv[2] || '10000', 10);
const year = process.argv[3] || '2025';
const started = Date.now();
const db = store.open();
const create = registry.lookup('acc-transaction-create');
const ctx = { db: () => db };
db.transaction(() => {
  for (let i = 0; i < count; i++) {
    const day = String((i % 28) + 1).padStart(2, '0');
    const month = String((i % 12) + 1).padStart(2, '0');
    const cents = (i % 2 ? 1 : -1) * (100 + ((i * 7919) % 99900));
    const amount = `${cents < 0 ? '-' : ''}${Math.floor(Math.abs(cents) / 100)}.${String(Math.abs(cents) % 100).padStart(2, '0')}`;
    create([JSON.stringify({ date: `${year}-${month}-${day}`, description: `Seeded payee ${i + 1}`, amount }), ''], ctx);
  }
})();
db.close();
process.stdout.write(`${JSON.stringify({ seeded: count, ms: Date.now() - started })}\n`);

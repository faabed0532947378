'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CODE_CACHE = path.join(__dirname, '..', 'lib', 'code-cache.js');
const MODULE_PACK = path.join(__dirname, '..', 'lib', 'module-pack.js');

// A folder with a module main.js (which requires ./dep) and the cache file
// beside it; run() loads main.js in a fresh runtime with the cache installed
// and answers what it printed. With `pack`, a run loads main.js from the pack
// when there is one that holds, as a streamed run does, and else makes it.
function makeTree(t, { pack = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-code-cache-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const app = path.join(root, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","private":true}');
  fs.writeFileSync(path.join(app, 'main.js'), "module.exports = { value: `one ${require('./dep')}` };\n");
  fs.writeFileSync(path.join(app, 'dep.js'), "module.exports = 'dep.js';\n");
  const file = path.join(root, 'cache', 'code.bin');
  const packFile = pack ? path.join(root, 'cache', 'code.pack') : null;
  const runner = path.join(root, 'run.js');
  const text = JSON.stringify;
  fs.writeFileSync(
    runner,
    `'use strict';
    const pack = ${text(packFile)} && require(${text(MODULE_PACK)}).loadPack(${text(packFile)});
    if (!pack) require(${text(CODE_CACHE)}).install({ file: ${text(file)}, pack: ${text(packFile)} });
    const main = pack ? pack.load(${text(path.join(app, 'main.js'))}, module) : require(${text(path.join(app, 'main.js'))});
    process.stdout.write(String(main.value));
    if (process.env.QV_SAY_PACK) process.stdout.write(pack ? ' [pack]' : ' [lookup]');
    `,
  );
  const run = ({ sayPack = false, env: extra = {} } = {}) => {
    const env = { ...process.env, ...extra };
    if (sayPack) env.QV_SAY_PACK = '1';
    const out = spawnSync(process.execPath, [runner], { encoding: 'utf8', env });
    return { stdout: out.stdout, stderr: out.stderr, status: out.status };
  };
  return { root, app, file, packFile, run };
}

// Each behaviour of the cache holds with and without the pack.
const MODES = [
  { mode: 'code cache', pack: false },
  { mode: 'pack', pack: true },
];

for (const { mode, pack } of MODES) test(`a module runs from the cache only while its source is the same text (${mode})`, (t) => {
  const { app, file, run } = makeTree(t, { pack });
  assert.equal(run().stdout, 'one dep.js');
  const written = fs.readFileSync(file);
  assert.ok(written.includes("module.exports = { value: `one"), 'the cache keeps the source it compiled');
  // A run that finds everything cached leaves the file as it is.
  assert.equal(run().stdout, 'one dep.js');
  assert.deepEqual(fs.readFileSync(file), written);

  // The same length and the old modification time: only the text tells.
  const main = path.join(app, 'main.js');
  const { atime, mtime } = fs.statSync(main);
  fs.writeFileSync(main, "module.exports = { value: `two ${require('./dep')}` };\n");
  fs.utimesSync(main, atime, mtime);
  assert.equal(run().stdout, 'two dep.js');
  assert.ok(fs.readFileSync(file).includes("module.exports = { value: `two"), 'the cache was written anew');
  assert.equal(run().stdout, 'two dep.js');

  // The same number of bytes in fewer characters, then the same numbers of
  // both with other bytes: the bytes themselves are compared.
  for (const value of ['té', 'tè']) {
    fs.writeFileSync(main, `module.exports = { value: \`${value} \${require('./dep')}\` };\n`);
    fs.utimesSync(main, atime, mtime);
    assert.equal(run().stdout, `${value} dep.js`);
    assert.equal(run().stdout, `${value} dep.js`);
  }
});

for (const { mode, pack } of MODES) test(`a remembered require or package scope is looked up again once its folder or package.json changed (${mode})`, (t) => {
  const write = (file, text) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  };
  const exporting = (value) => `module.exports = ${JSON.stringify(value)};\n`;
  // main.js asks for `request` instead of './dep'.
  const asking = (app, request) => write(path.join(app, 'main.js'), `module.exports = { value: \`one \${require(${JSON.stringify(request)})}\` };\n`);
  const folderDep = (app) => {
    fs.rmSync(path.join(app, 'dep.js'));
    write(path.join(app, 'dep', 'index.js'), exporting('dep/index.js'));
  };
  const packageIn = (dir, main) => {
    write(path.join(dir, 'pkg', 'package.json'), JSON.stringify({ name: 'pkg', main }));
    write(path.join(dir, 'pkg', main), exporting(`${path.basename(dir)} ${main}`));
  };
  const cases = [
    {
      name: 'a file the request names exactly now comes first',
      change: (app) => fs.writeFileSync(path.join(app, 'dep'), "module.exports = 'dep';\n"),
      expect: (r) => assert.equal(r.stdout, 'one dep'),
    },
    {
      name: 'the file it led to is gone',
      change: (app) => {
        fs.rmSync(path.join(app, 'dep.js'));
        fs.mkdirSync(path.join(app, 'dep'));
        fs.writeFileSync(path.join(app, 'dep', 'index.js'), "module.exports = 'dep/index.js';\n");
      },
      expect: (r) => assert.equal(r.stdout, 'one dep/index.js'),
    },
    {
      name: "a file beside a folder whose index it led to now comes first",
      prepare: folderDep,
      before: 'one dep/index.js',
      change: (app) => write(path.join(app, 'dep.js'), exporting('dep.js')),
      expect: (r) => assert.equal(r.stdout, 'one dep.js'),
    },
    {
      name: "a package.json put in a folder whose index it led to names another file",
      prepare: folderDep,
      before: 'one dep/index.js',
      change: (app) => {
        write(path.join(app, 'dep', 'other.js'), exporting('dep/other.js'));
        write(path.join(app, 'dep', 'package.json'), JSON.stringify({ main: 'other.js' }));
      },
      expect: (r) => assert.equal(r.stdout, 'one dep/other.js'),
    },
    {
      name: 'an absolute path now names a file exactly',
      prepare: (app) => asking(app, path.join(app, 'dep')),
      change: (app) => write(path.join(app, 'dep'), exporting('dep')),
      expect: (r) => assert.equal(r.stdout, 'one dep'),
    },
    {
      // In place, the same length, the same (whole second) modification time.
      name: "a package's package.json names another file",
      prepare: (app) => {
        asking(app, 'pkg');
        packageIn(path.join(app, 'node_modules'), 'a.js');
        fs.utimesSync(path.join(app, 'node_modules', 'pkg', 'package.json'), 1700000000, 1700000000);
      },
      before: 'one node_modules a.js',
      change: (app) => {
        write(path.join(app, 'node_modules', 'pkg', 'b.js'), exporting('node_modules b.js'));
        write(path.join(app, 'node_modules', 'pkg', 'package.json'), JSON.stringify({ name: 'pkg', main: 'b.js' }));
        fs.utimesSync(path.join(app, 'node_modules', 'pkg', 'package.json'), 1700000000, 1700000000);
      },
      expect: (r) => assert.equal(r.stdout, 'one node_modules b.js'),
    },
    {
      name: 'a nearer node_modules folder now holds the package',
      prepare: (app) => {
        asking(app, 'pkg');
        packageIn(path.join(path.dirname(app), 'node_modules'), 'a.js');
      },
      before: 'one node_modules a.js',
      change: (app) => packageIn(path.join(app, 'node_modules'), 'near.js'),
      expect: (r) => assert.equal(r.stdout, 'one node_modules near.js'),
    },
    {
      // In place, the same length, the same (whole second) modification time.
      name: 'the package became an ES module package',
      prepare: (app) => fs.utimesSync(path.join(app, 'package.json'), 1700000000, 1700000000),
      change: (app) => {
        const file = path.join(app, 'package.json');
        const size = fs.statSync(file).size;
        fs.writeFileSync(file, '{"type":"module"}'.padEnd(size, ' '));
        assert.equal(fs.statSync(file).size, size);
        fs.utimesSync(file, 1700000000, 1700000000);
      },
      // The runtime takes main.js for an ES module now (refused or loaded
      // as one, by its version), where module.exports does not exist.
      expect: (r) => {
        assert.notEqual(r.status, 0);
        assert.match(r.stderr, /ERR_REQUIRE_ESM|modules\/esm/);
      },
    },
  ];
  for (const c of cases) {
    const { app, run } = makeTree(t, { pack });
    if (c.prepare) c.prepare(app);
    assert.equal(run().stdout, c.before ?? 'one dep.js', c.name);
    assert.equal(run().stdout, c.before ?? 'one dep.js', c.name);
    c.change(app);
    c.expect(run());
  }
});

for (const { mode, pack } of MODES) test(`a module that calls import() works on every run (${mode})`, (t) => {
  const { app, run } = makeTree(t, { pack });
  fs.writeFileSync(path.join(app, 'main.js'), "module.exports = { value: 'one' };\nrequire('./dep');\n");
  fs.writeFileSync(path.join(app, 'dep.js'), "import('node:path').then((m) => process.stdout.write(` ${typeof m.join}`));\n");
  for (let i = 0; i < 3; i += 1) {
    const r = run();
    assert.equal(r.stdout, 'one function', r.stderr);
    assert.equal(r.stderr, '');
  }
});

test('a run loads from the pack the run before made the very modules the lookup gives', (t) => {
  const { app, packFile, run } = makeTree(t, { pack: true });
  // main and dep require each other; main also asks for dep again, which the
  // runtime answers from its own memory.
  fs.writeFileSync(
    path.join(app, 'main.js'),
    [
      "exports.early = 'main early';",
      "const dep = require('./dep');",
      "const again = require('./dep');",
      "const cached = require.cache[require.resolve('./dep')];",
      'module.exports.value = `${dep.seen} ${again === dep} ${cached.exports === dep} ${cached.loaded} ${module.children.length}`;',
      '',
    ].join('\n'),
  );
  fs.writeFileSync(path.join(app, 'dep.js'), "exports.seen = require('./main').early;\n");
  const expected = 'main early true true true 1';
  assert.deepEqual(run({ sayPack: true }), { stdout: `${expected} [lookup]`, stderr: '', status: 0 });
  assert.equal((fs.statSync(packFile).mode & 0o777).toString(8), '600');
  const made = fs.readFileSync(packFile);
  assert.deepEqual(run({ sayPack: true }), { stdout: `${expected} [pack]`, stderr: '', status: 0 });
  // The first run from the pack keeps the code it compiled; later ones leave it.
  const warm = fs.readFileSync(packFile);
  assert.ok(warm.length > made.length, 'the compiled code was added');
  assert.deepEqual(run({ sayPack: true }), { stdout: `${expected} [pack]`, stderr: '', status: 0 });
  assert.deepEqual(fs.readFileSync(packFile), warm);
});

test("a module of the pack that throws is left out of require.cache and its stack names its file and line", (t) => {
  const { app, run } = makeTree(t, { pack: true });
  fs.writeFileSync(
    path.join(app, 'main.js'),
    [
      "const tries = [0, 1].map(() => { try { require('./dep'); return 'loaded'; } catch (err) { return err.stack; } });",
      "let own = '';",
      "try { require('node:fs').readFileSync({}); } catch (err) { own = err.stack; }",
      "module.exports.value = JSON.stringify({ tries, own, cached: require.resolve('./dep') in require.cache });",
      '',
    ].join('\n'),
  );
  fs.writeFileSync(path.join(app, 'dep.js'), "'use strict';\n\nfunction fail() {\n  throw new Error('dep failed');\n}\nfail();\n");
  for (const from of ['lookup', 'pack']) {
    const r = run({ sayPack: true });
    assert.equal(r.status, 0, r.stderr);
    assert.ok(r.stdout.endsWith(` [${from}]`), r.stdout);
    const { tries, own, cached } = JSON.parse(r.stdout.slice(0, -` [${from}]`.length));
    assert.equal(cached, false, from);
    // The runtime's own errors keep their code in the first line.
    assert.match(own, /^TypeError \[ERR_INVALID_ARG_TYPE\]: The "path" argument/, from);
    assert.ok(own.includes(`${path.join(app, 'main.js')}:3:`), `${from}: ${own}`);
    for (const stack of tries) {
      assert.match(stack, /^Error: dep failed\n    at fail \(/, from);
      assert.ok(stack.includes(`${path.join(app, 'dep.js')}:4:9)`), `${from}: ${stack}`);
      assert.ok(stack.includes(`${path.join(app, 'dep.js')}:6:1`), `${from}: ${stack}`);
      assert.ok(!stack.includes('code.pack'), `${from}: ${stack}`);
    }
  }
});

test('a require the pack never saw is answered by the lookup, and the next run makes the pack anew', (t) => {
  const { app, packFile, run } = makeTree(t, { pack: true });
  // later.js is asked for only when the run is told to.
  fs.writeFileSync(path.join(app, 'main.js'), "module.exports = { value: process.env.QV_ASK_LATER ? require('./later') : require('./dep') };\n");
  fs.writeFileSync(path.join(app, 'later.js'), "module.exports = 'later.js';\n");
  assert.equal(run({ sayPack: true }).stdout, 'dep.js [lookup]');
  assert.equal(run({ sayPack: true }).stdout, 'dep.js [pack]');
  const later = { sayPack: true, env: { QV_ASK_LATER: '1' } };
  assert.equal(run(later).stdout, 'later.js [pack]');
  assert.equal(fs.existsSync(packFile), false, 'a pack that lacks a module is dropped');
  assert.equal(run(later).stdout, 'later.js [lookup]');
  assert.equal(run(later).stdout, 'later.js [pack]');
  assert.ok(fs.existsSync(packFile), 'the pack now holds later.js');
});

test('a torn or foreign pack is ignored and made anew', (t) => {
  const { packFile, run } = makeTree(t, { pack: true });
  run();
  run();
  const whole = fs.readFileSync(packFile);
  const foreign = Buffer.from(whole.toString('latin1').replace(/"runtime":"[^"]*"/, '"runtime":"v0.0.0 x64 0"'), 'latin1');
  for (const broken of [whole.subarray(0, whole.length - 100), foreign, Buffer.from('not a pack'), Buffer.alloc(0)]) {
    fs.writeFileSync(packFile, broken);
    assert.equal(run({ sayPack: true }).stdout, 'one dep.js [lookup]');
    assert.equal(run({ sayPack: true }).stdout, 'one dep.js [pack]');
  }
});

test('a torn or foreign cache file is ignored and replaced', (t) => {
  const { file, run } = makeTree(t);
  assert.equal(run().stdout, 'one dep.js');
  const whole = fs.readFileSync(file);
  for (const broken of [whole.subarray(0, whole.length - 100), Buffer.from('not a cache'), Buffer.alloc(0)]) {
    fs.writeFileSync(file, broken);
    assert.equal(run().stdout, 'one dep.js');
    assert.equal(fs.readFileSync(file).length, whole.length);
  }
  assert.equal((fs.statSync(file).mode & 0o777).toString(8), '600');
});

test('the code cache itself runs from its kept code only while its source is the same text', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-code-cache-self-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  // The entry with stand-ins for the cache and the streamed mode.
  const bundle = path.join(root, 'bundle');
  const lib = path.join(bundle, 'lib');
  fs.mkdirSync(path.join(bundle, 'modes'), { recursive: true });
  fs.mkdirSync(lib);
  fs.copyFileSync(path.join(__dirname, '..', 'index.js'), path.join(bundle, 'index.js'));
  for (const name of ['data-dir.js', 'extra-ca.js', 'handed-env.js', 'module-pack.js', 'private-file.js', 'stdio.js']) fs.copyFileSync(path.join(__dirname, '..', 'lib', name), path.join(lib, name));
  fs.writeFileSync(path.join(bundle, 'modes', 'agent-stream.js'), 'module.exports = { main: () => {} };\n');
  const cache = path.join(lib, 'code-cache.js');
  const standIn = (word) => fs.writeFileSync(cache, `module.exports = { install: () => process.stdout.write('${word}') };\n`);
  const home = path.join(root, 'home');
  const kept = path.join(home, '.dravik', 'code-cache', 'code-cache.bin');
  const run = () => {
    const out = spawnSync(process.execPath, [path.join(bundle, 'index.js'), 'send-agent-message-stream'], {
      encoding: 'utf8',
      env: { ...process.env, HOME: home },
    });
    assert.equal(out.status, 0, out.stderr);
    return out.stdout;
  };

  standIn('one');
  assert.equal(run(), 'one');
  assert.equal((fs.statSync(kept).mode & 0o777).toString(8), '600');
  const written = fs.readFileSync(kept);
  assert.equal(run(), 'one');
  assert.deepEqual(fs.readFileSync(kept), written, 'kept code that holds is not written again');

  // The same length and the old modification time: only the text tells.
  const { atime, mtime } = fs.statSync(cache);
  standIn('two');
  fs.utimesSync(cache, atime, mtime);
  assert.equal(run(), 'two');
  assert.equal(run(), 'two');
  for (const broken of [fs.readFileSync(kept).subarray(0, 40), Buffer.from('not kept code')]) {
    fs.writeFileSync(kept, broken);
    assert.equal(run(), 'two');
  }
});

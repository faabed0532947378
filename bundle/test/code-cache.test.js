'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CODE_CACHE = path.join(__dirname, '..', 'lib', 'code-cache.js');

// A folder with a module main.js (which requires ./dep) and the cache file
// beside it; run() loads main.js in a fresh runtime with the cache installed
// and answers what it printed.
function makeTree(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-code-cache-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const app = path.join(root, 'app');
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), '{"name":"app","private":true}');
  fs.writeFileSync(path.join(app, 'main.js'), "module.exports = { value: `one ${require('./dep')}` };\n");
  fs.writeFileSync(path.join(app, 'dep.js'), "module.exports = 'dep.js';\n");
  const file = path.join(root, 'cache', 'code.bin');
  const run = () => {
    const script = `require(${JSON.stringify(CODE_CACHE)}).install({ file: ${JSON.stringify(file)} });
      process.stdout.write(String(require(${JSON.stringify(path.join(app, 'main.js'))}).value));`;
    const out = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    return { stdout: out.stdout, stderr: out.stderr, status: out.status };
  };
  return { app, file, run };
}

test('a module runs from the cache only while its source is the same text', (t) => {
  const { app, file, run } = makeTree(t);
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

test('a remembered require or package scope is looked up again once its folder or package.json changed', (t) => {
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
    const { app, run } = makeTree(t);
    if (c.prepare) c.prepare(app);
    assert.equal(run().stdout, c.before ?? 'one dep.js', c.name);
    assert.equal(run().stdout, c.before ?? 'one dep.js', c.name);
    c.change(app);
    c.expect(run());
  }
});

test('a module that calls import() works on every run', (t) => {
  const { app, run } = makeTree(t);
  fs.writeFileSync(path.join(app, 'main.js'), "module.exports = { value: 'one' };\nrequire('./dep');\n");
  fs.writeFileSync(path.join(app, 'dep.js'), "import('node:path').then((m) => process.stdout.write(` ${typeof m.join}`));\n");
  for (let i = 0; i < 3; i += 1) {
    const r = run();
    assert.equal(r.stdout, 'one function', r.stderr);
    assert.equal(r.stderr, '');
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
  for (const name of ['data-dir.js', 'handed-env.js', 'private-file.js', 'stdio.js']) fs.copyFileSync(path.join(__dirname, '..', 'lib', name), path.join(lib, name));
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

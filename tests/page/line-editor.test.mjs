import { test } from 'node:test';
import assert from 'node:assert/strict';
import { page } from './support.mjs';

const { lineEditor, keys, width } = await import(page('ui/line-editor.js'));

// A screen of `columns` that understands what the editor and a shell write:
// text with wrapping, CR, LF, cursor up/down, column, erase below.
export function screen(columns = 20) {
  const rows = [[]];
  let x = 0; let y = 0; let pendingWrap = false;
  const row = (n) => { while (rows.length <= n) rows.push([]); return rows[n]; };
  function put(ch) {
    if (pendingWrap) { x = 0; y++; pendingWrap = false; }
    row(y)[x] = ch;
    if (x === columns - 1) pendingWrap = true; else x++;
  }
  return {
    write(s) {
      for (let i = 0; i < s.length; i++) {
        const ch = s[i];
        if (ch === '\x1b' && s[i + 1] === '[') {
          let j = i + 2;
          while (!/[@-~]/.test(s[j])) j++;
          const n = Number(s.slice(i + 2, j)) || 1;
          const f = s[j];
          pendingWrap = false;
          if (f === 'A') y = Math.max(0, y - n);
          else if (f === 'B') y += n;
          else if (f === 'G') x = n - 1;
          else if (f === 'J') { row(y).length = Math.min(row(y).length, x); rows.length = y + 1; }
          i = j;
        } else if (ch === '\r') { x = 0; pendingWrap = false; }
        else if (ch === '\n') { y++; row(y); pendingWrap = false; }
        else put(ch);
      }
    },
    get column() { return pendingWrap ? columns : x; },
    get cursor() { return [pendingWrap ? columns - 1 : x, y]; },
    get lines() { return rows.map((r) => Array.from(r, (c) => c ?? ' ').join('').trimEnd()); },
  };
}

// A shell stand-in: prints its prompt, then echoes each line it is given.
function session(columns = 20) {
  const s = screen(columns);
  const ed = lineEditor({ columns });
  const sent = [];
  const controls = [];
  const output = (text) => { s.write(ed.beforeOutput()); s.write(text); s.write(ed.afterOutput(s.column)); };
  const type = (data) => {
    const r = ed.key(data);
    s.write(r.echo);
    sent.push(...r.lines);
    controls.push(...r.controls);
    return r;
  };
  output('$ ');
  return { s, ed, sent, controls, output, type };
}

test('keys split into characters and whole escape sequences', () => {
  assert.deepEqual(keys('ab\x1b[D\x1bOA\x1b[3~\x1b[1;5C\x1bx\r'),
    ['a', 'b', '\x1b[D', '\x1bOA', '\x1b[3~', '\x1b[1;5C', '\x1bx', '\r']);
  assert.deepEqual([width('a'), width('漢'), width('\u0301')], [1, 2, 0]);
});

test('a line typed key by key is sent once, on Enter, and echoed as it is typed', () => {
  const t = session();
  for (const ch of 'echo hello') t.type(ch);
  assert.deepEqual(t.sent, []);
  assert.equal(t.s.lines[0], '$ echo hello');
  t.type('\r');
  assert.deepEqual(t.sent, ['echo hello']);
  // The typed line leaves the screen: the shell's own echo takes its place.
  assert.equal(t.s.lines[0], '$');
  t.output('echo hello\r\nhello\r\n$ ');
  assert.deepEqual(t.s.lines, ['$ echo hello', 'hello', '$']);
});

test('editing keys change the line where the cursor stands', () => {
  const cases = [
    { keys: ['echo hellp', '\x7f', 'o'], line: 'echo hello', cursor: 10 },
    { keys: ['echo wrld', '\x1b[D', '\x1b[D', '\x1b[D', 'o'], line: 'echo world', cursor: 7 },
    { keys: ['cho', '\x1b[H', 'e', '\x1b[F', '!'], line: 'echo!', cursor: 5 },
    { keys: ['abc', '\x01', '\x1b[3~', '\x05', '\b'], line: 'b', cursor: 1 },
    { keys: ['abc', '\x1b[D', '\x15', 'x'], line: 'xc', cursor: 1 },
    { keys: ['\x7f', '\x1b[D', '\x1b[3~', 'a', '\x1b[C', '\x1b[C'], line: 'a', cursor: 1 },
    // Keys the line has no use for change nothing.
    { keys: ['a', '\t', '\x1b', '\x1b[1;5C', '\x07'], line: 'a', cursor: 1 },
  ];
  for (const c of cases) {
    const t = session();
    for (const k of c.keys) t.type(k);
    assert.equal(t.ed.line, c.line, c.keys.join(' '));
    assert.equal(t.ed.cursor, c.cursor, c.keys.join(' '));
    assert.equal(t.s.lines[0], `$ ${c.line}`, c.keys.join(' '));
    assert.deepEqual(t.s.cursor, [2 + c.cursor, 0], c.keys.join(' '));
    assert.deepEqual(t.sent, []);
  }
});

test('Up and Down walk the history and come back to the line being typed', () => {
  const t = session();
  t.type('ls\r'); t.output('ls\r\n$ ');
  t.type('pwd\r'); t.output('pwd\r\n/h\r\n$ ');
  t.type('pwd\r'); t.output('pwd\r\n/h\r\n$ ');
  t.type(' \r'); t.output('\r\n$ ');
  assert.deepEqual(t.ed.history, ['ls', 'pwd']);
  t.type('dra');
  const seen = [];
  for (const k of ['\x1b[A', '\x1b[A', '\x1b[A', '\x1b[B', '\x1b[B', '\x1b[B']) { t.type(k); seen.push(t.ed.line); }
  assert.deepEqual(seen, ['pwd', 'ls', 'ls', 'pwd', 'dra', 'dra']);
  t.type('\x1b[A'); t.type('\x7f'); t.type('\r');
  assert.deepEqual(t.sent, ['ls', 'pwd', 'pwd', ' ', 'pw']);
});

test('a paste inserts its text and runs each line that ends in it', () => {
  const t = session();
  t.type('x');
  t.type('\x1b[200~echo a\recho\tb\r c\x1b[201~');
  assert.deepEqual(t.sent, ['xecho a', 'echo\tb']);
  assert.equal(t.ed.line, ' c');
});

test('Ctrl+C drops the line and interrupts, Ctrl+D goes to the shell', () => {
  const t = session();
  t.type('sleep 9');
  t.type('\x03');
  assert.equal(t.ed.line, '');
  assert.equal(t.s.lines[0], '$');
  t.type('\x04');
  assert.deepEqual(t.controls, ['C', 'D']);
  assert.deepEqual(t.sent, []);
});

test('a line longer than a row wraps, and editing and erasing it keep to its rows', () => {
  const t = session(10);
  t.type('abcdefghijklmnopq'); // 2 + 17 columns: two rows
  assert.deepEqual(t.s.lines, ['$ abcdefgh', 'ijklmnopq']);
  for (let i = 0; i < 12; i++) t.type('\x1b[D');
  t.type('_');
  assert.deepEqual(t.s.lines, ['$ abcde_fg', 'hijklmnopq']);
  assert.deepEqual(t.s.cursor, [8, 0]);
  t.type('\x1b[F'); // the end is exactly the end of the second row
  t.type('\x03');
  assert.deepEqual(t.s.lines, ['$']);
});

test('output arriving while a line is typed comes before it, and the line follows', () => {
  const t = session();
  t.type('echo hi');
  t.type('\x1b[D');
  t.output('\r\n[1]+ Done\r\n$ ');
  assert.deepEqual(t.s.lines, ['$', '[1]+ Done', '$ echo hi']);
  assert.deepEqual(t.s.cursor, [8, 2]);
  t.type('\r');
  assert.deepEqual(t.sent, ['echo hi']);
});

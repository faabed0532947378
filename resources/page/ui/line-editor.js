// The terminal's line editor: the shell takes whole lines, so the page keeps
// the line being typed, draws it as a terminal would (echo, backspace, cursor
// keys, history, paste) and hands it over on Enter. It only computes: keys
// and output go in, what to draw and what to send come out.
//
// The line starts at the column where the shell's output left the cursor;
// positions past the right edge wrap onto the rows below.

const ESC = '\x1b';

// Columns a code point takes on the screen: none for combining marks, two
// for the wide East Asian forms and emoji, else one.
export function width(ch) {
  const c = ch.codePointAt(0);
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f)) return 0;
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3)
    || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60)
    || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) || (c >= 0x1f900 && c <= 0x1f9ff)
    || (c >= 0x20000 && c <= 0x3fffd)) return 2;
  return 1;
}

// Splits what the terminal reports typed into keys: one character, or one
// escape sequence (CSI, SS3, or ESC and one character).
export function keys(data) {
  const out = [];
  const chars = Array.from(data);
  for (let i = 0; i < chars.length; i++) {
    if (chars[i] !== ESC || i + 1 >= chars.length) { out.push(chars[i]); continue; }
    const next = chars[i + 1];
    if (next === '[') {
      let j = i + 2;
      while (j < chars.length && !(chars[j] >= '@' && chars[j] <= '~')) j++;
      out.push(chars.slice(i, j + 1).join(''));
      i = j;
    } else if (next === 'O' && i + 2 < chars.length) {
      out.push(chars.slice(i, i + 3).join(''));
      i += 2;
    } else {
      out.push(ESC + next);
      i += 1;
    }
  }
  return out;
}

const MOVES = {
  [`${ESC}[D`]: 'left', [`${ESC}OD`]: 'left', '\x02': 'left',
  [`${ESC}[C`]: 'right', [`${ESC}OC`]: 'right', '\x06': 'right',
  [`${ESC}[A`]: 'up', [`${ESC}OA`]: 'up', '\x10': 'up',
  [`${ESC}[B`]: 'down', [`${ESC}OB`]: 'down', '\x0e': 'down',
  [`${ESC}[H`]: 'home', [`${ESC}OH`]: 'home', [`${ESC}[1~`]: 'home', [`${ESC}[7~`]: 'home', '\x01': 'home',
  [`${ESC}[F`]: 'end', [`${ESC}OF`]: 'end', [`${ESC}[4~`]: 'end', [`${ESC}[8~`]: 'end', '\x05': 'end',
  [`${ESC}[3~`]: 'delete',
  '\x7f': 'backspace', '\b': 'backspace',
  '\x15': 'kill',
  '\r': 'enter', '\n': 'enter',
  '\x03': 'interrupt', '\x04': 'eof',
};

// { columns, historySize }. key(data) and output hooks return
// { echo, lines, controls }: text to write to the screen, lines for the
// shell, controls ('C', 'D') for the shell, in the order they happened.
export function lineEditor({ columns = 120, historySize = 500 } = {}) {
  let line = [];        // code points of the line
  let at = 0;           // the cursor, an index into line
  let start = 0;        // the screen column where the line begins
  let drawn = false;    // whether the line is on the screen
  let cursor = 0;       // where the screen cursor is, in columns from the line's start
  let pending = false;  // the cursor stands past the last column (a wrap is pending)
  const history = [];
  let browsing = -1;    // index into history while Up and Down are used
  let draft = [];       // the line as it was before browsing

  const widthOf = (chars) => chars.reduce((n, ch) => n + width(ch), 0);
  const shown = (chars) => chars.map((ch) => (ch === '\t' ? ' ' : ch)).join('');

  // From the screen cursor to `offset` columns after the line's start.
  function moveTo(offset) {
    const from = start + cursor;
    const fromRow = pending ? from / columns - 1 : Math.floor(from / columns);
    const to = start + offset;
    const toRow = Math.floor(to / columns);
    let s = '';
    if (toRow < fromRow) s += `${ESC}[${fromRow - toRow}A`;
    else if (toRow > fromRow) s += `${ESC}[${toRow - fromRow}B`;
    s += `${ESC}[${(to % columns) + 1}G`;
    cursor = offset;
    pending = false;
    return s;
  }

  function erase() {
    if (!drawn) return '';
    const s = moveTo(0) + `${ESC}[J`;
    drawn = false;
    return s;
  }

  function draw() {
    let s = erase();
    if (line.length === 0) return s;
    const total = widthOf(line);
    s += shown(line);
    cursor = total;
    pending = (start + total) % columns === 0;
    drawn = true;
    const want = widthOf(line.slice(0, at));
    if (want !== total) s += moveTo(want);
    return s;
  }

  function recall(entry) {
    line = [...entry];
    at = line.length;
  }

  function act(key, out, pasted) {
    const move = MOVES[key];
    if (move === 'enter') {
      out.echo += erase();
      const text = line.join('');
      if (text.trim() && history[history.length - 1] !== text) {
        history.push(text);
        if (history.length > historySize) history.shift();
      }
      out.lines.push(text);
      line = []; at = 0; browsing = -1; draft = [];
      return;
    }
    if (move === 'interrupt') {
      out.echo += erase();
      line = []; at = 0; browsing = -1; draft = [];
      out.controls.push('C');
      return;
    }
    if (move === 'eof') { out.controls.push('D'); return; }
    if (move === 'left') { if (at > 0) at--; }
    else if (move === 'right') { if (at < line.length) at++; }
    else if (move === 'home') at = 0;
    else if (move === 'end') at = line.length;
    else if (move === 'backspace') { if (at > 0) { line.splice(at - 1, 1); at--; } }
    else if (move === 'delete') { if (at < line.length) line.splice(at, 1); }
    else if (move === 'kill') { line.splice(0, at); at = 0; }
    else if (move === 'up') {
      if (!history.length || browsing === 0) return;
      if (browsing === -1) { draft = line; browsing = history.length; }
      browsing--;
      recall(history[browsing]);
    } else if (move === 'down') {
      if (browsing === -1) return;
      browsing++;
      if (browsing >= history.length) { browsing = -1; recall(draft); } else recall(history[browsing]);
    } else if (key.length > 1 || (key < ' ' && !(pasted && key === '\t'))) {
      return; // a key the line has no use for (a typed Tab: there is no completion)
    } else {
      line.splice(at, 0, key);
      at++;
    }
    out.echo += draw();
  }

  return {
    // What the terminal reports typed or pasted.
    key(data) {
      const out = { echo: '', lines: [], controls: [] };
      // Pasted text may come bracketed; the marks are not part of it.
      const text = String(data).split(`${ESC}[200~`).join('').split(`${ESC}[201~`).join('');
      const all = keys(text);
      for (const k of all) act(k, out, all.length > 1);
      return out;
    },
    // Before the shell's output is written: the line leaves the screen.
    beforeOutput() { return erase(); },
    // After it, with the column where the output left the cursor: the line
    // is drawn again after it.
    afterOutput(column) {
      let s = '';
      if (column >= columns) { s = '\r\n'; column = 0; }
      start = column;
      cursor = 0;
      pending = false;
      return s + draw();
    },
    get line() { return line.join(''); },
    get cursor() { return at; },
    get history() { return [...history]; },
  };
}

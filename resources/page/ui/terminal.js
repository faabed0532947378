// A terminal emulator on the embedded xterm, sized like the core's
// pseudo-terminal (which keeps the size it started with).
import { el } from '../dom.js';

export const COLUMNS = 120;
export const ROWS = 32;

let styles = null;
function stylesheet() {
  if (!styles) {
    styles = el('link', { rel: 'stylesheet', href: 'vendor/xterm/xterm.css' });
    document.head.append(styles);
  }
}

// xterm writes its sizes and colours into <style> elements, which the page's
// content policy refuses; each one is mirrored into a constructed sheet,
// which the policy allows.
function mirrorStyles(host) {
  if (typeof CSSStyleSheet === 'undefined' || !('adoptedStyleSheets' in document)) return () => {};
  const sheets = new Map();
  const sync = () => {
    for (const node of host.querySelectorAll('style')) {
      let sheet = sheets.get(node);
      if (!sheet) {
        sheet = new CSSStyleSheet();
        sheets.set(node, sheet);
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      }
      if (sheet.text !== node.textContent) {
        sheet.text = node.textContent;
        sheet.replaceSync(node.textContent);
      }
    }
  };
  const observer = new MutationObserver(sync);
  observer.observe(host, { subtree: true, childList: true, characterData: true });
  sync();
  return () => {
    observer.disconnect();
    const mine = new Set(sheets.values());
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => !mine.has(s));
  };
}

// Resolves to { write(text), column(), focus(), dispose() }; typed keys go
// to onData. write resolves once the text is on the screen, so column()
// then tells where it left the cursor.
export async function openTerminal(host, { onData, label = 'Terminal' }) {
  stylesheet();
  const { Terminal } = await import('../vendor/xterm/xterm.mjs');
  const term = new Terminal({
    cols: COLUMNS, rows: ROWS, convertEol: false, cursorBlink: true, scrollback: 5000,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace', fontSize: 13,
    theme: { background: '#0b0e12', foreground: '#e6e9ee' },
  });
  const stopMirror = mirrorStyles(host);
  term.open(host);
  if (term.textarea) term.textarea.setAttribute('aria-label', label);
  // Ctrl+V pastes, as in the other fields of the page: the line editor has
  // no use for the literal-next key it would otherwise send.
  term.attachCustomKeyEventHandler((e) => !(e.ctrlKey && !e.altKey && !e.metaKey && (e.key === 'v' || e.key === 'V')));
  const typed = term.onData(onData);
  return {
    write: (text) => new Promise((resolve) => term.write(text, resolve)),
    column: () => term.buffer.active.cursorX,
    focus: () => term.focus(),
    // The text on screen, for tests and screen readers' sake.
    screen() {
      const buf = term.buffer.active;
      const lines = [];
      for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i).translateToString(true));
      return lines.join('\n').replace(/\n+$/, '');
    },
    dispose() { typed.dispose(); term.dispose(); stopMirror(); },
  };
}

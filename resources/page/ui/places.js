// Some of the core's fixed sentences name a place by a name this page does
// not use ("Settings → Trading"). The sentence stays as the core wrote it;
// the page adds a link to the place where that is done here.
import { el } from '../dom.js';
import { errorText } from '../core.js';
import { addressOf } from '../router.js';

const PLACES = [
  { named: /Settings → Trading/, view: 'accounting', params: { tab: 'trading' }, label: 'Accounting → Trading' },
  // "Settings → Social Media → Discord": that network's section.
  { named: /Settings → Social Media(?: → (\w+))?/, view: 'core-settings', params: (m) => ({ tab: 'services', ...(m[1] ? { service: m[1].toLowerCase() } : {}) }), label: (m) => `Settings → Connected services${m[1] ? ` → ${m[1]}` : ''}` },
  // The section's name ends where the sentence goes on ("… → Invoice e-mail is not a URL: …").
  { named: /Settings → Connected services(?: → ([^;,.:]+?))?(?=[;,.:]| is | has | needs |$)/, view: 'core-settings', params: (m) => ({ tab: 'services', ...(m[1] ? { service: m[1].trim() } : {}) }), label: (m) => `Settings → Connected services${m[1] ? ` → ${m[1].trim()}` : ''}` },
  { named: /Settings → Skills and credentials/, view: 'core-settings', params: { tab: 'skills' }, label: 'Settings → Skills and credentials' },
  { named: /Settings > MCP Servers/, view: 'plugins', params: { tab: 'mcp' }, label: 'Skills → MCP servers' },
  // A model provider's missing key: "add one in Settings (the Settings button ...)".
  { named: /No API key is stored for .+: add one in Settings\b/, view: 'core-settings', params: { tab: 'providers' }, label: 'Settings → Providers and keys' },
  // "start it (memory setup)": the model server is started under Diagnostics.
  { named: /start it \(memory setup\)/, view: 'diagnostics', params: { tab: 'models' }, label: 'Diagnostics → Model server' },
];

// The page's place a sentence names, or null.
export function placeOf(sentence) {
  for (const p of PLACES) {
    const m = p.named.exec(String(sentence || ''));
    if (!m) continue;
    const params = typeof p.params === 'function' ? p.params(m) : p.params;
    return { view: p.view, href: addressOf(p.view, params), label: typeof p.label === 'function' ? p.label(m) : p.label };
  }
  return null;
}

// A link to `view` (with params) that the router follows like any other.
export function placeLink(view, params, text) {
  return el('a', { href: addressOf(view, params), 'data-view-link': view }, text);
}

// Shows a failure in `node`: its sentence, and the way to the place it names.
export function showFailure(node, error) {
  const sentence = errorText(error);
  const place = placeOf(sentence);
  node.replaceChildren(sentence);
  if (place) node.append(' ', el('a', { href: place.href, 'data-view-link': place.view }, `Open ${place.label}`));
  return sentence;
}

// Links made from addresses the core stored (a news item, a source material,
// a reference video, a payment page): only web addresses are followed, never
// script or local ones, in a page that can call the core.
import { el } from '../dom.js';

export function webAddress(url) {
  try {
    const u = new URL(String(url));
    return u.protocol === 'https:' || u.protocol === 'http:';
  } catch (e) {
    return false;
  }
}

// A link that opens outside the program, or, for any other address, its
// text shown as it is and not followed.
export function outsideLink(url, text = url, attrs = {}) {
  return webAddress(url)
    ? el('a', { ...attrs, href: String(url), target: '_blank', rel: 'noopener noreferrer' }, String(text))
    : el('code', { ...attrs, class: [attrs.class, 'unlinked'].filter(Boolean).join(' '), title: 'Not a web address: not opened' }, String(text));
}

// Podcasts: browse the podcast directory the core talks to (recent
// episodes, trending shows, a search, a show's episodes). While no directory
// is set, the core's sentence says what to set.
import { el, pretty, put } from '../dom.js';
import { actionButton } from '../ui/action.js';

// The rows of a directory answer, whatever list member it uses.
export function rowsOf(answer) {
  if (Array.isArray(answer)) return answer;
  if (!answer || typeof answer !== 'object') return [];
  for (const key of ['items', 'feeds', 'episodes', 'podcasts', 'results', 'data']) {
    if (Array.isArray(answer[key])) return answer[key];
  }
  return [];
}

const feedOf = (r) => {
  const id = r.feedId ?? r.feed_id ?? (r.episodes === undefined && r.url ? r.id : undefined);
  return id !== undefined && /^\d+$/.test(String(id)) ? String(id) : null;
};

export function mount(root, ctx) {
  const heading = el('h3', { id: 'podcast-results-title' }, 'Results');
  const results = el('div', { id: 'podcast-results', 'aria-live': 'polite' });
  const status = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: 'podcast-status' });

  function show(title, answer) {
    heading.hidden = false;
    heading.textContent = title;
    const rows = rowsOf(answer);
    if (!rows.length) {
      results.replaceChildren(answer && typeof answer === 'object' && !Array.isArray(answer)
        ? el('pre', { class: 'output' }, pretty(answer)) : el('p', { class: 'hint' }, 'Nothing found.'));
      return;
    }
    put(results, el('ul', { class: 'list podcasts' }, rows.map((r) => {
      const feed = feedOf(r);
      return el('li', {},
        el('div', { class: 'row' }, el('strong', {}, r.title || r.name || '(untitled)'), r.author ? el('span', { class: 'hint' }, r.author) : null,
          r.feedTitle ? el('span', { class: 'hint' }, r.feedTitle) : null),
        r.description ? el('p', { class: 'hint clamp' }, String(r.description).replace(/<[^>]*>/g, '').slice(0, 300)) : null,
        el('div', { class: 'row actions' },
          r.enclosureUrl ? el('audio', { controls: true, preload: 'none', src: r.enclosureUrl, 'aria-label': `Play ${r.title || 'episode'}` }) : null,
          feed ? actionButton({ label: 'Episodes', small: true, run: () => browse('get_episodes', feed, `Episodes of ${r.title || feed}`) }).element : null));
    })));
  }

  async function browse(action, query, title) {
    status.className = 'hint';
    status.textContent = 'Asking the podcast directory…';
    try {
      const answer = await ctx.invoke('podcast_browse', query === undefined ? { action } : { action, query });
      status.textContent = '';
      show(title, answer);
    } catch (e) {
      status.className = 'hint bad';
      status.textContent = ctx.errorText(e);
      results.replaceChildren();
      // No results came: no heading over nothing.
      heading.hidden = true;
    }
  }

  const query = el('input', { type: 'search', id: 'podcast-query', 'aria-label': 'Search podcasts', placeholder: 'Search shows' });
  const search = el('form', { class: 'row', role: 'search', id: 'podcast-search' }, query, el('button', { type: 'submit' }, 'Search'));
  search.addEventListener('submit', (e) => { e.preventDefault(); browse('search_podcasts', query.value, `Shows matching "${query.value.trim()}"`); });
  root.replaceChildren(
    search,
    el('div', { class: 'row' },
      el('button', { type: 'button', id: 'podcast-trending', onclick: () => browse('trending', undefined, 'Trending shows') }, 'Trending'),
      el('button', { type: 'button', id: 'podcast-recent', onclick: () => browse('recent', undefined, 'Recent episodes') }, 'Recent episodes'),
      el('button', { type: 'button', id: 'podcast-stats', onclick: () => browse('index_stats', undefined, 'Directory statistics') }, 'Directory statistics')),
    status, heading, results);
  return browse('trending', undefined, 'Trending shows');
}

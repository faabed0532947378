// News Center: the news topics of the "News Center" chat project (with the
// default topics), a scan of a topic through the agent, feeds read on
// request, the stored items of the active business (read, pruned, counted)
// and an article's text fetched on request.
import { el, put } from '../dom.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { outsideLink } from '../ui/links.js';
import { activeBusiness } from '../ui/active-business.js';

export const PROJECT = 'News Center';
export const DEFAULT_TOPICS = ['Industry news', 'Competitors', 'Technology', 'Local news'];

export function scanMessage(topic, businessName) {
  return `Scan the latest news about "${topic}" that matters to ${businessName}. List the most relevant headlines with their links and one line on why each matters.`;
}

async function newsProject(ctx, create) {
  const projects = (await ctx.invoke('list_projects', {})) || [];
  const found = projects.find((p) => p.name === PROJECT);
  if (found || !create) return found || null;
  return ctx.invoke('create_project', { name: PROJECT });
}

export async function mount(root, ctx) {
  const heading = el('p', { class: 'hint', id: 'news-business', 'aria-live': 'polite' });
  const topicsBox = el('div', { id: 'news-topics' });
  const scanOut = el('div', { id: 'news-scan', class: 'scan', 'aria-live': 'polite' });
  const feedBox = el('div', { id: 'news-feed', 'aria-live': 'polite' });
  const article = el('article', { id: 'news-article', class: 'article', 'aria-live': 'polite', hidden: true });
  const counts = el('p', { id: 'news-counts', class: 'hint', 'aria-live': 'polite' });
  const pruned = el('p', { id: 'news-pruned', class: 'hint', 'aria-live': 'polite' });
  const category = el('select', { id: 'news-category', 'aria-label': 'Show items of category' }, el('option', { value: '' }, 'All categories'));
  let business = null;

  async function readArticle(url) {
    article.hidden = false;
    article.replaceChildren(el('p', { class: 'hint' }, 'Fetching the article…'));
    try {
      const a = await ctx.invoke('news_fetch_article_text', { url });
      put(article, 
        el('h4', { id: 'news-article-title', class: 'clamp-3' }, a.title || url),
        a.canonicalUrl ? el('p', { class: 'hint' }, a.canonicalUrl) : null,
        el('div', { class: 'article-text', id: 'news-article-text' }, String(a.text || '').split(/\n{2,}/).map((p) => el('p', {}, p))));
    } catch (e) {
      article.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
    }
  }

  // ---- stored items ----
  const items = pagedList({
    id: 'news-items', label: 'Saved news', empty: 'No saved news for this business.',
    load: async () => {
      business = await activeBusiness(ctx.invoke);
      heading.textContent = `News for ${business.name}`;
      const scopeKey = business.id;
      const [list, count] = await Promise.all([
        category.value
          ? ctx.invoke('news_list', { category: category.value, limit: 200, scopeKey })
          : ctx.invoke('news_list_all', { limit: 200, scopeKey }),
        ctx.invoke('news_counts', { scopeKey }),
      ]);
      const names = Object.keys(count || {});
      counts.textContent = names.length ? names.map((n) => `${n}: ${count[n]}`).join(' · ') : '';
      const keep = category.value;
      category.replaceChildren(el('option', { value: '' }, 'All categories'), ...names.map((n) => el('option', { value: n }, n)));
      category.value = names.includes(keep) ? keep : '';
      return list || [];
    },
    render: (n) => el('li', { class: n.read ? 'news read' : 'news', 'data-news': n.id },
      el('div', { class: 'row' },
        outsideLink(n.url, n.title, { class: 'clamp-3' }),
        el('span', { class: 'chip' }, n.category),
        n.read ? el('span', { class: 'hint' }, 'read') : null),
      el('div', { class: 'row actions' },
        actionButton({ label: 'Article text', small: true, run: () => readArticle(n.url) }).element,
        n.read ? null : actionButton({ label: 'Mark read', small: true, run: () => ctx.invoke('news_upsert', { data: { ...n, read: true } }), onDone: () => items.reload() }).element)),
  });
  category.addEventListener('change', () => items.reload());

  // ---- topics and scans ----
  async function showTopics() {
    const project = await newsProject(ctx, false);
    if (!project) {
      topicsBox.replaceChildren(
        el('p', { class: 'hint' }, 'No news topics yet.'),
        actionButton({ id: 'news-defaults', label: 'Set up the default topics', run: () => setUp(), onDone: showTopics }).element);
      return;
    }
    const topics = (await ctx.invoke('list_topics', { projectId: project.id })) || [];
    const add = recordForm({
      id: 'news-topic-new', submitLabel: 'Add topic', busyText: 'Adding…', doneText: 'Added.',
      fields: [{ key: 'name', label: 'New topic', required: true }],
      onSubmit: (v) => ctx.invoke('create_topic', { projectId: project.id, name: v.name }),
      onDone: showTopics,
    });
    put(topicsBox, 
      el('ul', { class: 'list topics', 'aria-label': 'News topics' }, topics.map((t) => el('li', { 'data-topic': t.id },
        el('span', {}, t.name),
        actionButton({
          label: 'Scan', small: true,
          run: async () => {
            const b = await activeBusiness(ctx.invoke);
            scanOut.replaceChildren(el('p', { class: 'hint' }, `Scanning "${t.name}"…`));
            try {
              return await ctx.invoke('news_scan_agent_message', { projectId: project.id, topicId: t.id, message: scanMessage(t.name, b.name) });
            } catch (e) {
              // The refusal shows beside the button; nothing is scanning any more.
              scanOut.replaceChildren();
              throw e;
            }
          },
          onDone: (reply) => {
            scanOut.replaceChildren(el('h4', {}, `Scan of ${t.name}`),
              el('div', { class: 'scan-text', id: 'news-scan-text' }, String((reply && reply.response) || '').split(/\n+/).map((line) => el('p', {}, line))));
          },
        }).element))),
      // Offered only while one is missing: with all there it would do nothing.
      DEFAULT_TOPICS.some((name) => !topics.some((t) => t.name === name)) ? el('div', { class: 'row' },
        actionButton({ id: 'news-defaults', label: 'Add the default topics', small: true, run: () => setUp(), onDone: showTopics }).element) : null,
      add.element);
  }
  async function setUp() {
    const project = await newsProject(ctx, true);
    return ctx.invoke('ensure_default_topics', { projectId: project.id, defaultsJson: JSON.stringify(DEFAULT_TOPICS) });
  }

  // ---- feeds ----
  const feedForm = recordForm({
    id: 'news-feed-form', submitLabel: 'Read the feed', busyText: 'Reading the feed…', doneText: '',
    fields: [{ key: 'url', label: 'Feed address (RSS or Atom)', kind: 'url', required: true }, { key: 'category', label: 'Category for saved items', value: 'general' }],
    onSubmit: (v) => ctx.invoke('news_fetch_rss', { url: v.url }),
    onDone: (feed, v) => {
      const rows = (feed && feed.items) || [];
      feedBox.replaceChildren(
        el('h4', {}, feed.title || v.url),
        el('ul', { class: 'list feed-items', id: 'news-feed-items' }, rows.map((it) => el('li', {},
          el('div', { class: 'row' }, el('span', { class: 'feed-title' }, it.title || it.link), it.published ? el('span', { class: 'hint' }, it.published.slice(0, 10)) : null),
          el('div', { class: 'row actions' },
            actionButton({ label: 'Read', small: true, run: () => readArticle(it.link) }).element,
            actionButton({
              label: 'Save', small: true,
              run: async () => ctx.invoke('news_upsert', { data: { title: it.title || it.link, url: it.link, category: v.category || 'general', publishedAt: it.published || undefined, source: feed.title || undefined, scopeKey: (await activeBusiness(ctx.invoke)).id } }),
              onDone: () => items.reload(),
            }).element)))));
    },
  });

  root.replaceChildren(
    heading,
    el('div', { class: 'news-grid' },
      el('section', { 'aria-labelledby': 'news-topics-title' }, el('h3', { id: 'news-topics-title' }, 'Topics'), topicsBox, scanOut),
      el('section', { 'aria-labelledby': 'news-feed-title' }, el('h3', { id: 'news-feed-title' }, 'Feeds'), feedForm.element, feedBox),
      el('section', { 'aria-labelledby': 'news-items-title' },
        el('h3', { id: 'news-items-title' }, 'Saved news'),
        el('div', { class: 'row' }, category,
          actionButton({ id: 'news-prune', label: 'Prune old items', small: true, run: () => ctx.invoke('news_prune', {}), onDone: (r) => { pruned.textContent = `Removed ${r ? r.removed : 0} items older than ${r ? r.retentionDays : 30} days.`; return items.reload(); } }).element),
        pruned, counts, items.element),
      el('section', { 'aria-label': 'Article' }, article)));
  await Promise.all([showTopics().catch((e) => topicsBox.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)))), items.reload()]);
}

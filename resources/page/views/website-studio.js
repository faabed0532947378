// Website studio: the templates with their manifests, a site brief kept per
// site, and a build of the chosen template into a folder, with the server-side
// relay files when asked for. The details typed and the last build are kept
// with the business's builder state, which the core stores as the page gives
// it. Relay passwords are write-only: they go into the build and are never
// kept or shown again.
import { el } from '../dom.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { activeBusiness } from '../ui/active-business.js';
import { when } from '../ui/units.js';

export const RELAY_FIELDS = [
  { key: 'RELAY_DB_HOST', label: 'Relay database host' },
  { key: 'RELAY_DB_NAME', label: 'Relay database name' },
  { key: 'RELAY_DB_USER', label: 'Relay database user' },
  { key: 'RELAY_DB_PASS', label: 'Relay database password', kind: 'secret' },
  { key: 'RELAY_SECRET', label: 'Relay secret', kind: 'secret' },
  { key: 'RELAY_SITE_ID', label: 'Relay site id' },
  { key: 'RELAY_NOTIFY_EMAIL', label: 'Notify e-mail', kind: 'email' },
];

// A folder-safe name for a site.
export function slug(text) {
  const s = String(text || '').toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  return s || 'site';
}

// The build request from the form's values: every non-empty token, the relay
// switched on only by "1".
export function buildRequest(templateId, values, manifestFields) {
  const tokens = {};
  for (const f of manifestFields) {
    const v = values[f.token];
    if (typeof v === 'string' && v !== '') tokens[f.token] = v;
    else if (f.default !== undefined && f.default !== null) tokens[f.token] = String(f.default);
  }
  if (values.relay) {
    tokens.RELAY_ENABLED = '1';
    for (const f of RELAY_FIELDS) if (typeof values[f.key] === 'string' && values[f.key] !== '') tokens[f.key] = values[f.key];
  }
  return { template_id: templateId, output_dir: values.outputDir, tokens };
}

const SECRET_KEYS = new Set(RELAY_FIELDS.filter((f) => f.kind === 'secret').map((f) => f.key));

// The builder state as the core returns it: an object; empty text is a fresh
// one, and text of an older page is carried along rather than lost.
export function parseBuilderState(text) {
  if (typeof text !== 'string' || text.trim() === '') return {};
  try {
    const v = JSON.parse(text);
    if (v && typeof v === 'object' && !Array.isArray(v)) return v;
  } catch (e) { /* kept below */ }
  return { earlier: text };
}

// The site of one template in the builder state: { values, built }.
export function siteOf(state, templateId) {
  const sites = (state.website && state.website.sites) || {};
  return sites[templateId] || {};
}

// The state with one site's part changed; everything else stays as it was.
export function withSite(state, templateId, patch) {
  const website = state.website || {};
  const sites = website.sites || {};
  return { ...state, website: { ...website, lastTemplate: templateId, sites: { ...sites, [templateId]: { ...(sites[templateId] || {}), ...patch } } } };
}

// The form's values as they are kept: never a password.
export function keptValues(values) {
  return Object.fromEntries(Object.entries(values).filter(([k]) => !SECRET_KEYS.has(k)));
}

// What a built page says, read without running or loading anything of it:
// its title and its headings, paragraphs and links in order.
export function pageOutline(html, limit = 14) {
  const doc = new DOMParser().parseFromString(String(html || ''), 'text/html');
  const words = (n) => (n.textContent || '').replace(/\s+/g, ' ').trim();
  const blocks = [];
  for (const n of doc.querySelectorAll('h1, h2, h3, p, a.button')) {
    const t = words(n);
    if (t && blocks.length < limit) blocks.push({ tag: n.tagName.toLowerCase(), text: t });
  }
  const title = doc.querySelector('title');
  return { title: title ? words(title) : '', blocks };
}

const joinPath = (dir, name) => `${String(dir).replace(/[\\/]+$/, '')}/${name}`;

export async function mount(root, ctx) {
  const status = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: 'ws-status' }, 'Loading templates…');
  const picker = el('ul', { class: 'list templates', id: 'ws-templates', 'aria-label': 'Templates' });
  const detail = el('div', { id: 'ws-detail' });
  root.replaceChildren(el('div', { class: 'ws-grid' },
    el('section', { 'aria-labelledby': 'ws-templates-title' }, el('h3', { id: 'ws-templates-title' }, 'Templates'), status, picker),
    el('section', { 'aria-label': 'Template' }, detail)));

  let templates = [];
  try {
    const answer = await ctx.invoke('list_website_templates', {});
    templates = (answer && answer.templates) || [];
    status.textContent = templates.length ? '' : 'No website templates are installed.';
  } catch (e) {
    status.className = 'hint bad';
    status.textContent = ctx.errorText(e);
    return;
  }
  for (const t of templates) {
    const choose = el('button', { type: 'button', 'data-template': t.id }, `Use ${t.name}`);
    choose.addEventListener('click', () => open(t));
    picker.append(el('li', { class: 'template' }, el('strong', {}, t.name), el('p', { class: 'hint' }, t.description || ''), choose));
  }

  // The builder state of a business, read afresh for every change so what
  // another view keeps there stays.
  const readState = async (businessId) => parseBuilderState(await ctx.invoke('get_bb_state', { businessId }));
  const keep = async (businessId, templateId, patch) => {
    const next = withSite(await readState(businessId), templateId, patch);
    await ctx.invoke('save_bb_state', { businessId, content: JSON.stringify(next, null, 2) });
  };

  async function open(t) {
    detail.replaceChildren(el('p', { class: 'hint', 'aria-live': 'polite' }, 'Loading the template…'));
    let manifest; let business; let home; let site;
    try {
      [manifest, business, home] = await Promise.all([
        ctx.invoke('get_website_template_manifest', { templateId: t.id }),
        activeBusiness(ctx.invoke),
        ctx.invoke('get_home_dir', {}),
      ]);
    } catch (e) {
      detail.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
      return;
    }
    // Unreadable, the kept details start empty; saving then says why.
    site = await readState(business.id).then((state) => siteOf(state, t.id), () => ({}));
    const fields = manifest.fields || [];
    const siteId = slug(`${business.id}-${t.id}`);
    const pages = el('p', { class: 'hint' }, `Pages: ${(manifest.pages || []).map((p) => p.title || p.file).join(', ') || 'none'}`);

    // The brief: what the site is for, kept by the core per site.
    let brief = '';
    try { brief = await ctx.invoke('get_site_brief', { siteId }); } catch (e) { brief = ''; }
    const briefForm = recordForm({
      id: 'ws-brief', submitLabel: 'Save brief',
      fields: [{ key: 'content', label: 'Site brief', kind: 'textarea', rows: 4, placeholder: 'Who the site is for, what it should say' }],
      values: { content: brief || '' },
      onSubmit: (v) => ctx.invoke('save_site_brief', { siteId, content: v.content || '' }),
    });

    const result = el('div', { id: 'ws-result', 'aria-live': 'polite' });
    const saved = site.values || {};
    const form = recordForm({
      id: 'ws-build', submitLabel: 'Build the site', busyText: 'Building…', doneText: 'Built.',
      fields: [
        ...fields.map((f) => ({ key: f.token, label: f.label || f.token, required: Boolean(f.required), value: f.token === 'BUSINESS_NAME' ? business.name : f.default })),
        { key: 'outputDir', label: 'Output folder', required: true, value: `${String(home).replace(/[\\/]+$/, '')}/Websites/${slug(business.name)}` },
        { key: 'relay', label: 'Add the relay (server-side form and tracking files)', kind: 'checkbox' },
        ...RELAY_FIELDS,
      ],
      values: saved,
      onSubmit: async (v) => {
        // The details are kept first, so a build that fails loses none of them.
        await keep(business.id, t.id, { values: keptValues(v) });
        return ctx.invoke('website_build', { req: buildRequest(t.id, v, fields) });
      },
      onDone: async (built) => {
        const done = { output_dir: built.output_dir, files_written: (built && built.files_written) || [], at: new Date().toISOString() };
        await showBuilt(done, true);
        await keep(business.id, t.id, { built: done });
      },
    });
    const saveDetails = actionButton({
      label: 'Save details', id: 'ws-save-details',
      run: () => keep(business.id, t.id, { values: keptValues(form.read()) }),
      onDone: () => { form.outcome.className = 'hint good'; form.outcome.textContent = 'Details saved.'; },
    });
    form.submit.after(saveDetails.element);

    // The built site: where it is, its files, a way to it in the file
    // manager and what its first page says.
    async function showBuilt(built, fresh) {
      const files = built.files_written || [];
      const first = files.find((f) => /\.html?$/i.test(f));
      const head = fresh ? `Built ${files.length} files into ${built.output_dir}.` : `Last built ${when(built.at)}: ${files.length} files in ${built.output_dir}.`;
      const preview = el('div', { class: 'site-preview', id: 'ws-preview', 'aria-label': 'Preview of the built site' });
      const show = first ? actionButton({
        label: 'Show in folder', small: true, id: 'ws-reveal',
        run: () => ctx.invoke('reveal_media_file', { path: joinPath(built.output_dir, first) }),
      }).element : null;
      result.replaceChildren(
        el('p', { class: 'hint good', id: 'ws-built' }, head),
        el('div', { class: 'row' }, show),
        el('ul', { class: 'files', id: 'ws-files' }, files.map((f) => el('li', {}, f))),
        preview);
      if (fresh && result.scrollIntoView) result.scrollIntoView({ block: 'nearest' });
      if (!first) return;
      try {
        const outline = pageOutline(await ctx.invoke('fs_read_text_file', { path: joinPath(built.output_dir, first) }));
        preview.replaceChildren(
          el('p', { class: 'hint' }, `${first}${outline.title ? ` · ${outline.title}` : ''}`),
          ...outline.blocks.map((b) => el(b.tag === 'a' ? 'p' : b.tag.replace(/^h(\d)$/, (m, n) => `h${Math.min(Number(n) + 2, 6)}`), { class: b.tag === 'a' ? 'preview-link' : undefined }, b.text)));
      } catch (e) {
        preview.replaceChildren(el('p', { class: 'hint bad' }, `The built ${first} cannot be read now: ${ctx.errorText(e)}`));
      }
    }
    // The relay's settings show only while the relay is asked for.
    const relayBox = form.element.querySelector('[data-key="relay"]');
    const relayRows = RELAY_FIELDS.map((f) => form.element.querySelector(`[data-key="${f.key}"]`).closest('label'));
    const showRelay = () => { for (const r of relayRows) r.hidden = !relayBox.checked; };
    relayBox.addEventListener('change', showRelay);
    showRelay();
    // The built site first: it is what a person comes back for.
    detail.replaceChildren(el('h3', { id: 'ws-template-title' }, manifest.name || t.name), pages, result, briefForm.element, form.element);
    if (site.built && site.built.output_dir) await showBuilt(site.built, false);
  }

  // The template last worked on opens again as it was left.
  try {
    const { id } = await activeBusiness(ctx.invoke);
    const last = ((await readState(id)).website || {}).lastTemplate;
    const t = templates.find((x) => x.id === last);
    if (t) await open(t);
  } catch (e) { /* a fresh start: nothing to open */ }
}

// Website studio: the templates with their manifests, a site brief kept per
// site, and a build of the chosen template into a folder, with the server-side
// relay files when asked for. Relay passwords are write-only: they go into
// the build and are never shown again.
import { el } from '../dom.js';
import { recordForm } from '../ui/form.js';
import { activeBusiness } from '../ui/active-business.js';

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

  async function open(t) {
    detail.replaceChildren(el('p', { class: 'hint', 'aria-live': 'polite' }, 'Loading the template…'));
    let manifest; let business; let home;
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
    const form = recordForm({
      id: 'ws-build', submitLabel: 'Build the site', busyText: 'Building…', doneText: 'Built.',
      fields: [
        ...fields.map((f) => ({ key: f.token, label: f.label || f.token, required: Boolean(f.required), value: f.token === 'BUSINESS_NAME' ? business.name : f.default })),
        { key: 'outputDir', label: 'Output folder', required: true, value: `${String(home).replace(/[\\/]+$/, '')}/Websites/${slug(business.name)}` },
        { key: 'relay', label: 'Add the relay (server-side form and tracking files)', kind: 'checkbox' },
        ...RELAY_FIELDS,
      ],
      onSubmit: (v) => ctx.invoke('website_build', { req: buildRequest(t.id, v, fields) }),
      onDone: (built) => {
        const files = (built && built.files_written) || [];
        result.replaceChildren(
          el('p', { class: 'hint good' }, `Built ${files.length} files into ${built.output_dir}.`),
          el('ul', { class: 'files', id: 'ws-files' }, files.map((f) => el('li', {}, f))));
      },
    });
    // The relay's settings show only while the relay is asked for.
    const relayBox = form.element.querySelector('[data-key="relay"]');
    const relayRows = RELAY_FIELDS.map((f) => form.element.querySelector(`[data-key="${f.key}"]`).closest('label'));
    const showRelay = () => { for (const r of relayRows) r.hidden = !relayBox.checked; };
    relayBox.addEventListener('change', showRelay);
    showRelay();
    detail.replaceChildren(el('h3', { id: 'ws-template-title' }, manifest.name || t.name), pages, briefForm.element, form.element, result);
  }
}

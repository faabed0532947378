// CRM: contacts with their activities and follow-ups, tags, deals on a board
// by stage, stale deals, the CRM's businesses and its demo records. The
// CRM's businesses are the program's (the bundle follows its list) and the
// personal one. Every list is asked of the core again after a change.
import { el } from '../dom.js';
import { activeBusinessId, businessName } from '../ui/active-business.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { parseCents, toWire, formatMoney } from '../ui/money.js';

const ACTIVITY_TYPES = ['note', 'call', 'email', 'meeting'];

// A deal's value is a plain number of currency units; shown from its cents.
export function dealMoney(value) {
  const cents = parseCents(value ?? 0);
  return cents === null ? String(value) : formatMoney(cents);
}

// A deal's value as its field shows it for editing: "2500.00".
export function dealText(value) {
  const cents = parseCents(value ?? 0);
  return cents === null ? String(value ?? '') : toWire(cents);
}

// The typed value as the number the bundle keeps: read from the decimal
// text of whole cents, so 0.1 stays 0.1.
export function dealValue(text) {
  if (text === '' || text === null || text === undefined) return 0;
  const cents = parseCents(text);
  if (cents === null || cents < 0) throw 'The deal value must be an amount of at least 0 with at most two decimal places';
  return Number(toWire(cents));
}

// Rows of a CSV file (RFC 4180 quoting) as contacts, by the header's names.
export function contactsFromCsv(text) {
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  const src = text.replace(/^\uFEFF/, '');
  for (let i = 0; i < src.length; i++) {
    const c = src[i];
    if (quoted) {
      if (c === '"' && src[i + 1] === '"') { cell += '"'; i++; } else if (c === '"') quoted = false; else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(cell); cell = ''; } else if (c === '\n' || c === '\r') {
      if (c === '\r' && src[i + 1] === '\n') i++;
      row.push(cell); rows.push(row); row = []; cell = '';
    } else cell += c;
  }
  if (cell !== '' || row.length) { row.push(cell); rows.push(row); }
  const filled = rows.filter((r) => r.some((x) => x.trim() !== ''));
  if (filled.length === 0) return [];
  const header = filled[0].map((h) => h.trim().toLowerCase());
  const at = (name) => header.indexOf(name);
  if (at('name') < 0 && at('email') < 0) throw 'The CSV file needs a header row with a name or email column';
  return filled.slice(1).map((r) => {
    const get = (name) => (at(name) >= 0 ? (r[at(name)] || '').trim() : '');
    const contact = { name: get('name'), email: get('email'), company: get('company') };
    const tags = get('tags');
    contact.tags = tags ? tags.split(/[;|]/).map((t) => t.trim()).filter(Boolean) : [];
    return contact;
  });
}

export function stageTitle(stage) {
  return stage.charAt(0).toUpperCase() + stage.slice(1);
}
const stageOption = (stage) => ({ value: stage, label: stageTitle(stage) });

// A CRM business's value in the picker: the personal one is the empty id.
export const pickValue = (b) => (b.isPersonal ? '' : b.id);

// The business the CRM shows: the one the address names, else the one last
// picked here while the same business was active (the personal one, or one
// the program's list lacks), else the active business.
export function chooseBusiness(list, { active, asked = '', remembered = null }) {
  const byId = (id) => list.find((b) => !b.isPersonal && (b.id === id || b.appBusinessId === id));
  if (asked) { const b = byId(asked); if (b) return b.id; }
  if (remembered && remembered.active === active && list.some((b) => pickValue(b) === remembered.id)) return remembered.id;
  const b = byId(active);
  return b ? b.id : '';
}

const CHOICE = 'qv.crm.business';
function remembered() {
  try { return JSON.parse(localStorage.getItem(CHOICE) || 'null'); } catch (e) { return null; }
}
function remember(choice) {
  try {
    if (choice) localStorage.setItem(CHOICE, JSON.stringify(choice));
    else localStorage.removeItem(CHOICE);
  } catch (e) {
    // Without storage the CRM opens on the active business next time.
  }
}

const contactName = (c) => c.name || c.email || c.id;

export async function mount(root, ctx) {
  const { invoke } = ctx;
  let businessId = '';
  let businesses = [];
  let active = '';
  let view = null;
  let showContact = null; // opens a contact on the Contacts tab, once it is built
  const pick = el('select', { id: 'crm-business', 'aria-label': 'CRM business' });
  const pickError = el('span', { class: 'action-error', role: 'alert', id: 'crm-business-error' });
  const body = el('div', { class: 'crm-body' });
  const cleanups = [];

  async function loadBusinesses(asked = '') {
    try {
      [businesses, active] = await Promise.all([invoke('crm_businesses_list', {}), activeBusinessId(invoke).catch(() => '')]);
      pick.replaceChildren(...businesses.map((b) => el('option', { value: pickValue(b) }, b.name)));
      businessId = chooseBusiness(businesses, { active, asked, remembered: asked ? null : remembered() });
      pick.value = businessId;
    } catch (e) {
      businesses = [];
      pick.replaceChildren(el('option', { value: '' }, 'Personal'));
      businessId = '';
      pickError.textContent = ctx.errorText(e);
    }
  }
  // A business of the program's list picked here becomes the active one, so
  // the whole program shows it; another is remembered for this view.
  pick.addEventListener('change', async () => {
    const chosen = businesses.find((b) => pickValue(b) === pick.value);
    pickError.textContent = '';
    if (chosen && chosen.appBusinessId) {
      try {
        await invoke('set_active_business', { businessId: chosen.appBusinessId });
        active = chosen.appBusinessId;
        remember(null);
      } catch (e) {
        pickError.textContent = ctx.errorText(e);
        pick.value = businessId;
        return;
      }
    } else {
      remember({ id: pick.value, active });
    }
    businessId = pick.value;
    build();
  });

  function build(selected = ctx.params.tab) {
    showContact = null;
    view = tabs({
      id: 'crm-tabs', selected,
      items: [
        { key: 'contacts', label: 'Contacts', build: buildContacts },
        { key: 'deals', label: 'Deals', build: buildDeals },
        { key: 'followups', label: 'Follow-ups', build: buildFollowUps },
        { key: 'tags', label: 'Tags', build: buildTags },
        { key: 'businesses', label: 'Businesses', build: buildBusinesses },
        { key: 'demo', label: 'Demo data', build: buildDemo },
      ],
    });
    body.replaceChildren(view.element);
  }

  // The contact's page, from anywhere in the view.
  function openContact(id) {
    view.select('contacts');
    if (showContact) showContact(id);
  }

  // Marks a follow-up done by recording the activity that did it.
  const completeFollowUp = (a) => invoke('crm_activity_create', {
    data: { contactId: a.contactId, type: a.type || 'note', note: a.note ? `Done: ${a.note}` : 'Follow-up done', completes: a.id }, businessId,
  });

  root.replaceChildren(el('div', { class: 'row' }, el('label', { for: 'crm-business' }, 'Business'), pick, pickError), body);
  await loadBusinesses(ctx.params.business || '');
  build();
  return () => { for (const c of cleanups) c(); };

  // ---- contacts ------------------------------------------------------------
  function buildContacts(panel) {
    const search = el('input', { type: 'search', id: 'crm-search', 'aria-label': 'Search contacts', placeholder: 'Search name, e-mail, company, tag' });
    const summary = el('p', { class: 'hint', id: 'crm-summary', 'aria-live': 'polite' });
    const detail = el('div', { id: 'crm-contact-detail' });
    // The summary counts activities too: asked again after each change.
    const loadSummary = () => invoke('crm_contacts_summary', { businessId }).then((s) => { summary.textContent = s || ''; }, () => { summary.textContent = ''; });
    const list = pagedList({
      id: 'crm-contacts', label: 'Contacts', empty: 'No contacts.',
      load: () => {
        loadSummary();
        const q = search.value.trim();
        return q ? invoke('crm_contacts_search', { query: q, businessId }) : invoke('crm_contacts_list', { businessId });
      },
      render: (c) => el('li', { class: 'row contact', 'data-id': c.id },
        // Each field in an element of its own, so its text's direction stays in it.
        el('span', { class: 'grow' }, el('strong', { 'data-field': 'name' }, c.name || c.email),
          c.company ? [' · ', el('span', { 'data-field': 'company' }, c.company)] : null,
          c.email && c.name ? [' ', el('span', { class: 'hint', 'data-field': 'email' }, c.email)] : null),
        el('span', { class: 'tags' }, (c.tags || []).map((t) => el('span', { class: 'chip' }, t))),
        el('button', { type: 'button', class: 'small', onclick: () => open(c) }, 'Open'),
        actionButton({ label: 'Delete', small: true, run: async () => {
          if (!await confirmAction({ title: `Delete ${c.name || c.email}?`, message: 'Its activities go with it.', confirmLabel: 'Delete' })) return;
          await invoke('crm_contact_delete', { id: c.id });
          detail.replaceChildren();
          await list.reload();
        } }).element),
    });
    const contactFields = [{ key: 'name', label: 'Name' }, { key: 'email', label: 'E-mail', kind: 'email' }, { key: 'company', label: 'Company' }, { key: 'tags', label: 'Tags (comma separated)' }];
    const tagsOf = (v) => ({ ...v, tags: String(v.tags || '').split(',').map((t) => t.trim()).filter(Boolean) });
    const create = recordForm({ id: 'crm-contact-form', fields: contactFields, submitLabel: 'Add contact',
      onSubmit: (v) => invoke('crm_contact_create', { data: tagsOf(v), businessId }), onDone: () => { create.set({}); return list.reload(); } });
    const file = el('input', { type: 'file', id: 'crm-import-file', accept: '.csv,text/csv', 'aria-label': 'CSV file of contacts' });
    const imported = el('span', { class: 'hint', 'aria-live': 'polite', id: 'crm-import-said' });
    const importer = actionButton({ label: 'Import', id: 'crm-import', run: async () => {
      const f = file.files && file.files[0];
      if (!f) throw 'Pick a CSV file first';
      const contacts = contactsFromCsv(await f.text());
      return invoke('crm_contacts_bulk_create', { data: contacts, businessId });
    }, onDone: (r) => { imported.textContent = `${r.created} added, ${r.skipped} already known, of ${r.total}.`; file.value = ''; return list.reload(); } });

    function open(c) {
      const activities = pagedList({
        id: 'crm-activities', label: 'Activities', empty: 'No activities yet.',
        load: () => invoke('crm_activities_list', { contactId: c.id, businessId }),
        render: (a) => el('li', { class: 'row', 'data-id': a.id }, el('span', { class: 'chip' }, a.type), el('span', { class: 'grow' }, a.note || ''),
          a.followUpDate ? el('span', { class: a.done ? 'hint' : '' }, a.done ? `followed up (${a.followUpDate})` : `follow up ${a.followUpDate}`) : null,
          a.followUpDate && !a.done ? actionButton({ label: 'Mark done', small: true, run: () => completeFollowUp(a), onDone: () => Promise.all([activities.reload(), loadSummary()]) }).element : null,
          el('span', { class: 'hint' }, (a.createdAt || '').slice(0, 10))),
      });
      const deals = pagedList({
        id: 'crm-contact-deals', label: 'Deals', empty: 'No deals.',
        load: () => invoke('crm_deals_list', { contactId: c.id, businessId }),
        render: (d) => el('li', { class: 'row', 'data-id': d.id }, el('span', { class: 'grow' }, d.title), el('span', { class: 'chip' }, d.stage), el('span', {}, dealMoney(d.value))),
      });
      const edit = recordForm({ id: 'crm-contact-edit', fields: contactFields, values: { ...c, tags: (c.tags || []).join(', ') }, submitLabel: 'Save contact',
        onSubmit: (v) => invoke('crm_contact_update', { id: c.id, data: tagsOf(v) }), onDone: () => list.reload() });
      const activity = recordForm({ id: 'crm-activity-form', submitLabel: 'Add activity',
        fields: [{ key: 'type', label: 'Type', kind: 'select', options: ACTIVITY_TYPES, value: 'note' }, { key: 'note', label: 'Note', kind: 'textarea' }, { key: 'followUpDate', label: 'Follow up on', kind: 'date' }],
        onSubmit: (v) => invoke('crm_activity_create', { data: { contactId: c.id, type: v.type, note: v.note, followUpDate: v.followUpDate || null }, businessId }),
        onDone: () => { activity.set({}); return Promise.all([activities.reload(), loadSummary()]); } });
      detail.replaceChildren(el('section', { class: 'card', 'aria-labelledby': 'crm-detail-title', 'data-contact': c.id },
        el('div', { class: 'row' }, el('h3', { id: 'crm-detail-title', class: 'grow' }, c.name || c.email), el('button', { type: 'button', class: 'small', onclick: () => detail.replaceChildren() }, 'Close')),
        el('div', { class: 'crm-detail' }, el('div', {}, edit.element), el('div', {}, el('h3', {}, 'Activities'), activities.element, activity.element, el('h3', {}, 'Deals'), deals.element))));
      activities.reload();
      deals.reload();
      detail.querySelector('input').focus();
    }
    showContact = async (id) => {
      try {
        const c = (await invoke('crm_contacts_list', { businessId })).find((x) => x.id === id);
        if (c) open(c);
        else detail.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, 'That contact is no longer in this business.'));
      } catch (e) {
        detail.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
      }
    };
    search.addEventListener('input', () => list.reload({ keepPage: false }));
    panel.append(el('div', { class: 'row' }, search), summary, list.element, detail,
      el('div', { class: 'crm-forms' },
        el('section', { class: 'card', 'aria-label': 'New contact' }, el('h3', {}, 'New contact'), create.element),
        el('section', { class: 'card', 'aria-label': 'Import contacts' }, el('h3', {}, 'Import from a CSV file'),
          el('p', { class: 'hint' }, 'Columns: name, email, company, tags (separated by ;). Contacts whose e-mail is already known are skipped.'),
          el('div', { class: 'row wrap' }, file, importer.element), imported)));
    list.reload();
    return () => list.reload();
  }

  // ---- deals -----------------------------------------------------------------
  function buildDeals(panel) {
    const board = el('div', { class: 'deal-board', id: 'crm-board', role: 'group', 'aria-label': 'Deals by stage' });
    const total = el('p', { id: 'crm-pipeline-total', 'aria-live': 'polite' });
    const moved = el('p', { class: 'hint', 'aria-live': 'assertive', id: 'crm-board-said' });
    const stale = el('div', { id: 'crm-stale' });
    let stages = [];
    let contacts = [];
    let dragged = null;
    const contactOptions = () => [{ value: '', label: 'No contact' }, ...contacts.map((c) => ({ value: c.id, label: contactName(c) }))];
    const fillContacts = (select, value = '') => {
      select.replaceChildren(...contactOptions().map((o) => el('option', { value: o.value }, o.label)));
      select.value = value;
      if (select.selectedIndex < 0) select.selectedIndex = 0;
    };

    async function move(deal, stage) {
      if (!stage || stage === deal.stage) return;
      moved.classList.remove('bad');
      try {
        await invoke('crm_deal_update', { id: deal.id, data: { stage } });
        moved.textContent = `${deal.title} moved to ${stageTitle(stage)}.`;
      } catch (e) {
        moved.classList.add('bad');
        moved.textContent = ctx.errorText(e);
      }
      await load(deal.id);
    }

    // The deal's card turned into its form, saved with crm_deal_update.
    function edit(node, deal) {
      const form = recordForm({ id: `crm-deal-edit-${deal.id}`, submitLabel: 'Save deal', values: { title: deal.title, value: dealText(deal.value), stage: deal.stage, contactId: deal.contactId || '' },
        fields: [{ key: 'title', label: 'Title', required: true }, { key: 'value', label: 'Value' },
          { key: 'stage', label: 'Stage', kind: 'select', options: stages.map(stageOption) }, { key: 'contactId', label: 'Contact', kind: 'select', options: contactOptions() }],
        onSubmit: (v) => invoke('crm_deal_update', { id: deal.id, data: { title: v.title, value: dealValue(v.value), stage: v.stage, contactId: v.contactId } }),
        onDone: () => load(deal.id) });
      const cancel = el('button', { type: 'button', class: 'small', onclick: () => load(deal.id) }, 'Cancel');
      node.draggable = false;
      node.replaceChildren(form.element, cancel);
      form.element.querySelector('input').focus();
    }

    function card(deal) {
      const who = deal.contactId ? contacts.find((c) => c.id === deal.contactId) : null;
      const node = el('div', { class: 'deal', role: 'listitem', draggable: 'true', tabindex: '0', 'data-id': deal.id,
        'aria-label': `${deal.title}, ${dealMoney(deal.value)}, ${stageTitle(deal.stage)}${who ? `, with ${contactName(who)}` : ''}. Arrow keys move it between stages.` },
      el('strong', {}, deal.title), el('span', { class: 'money' }, dealMoney(deal.value)),
      who ? el('button', { type: 'button', class: 'link deal-contact', 'data-contact': who.id, onclick: () => openContact(who.id) }, contactName(who)) : null,
      el('div', { class: 'row' },
        el('button', { type: 'button', class: 'small deal-edit', onclick: () => edit(node, deal) }, 'Edit'),
        actionButton({ label: 'Delete', small: true, run: async () => {
          if (!await confirmAction({ title: `Delete the deal ${deal.title}?`, confirmLabel: 'Delete' })) return;
          await invoke('crm_deal_delete', { id: deal.id });
          await load();
        } }).element));
      node.addEventListener('dragstart', (e) => {
        dragged = deal;
        if (e.dataTransfer) { e.dataTransfer.setData('text/plain', deal.id); e.dataTransfer.effectAllowed = 'move'; }
        node.classList.add('dragging');
      });
      node.addEventListener('dragend', () => { node.classList.remove('dragging'); });
      node.addEventListener('keydown', (e) => {
        if (e.target !== node || (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft')) return;
        e.preventDefault();
        const i = stages.indexOf(deal.stage);
        move(deal, stages[i + (e.key === 'ArrowRight' ? 1 : -1)]);
      });
      return node;
    }

    async function load(focusId) {
      let deals;
      let summary;
      try {
        [deals, summary, contacts] = await Promise.all([invoke('crm_deals_list', { businessId }), invoke('crm_pipeline_summary', { businessId }),
          invoke('crm_contacts_list', { businessId })]);
      } catch (e) {
        board.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
        return;
      }
      stages = summary.stages.map((s) => s.stage);
      total.textContent = `Open pipeline ${dealMoney(summary.openValue)} in ${summary.openCount} ${summary.openCount === 1 ? 'deal' : 'deals'}; all deals ${dealMoney(summary.totalValue)}.`;
      board.replaceChildren(...summary.stages.map((s) => {
        const column = el('section', { class: 'stage', 'data-stage': s.stage, 'aria-label': stageTitle(s.stage) },
          el('header', {}, el('strong', {}, stageTitle(s.stage)), el('span', { class: 'hint stage-total' }, `${s.count} · ${dealMoney(s.value)}`)),
          el('div', { class: 'stage-deals', role: 'list', 'aria-label': `Deals in ${stageTitle(s.stage)}` }, deals.filter((d) => d.stage === s.stage).map(card)));
        column.addEventListener('dragover', (e) => { e.preventDefault(); if (e.dataTransfer) e.dataTransfer.dropEffect = 'move'; column.classList.add('over'); });
        column.addEventListener('dragleave', () => column.classList.remove('over'));
        column.addEventListener('drop', (e) => {
          e.preventDefault();
          column.classList.remove('over');
          const id = (e.dataTransfer && e.dataTransfer.getData('text/plain')) || (dragged && dragged.id);
          const deal = deals.find((d) => d.id === id);
          dragged = null;
          if (deal) move(deal, s.stage);
        });
        return column;
      }));
      const contactPick = create.element.querySelector('#crm-deal-form-contactId');
      fillContacts(contactPick, contactPick.value);
      if (focusId) { const again = board.querySelector(`[data-id="${focusId}"]`); if (again) again.focus(); }
    }

    const create = recordForm({ id: 'crm-deal-form', submitLabel: 'Add deal',
      fields: [{ key: 'title', label: 'Title', required: true }, { key: 'value', label: 'Value', placeholder: 'e.g. 2500.00' },
        { key: 'stage', label: 'Stage', kind: 'select', options: ['lead', 'qualified', 'proposal', 'negotiation', 'won', 'lost'].map(stageOption), value: 'lead' },
        { key: 'contactId', label: 'Contact', kind: 'select', options: [{ value: '', label: 'No contact' }] }],
      onSubmit: (v) => invoke('crm_deal_create', { data: { title: v.title, value: dealValue(v.value), stage: v.stage, contactId: v.contactId || '' }, businessId }),
      onDone: () => { create.set({}); return load(); } });
    const days = el('input', { type: 'number', min: '0', step: '1', value: '7', id: 'crm-stale-days', 'aria-label': 'Days without change' });
    const showStale = actionButton({ label: 'Show stale deals', small: true, run: () => invoke('crm_stale_deals', { days: Number.parseInt(days.value || '7', 10), businessId }),
      onDone: (list) => { stale.replaceChildren(list.length ? el('ul', { class: 'list' }, list.map((d) => el('li', { class: 'row' }, el('span', { class: 'grow' }, d.title), el('span', { class: 'chip' }, d.stage), el('span', { class: 'hint' }, `unchanged since ${(d.updatedAt || '').slice(0, 10)}`)))) : el('p', { class: 'hint' }, 'No stale deals.')); } });
    panel.append(total, board, moved,
      el('section', { class: 'card', 'aria-label': 'New deal' }, el('h3', {}, 'New deal'), create.element),
      el('section', { class: 'card', 'aria-label': 'Stale deals' }, el('h3', {}, 'Stale deals'), el('div', { class: 'row' }, days, el('span', { class: 'hint' }, 'days without change'), showStale.element), stale));
    load();
  }

  // ---- follow-ups and tags ---------------------------------------------------
  function buildFollowUps(panel) {
    const list = pagedList({
      id: 'crm-followups', label: 'Open follow-ups', empty: 'No open follow-ups.',
      load: async () => {
        const [items, contacts] = await Promise.all([invoke('crm_followups_list', { businessId }), invoke('crm_contacts_list', { businessId })]);
        const names = new Map(contacts.map((c) => [c.id, c.name || c.email]));
        return items.map((a) => ({ ...a, who: names.get(a.contactId) || a.contactId }));
      },
      render: (a) => el('li', { class: 'row', 'data-id': a.id }, el('span', { class: 'date' }, a.followUpDate),
        el('button', { type: 'button', class: 'link', onclick: () => openContact(a.contactId) }, a.who), el('span', { class: 'chip' }, a.type), el('span', { class: 'grow' }, a.note || ''),
        actionButton({ label: 'Mark done', small: true, run: () => completeFollowUp(a), onDone: () => list.reload() }).element),
    });
    panel.append(list.element);
    list.reload();
    return () => list.reload();
  }

  function buildTags(panel) {
    const list = pagedList({
      id: 'crm-tags', label: 'Tags', empty: 'No tags yet.',
      load: () => invoke('crm_tags_list', { businessId }),
      render: (t) => el('li', { class: 'row' }, el('span', { class: 'chip grow-none' }, t.tag), el('span', { class: 'hint' }, `${t.count} ${t.count === 1 ? 'contact' : 'contacts'}`)),
    });
    panel.append(list.element);
    list.reload();
    return () => list.reload();
  }

  // ---- businesses and demo ---------------------------------------------------
  // The program's businesses are renamed, made and deleted as the program's,
  // which the CRM follows; the personal one, and those the program's list
  // lacks, are the CRM's own.
  function buildBusinesses(panel) {
    const reloadAll = () => Promise.all([list.reload(), loadBusinesses()]).then(() => { pick.value = businessId; });
    const list = pagedList({
      id: 'crm-businesses', label: 'CRM businesses', empty: 'No businesses.',
      load: () => invoke('crm_businesses_list', {}),
      render: (b) => {
        const followed = Boolean(b.appBusinessId);
        const name = el('input', { value: b.name, 'aria-label': `Name of ${b.name}` });
        const description = el('input', { value: b.description || '', 'aria-label': `Description of ${b.name}`, placeholder: 'Description' });
        return el('li', { class: 'row wrap', 'data-id': b.id }, name, description, b.isPersonal ? el('span', { class: 'chip' }, 'personal') : null,
          !b.isPersonal && !followed ? el('span', { class: 'chip', title: 'Not on your business list in Business Builder' }, 'CRM only') : null,
          actionButton({ label: 'Rename', small: true,
            run: () => (followed ? invoke('rename_business', { businessId: b.appBusinessId, name: businessName(name.value) }) : invoke('crm_business_rename', { id: b.id, name: businessName(name.value) })),
            onDone: reloadAll }).element,
          actionButton({ label: 'Save description', small: true, run: () => invoke('crm_business_update', { id: b.id, data: { description: description.value } }), onDone: () => list.reload() }).element,
          // A business on the program's list stays: the program keeps every business it made.
          b.isPersonal || followed ? null : actionButton({ label: 'Delete', small: true, run: async () => {
            if (!await confirmAction({ title: `Delete the CRM business ${b.name}?`, message: 'Its contacts, activities and deals go with it.', confirmLabel: 'Delete' })) return;
            await invoke('crm_business_delete', { id: b.id });
            if (businessId === b.id) { businessId = ''; remember(null); }
            await reloadAll();
          } }).element);
      },
    });
    const create = recordForm({ id: 'crm-business-form', submitLabel: 'Add business', fields: [{ key: 'name', label: 'Name', required: true }, { key: 'description', label: 'Description' }],
      onSubmit: async (v) => {
        const made = JSON.parse(await invoke('create_business', { name: v.name }));
        if (v.description) {
          const mine = (await invoke('crm_businesses_list', {})).find((b) => b.appBusinessId === made.id);
          if (mine) await invoke('crm_business_update', { id: mine.id, data: { description: v.description } });
        }
        return made;
      },
      onDone: () => { create.set({}); return reloadAll(); } });
    panel.append(el('p', { class: 'hint' }, 'These are the businesses of Business Builder → Businesses, and your personal contacts.'),
      list.element, el('section', { class: 'card', 'aria-label': 'New business' }, el('h3', {}, 'New business'), create.element));
    list.reload();
  }

  function buildDemo(panel) {
    const said = el('p', { class: 'hint', 'aria-live': 'polite', id: 'crm-demo-said' });
    const guarded = (label, title, message, name, done) => actionButton({ label, run: async () => {
      if (!await confirmAction({ title, message, confirmLabel: label })) return false;
      await invoke(name, { businessId });
      return true;
    }, onDone: (ran) => { if (ran) said.textContent = done; } }).element;
    panel.append(el('p', { class: 'hint' }, 'Demo contacts, activities and deals show how the CRM works; records you made or used stay.'),
      el('div', { class: 'row' },
        guarded('Reseed demo data', 'Reseed the demo data?', 'The demo records of this business are replaced.', 'crm_reseed_demo', 'Demo data reseeded.'),
        guarded('Clear demo data', 'Clear the demo data?', 'The demo records of this business are removed.', 'crm_clear_demo', 'Demo data cleared.')),
      said);
  }
}

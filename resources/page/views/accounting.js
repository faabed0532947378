// Accounting: the books of the active business (chart of accounts,
// transactions, rules and suggestions, the journal, invoices, the P&L),
// bank links, trading wallets and the wallet tool. Amounts travel as the
// bundle's decimal text and are shown from integer cents.
import { el } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm, whenInput, whenValue, whenFilter, filterValues } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { lineChart } from '../ui/chart.js';
import { webAddress, outsideLink } from '../ui/links.js';
import { parseCents, toWire, formatMoney, showWire } from '../ui/money.js';
import { activeBusinessId } from '../ui/active-business.js';

const TABS = [
  ['transactions', 'Transactions'], ['rules', 'Rules and suggestions'], ['journal', 'Journal'], ['invoices', 'Invoices'],
  ['pl', 'Profit and loss'], ['accounts', 'Chart of accounts'], ['bank', 'Bank links'], ['trading', 'Trading'],
  ['wallet', 'Wallet tool'], ['demo', 'Demo data'],
];
const TYPES = ['asset', 'liability', 'equity', 'income', 'expense'];
const STATUSES = ['draft', 'sent', 'paid', 'void'];

// The typed amount in cents, or the sentence that says why it is not one.
export function amountOf(text, label = 'Amount') {
  const cents = parseCents(text);
  if (cents === null) throw `${label} must be an amount with at most two decimal places, such as -4.10`;
  return cents;
}

function money(wire) {
  const cents = parseCents(wire);
  return el('span', { class: `money${cents !== null && cents < 0 ? ' negative' : ''}` }, showWire(wire));
}

function section(title, ...children) {
  return el('section', { class: 'card money-section', 'aria-label': title }, el('h3', {}, title), ...children);
}

function field(label, input, ...after) {
  return el('label', {}, label, input, ...after);
}

function optionsOf(accounts, { types, none } = {}) {
  const list = accounts.filter((a) => !types || types.includes(a.type));
  return [...(none ? [{ value: '', label: none }] : []), ...list.map((a) => ({ value: a.id, label: `${a.code} ${a.name}` }))];
}

function selectOf(options, attrs = {}) {
  return el('select', attrs, options.map((o) => el('option', { value: o.value }, o.label)));
}

export { webAddress };

// The id a new wallet is listed under: its name in lower-case letters,
// digits and dashes, unique in the list. The id names the wallet's trade key
// in the credential store and its limits, so it never changes afterwards.
export function newWalletId(name, wallets = []) {
  const taken = new Set((Array.isArray(wallets) ? wallets : []).filter((w) => w && typeof w.id === 'string').map((w) => w.id));
  const base = String(name).normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/[^a-z0-9]+/g, '-').slice(0, 40).replace(/^-+|-+$/g, '') || 'wallet';
  let id = base;
  for (let n = 2; taken.has(id); n++) id = `${base}-${n}`;
  return id;
}

// An invoice line as the bundle takes it: quantity and price as exact text.
export function invoiceLine({ description, quantity, unitPrice }, i) {
  const hundredths = parseCents(quantity || '1');
  if (hundredths === null || hundredths <= 0) throw `The quantity of line ${i + 1} must be a positive number with at most two decimal places`;
  return { description, quantity: toWire(hundredths), unitPrice: toWire(amountOf(unitPrice, `The unit price of line ${i + 1}`)) };
}

// The P&L's lines as chart data: one bar per account in cents, income and
// expenses as two series so the key names what each colour is.
export function plChart(lines) {
  const cents = (l, type) => (l.type === type ? parseCents(l.amount) : null);
  return {
    x: lines.map((_, i) => i + 1), xLabels: lines.map((l) => l.code),
    series: [{ label: 'Income', values: lines.map((l) => cents(l, 'income')) }, { label: 'Expenses', values: lines.map((l) => cents(l, 'expense')) }],
  };
}

// Transactions of the books filtered by text, dates and category.
export function filterTransactions(list, { text = '', from = '', to = '', category = '' } = {}) {
  const needle = text.trim().toLowerCase();
  return list.filter((t) => (!needle || t.description.toLowerCase().includes(needle))
    && (!from || t.date >= from) && (!to || t.date <= to)
    && (!category || (category === 'none' ? !t.categoryAccountId : t.categoryAccountId === category)));
}

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const chart = () => invoke('acc_coa_list', {});
  const nameOf = (accounts, id) => { const a = accounts.find((x) => x.id === id); return a ? `${a.code} ${a.name}` : 'Uncategorised'; };
  const builders = {
    transactions: buildTransactions, rules: buildRules, journal: buildJournal, invoices: buildInvoices, pl: buildPl,
    accounts: buildAccounts, bank: buildBank, trading: buildTrading, wallet: buildWallet, demo: buildDemo,
  };
  const cleanups = [];
  // A tab opened again asks the core again: another tab may have changed the books.
  const refresh = new Map();
  const view = tabs({
    id: 'acc-tabs',
    selected: ctx.params.tab,
    items: TABS.map(([key, label]) => ({
      key, label,
      build: (panel) => { refresh.set(key, builders[key](panel)); },
      refresh: () => { const again = refresh.get(key); if (typeof again === 'function') again(); },
    })),
  });
  root.replaceChildren(view.element);
  return () => { for (const c of cleanups) c(); };

  // ---- transactions --------------------------------------------------------
  function buildTransactions(panel) {
    let accounts = [];
    const search = el('input', { type: 'search', id: 'acc-tx-search', 'aria-label': 'Search descriptions', placeholder: 'Search descriptions' });
    const from = whenFilter({ type: 'date', id: 'acc-tx-from' }, 'From');
    const to = whenFilter({ type: 'date', id: 'acc-tx-to' }, 'To');
    const category = el('select', { id: 'acc-tx-category' });
    // Unfiltered, the core answers one page at a time. A filter works on the
    // whole ledger, kept as the core's last answer and asked again whenever
    // the books change; so is a whole answer to a paged ask.
    let answer = null;
    const fresh = (opts) => { answer = null; return list.reload(opts); };
    const filters = () => {
      const [since, until] = filterValues([from, to]);
      return { text: search.value, from: since, to: until, category: category.value };
    };
    const unfiltered = (f) => !f.text.trim() && !f.from && !f.to && !f.category;
    async function ledger(offset, limit) {
      const f = filters();
      if (!answer && unfiltered(f)) {
        const page = await invoke('acc_transactions_list', { offset, limit });
        if (!Array.isArray(page)) return page;
        answer = page;
      }
      if (!answer) answer = await invoke('acc_transactions_list', {});
      return filterTransactions(answer, f);
    }
    // The chart is asked beside the ledger's first page; rows name its accounts.
    let charted = null;
    const list = pagedList({
      id: 'acc-tx-list', label: 'Transactions', empty: 'No transactions match.', pageSize: 50,
      load: async ({ offset, limit }) => {
        const rows = await ledger(offset, limit);
        if (charted) await charted;
        return rows;
      },
      render: (t) => el('li', { class: 'tx-row', 'data-id': t.id },
        el('span', { class: 'date' }, t.date),
        el('span', { class: 'grow' }, t.description),
        el('span', { class: 'hint' }, nameOf(accounts, t.categoryAccountId)),
        money(t.amount),
        el('button', { type: 'button', class: 'small', 'data-edit': t.id, onclick: () => edit(t) }, 'Edit'),
        actionButton({ label: 'Delete', small: true, run: async () => {
          if (!await confirmAction({ title: 'Delete this transaction?', message: `${t.date} ${t.description} ${showWire(t.amount)}`, confirmLabel: 'Delete' })) return;
          await invoke('acc_transaction_delete', { id: t.id });
          await fresh();
        } }).element),
    });
    let editing = null;
    const fields = () => [
      { key: 'date', label: 'Date', kind: 'date', required: true },
      { key: 'description', label: 'Description', required: true },
      { key: 'amount', label: 'Amount (negative for money out)', required: true, placeholder: 'e.g. -4.10' },
      { key: 'categoryAccountId', label: 'Category', kind: 'select', options: optionsOf(accounts, { types: ['income', 'expense', 'equity', 'liability'], none: 'Uncategorised' }) },
      { key: 'accountId', label: 'Money account', kind: 'select', options: optionsOf(accounts, { types: ['asset', 'liability'], none: 'Bank (default)' }) },
    ];
    const formSlot = el('div', {});
    const heading = el('h3', { id: 'acc-tx-form-title' }, 'New transaction');
    const cancel = el('button', { type: 'button', class: 'small', hidden: true, id: 'acc-tx-cancel', onclick: () => { editing = null; buildForm(); } }, 'Cancel edit');
    let form;
    function buildForm(values = {}) {
      heading.textContent = editing ? 'Edit transaction' : 'New transaction';
      cancel.hidden = !editing;
      form = recordForm({
        id: 'acc-tx-form', fields: fields(), values, submitLabel: editing ? 'Save changes' : 'Post transaction',
        onSubmit: (v) => {
          const data = { date: v.date, description: v.description, amount: toWire(amountOf(v.amount)), categoryAccountId: v.categoryAccountId || null };
          if (v.accountId) data.accountId = v.accountId;
          return editing ? invoke('acc_tx_update', { id: editing, patch: data }) : invoke('acc_transaction_create', { data });
        },
        onDone: async (saved) => {
          // A new transaction shows on the first page; an edited one where it was.
          const edited = Boolean(editing);
          if (edited) { editing = null; buildForm(); } else form.set({});
          // A new one shows from the core's answer while the page is asked
          // again: newest date first, and first among its date's.
          const f = filters();
          if (!edited && saved && saved.id && unfiltered(f)) {
            list.added(saved, (rows) => {
              const i = rows.findIndex((r) => r.date <= saved.date);
              return i >= 0 ? i : rows.length;
            });
          }
          // Saved where the search or filters hide it: say so, or it reads as lost.
          if (!unfiltered(f) && saved && saved.id && !filterTransactions([saved], f).length) {
            form.outcome.textContent = 'Saved. The search or filters above hide it: clear them to see it.';
          }
          await fresh({ keepPage: edited });
        },
      });
      formSlot.replaceChildren(form.element);
    }
    function edit(t) {
      editing = t.id;
      buildForm({ ...t, amount: t.amount, categoryAccountId: t.categoryAccountId || '', accountId: t.accountId || '' });
      form.element.querySelector('input').focus();
    }
    const apply = () => list.reload({ keepPage: false });
    for (const input of [from.input, to.input, category]) input.addEventListener('change', apply);
    search.addEventListener('input', apply);
    panel.append(
      el('div', { class: 'row wrap filters', role: 'search' }, search, field('From', from.input, from.error), field('To', to.input, to.error), field('Category', category)),
      list.element,
      section('Transaction', heading, formSlot, cancel));
    // The chart names the categories of the filter and the form; asked
    // again whenever the tab opens, as an account may have been added.
    async function load({ keepPage = false } = {}) {
      charted = chart().then((a) => { accounts = a; }, () => { accounts = []; });
      const listed = fresh({ keepPage });
      await charted;
      charted = null;
      const chosen = category.value;
      category.replaceChildren(...[{ value: '', label: 'All categories' }, { value: 'none', label: 'Uncategorised' }, ...optionsOf(accounts)]
        .map((o) => el('option', { value: o.value }, o.label)));
      if ([...category.options].some((o) => o.value === chosen)) category.value = chosen;
      buildForm(form ? form.read() : {});
      await listed;
    }
    load();
    return () => load({ keepPage: true });
  }

  // ---- rules and suggestions ----------------------------------------------
  function buildRules(panel) {
    let accounts = [];
    const categories = () => optionsOf(accounts, { types: ['income', 'expense'] });
    const rules = pagedList({
      id: 'acc-rules', label: 'Rules', empty: 'No rules yet.',
      load: () => invoke('acc_rules_list', {}),
      render: (r) => el('li', { class: 'row' }, el('span', { class: 'grow' }, `“${r.match}” → ${nameOf(accounts, r.categoryAccountId)}`),
        actionButton({ label: 'Delete', small: true, run: () => invoke('acc_rules_delete', { id: r.id }), onDone: () => rules.reload() }).element),
    });
    const suggestions = pagedList({
      id: 'acc-suggestions', label: 'Suggestions', empty: 'Every transaction has a category.',
      load: () => invoke('acc_suggestions_list', {}),
      render: (s) => {
        const pick = selectOf(categories(), { 'aria-label': `Category for ${s.merchantKey}` });
        if (s.suggestedAccountId) pick.value = s.suggestedAccountId;
        const rule = el('input', { type: 'checkbox', 'aria-label': `Make a rule for ${s.merchantKey}` });
        const said = el('span', { class: 'hint', 'aria-live': 'polite' });
        return el('li', { class: 'suggestion', 'data-merchant': s.merchantKey },
          el('div', { class: 'row' }, el('strong', { class: 'grow' }, s.merchantKey), el('span', { class: 'hint' }, `${s.count} × e.g. ${s.sampleDescription}`), money(s.total)),
          el('div', { class: 'row wrap' }, pick, el('label', { class: 'check' }, rule, 'Also make a rule'),
            actionButton({ label: 'Apply', small: true, run: () => invoke('acc_suggestion_apply', { opts: { merchantKey: s.merchantKey, categoryAccountId: pick.value, createRule: rule.checked } }), onDone: () => Promise.all([suggestions.reload(), rules.reload()]) }).element,
            actionButton({ label: 'Dismiss', small: true, run: () => invoke('acc_suggestion_dismiss', { merchantKey: s.merchantKey }), onDone: () => suggestions.reload() }).element,
            actionButton({ label: 'Ask the model', small: true, run: () => invoke('acc_suggestion_ai_guess', { input: { description: s.sampleDescription, amount: s.total } }), onDone: (g) => {
              if (g && g.accountId) pick.value = g.accountId;
              said.textContent = g && g.accountId ? `The model suggests ${g.code} ${g.name}.` : `The model gave no account of the chart: ${g ? g.answer : ''}`;
            } }).element, said));
      },
    });
    const slot = el('div', {});
    panel.append(section('Suggestions', suggestions.element), section('Rules', rules.element, slot));
    (async () => {
      try { accounts = await chart(); } catch (e) { accounts = []; }
      slot.replaceChildren(categories().length ? recordForm({
        id: 'acc-rule-form', submitLabel: 'Add rule',
        fields: [{ key: 'match', label: 'Description contains', required: true }, { key: 'categoryAccountId', label: 'Category', kind: 'select', options: categories(), required: true }],
        onSubmit: (v) => invoke('acc_rules_upsert', { data: v }), onDone: () => rules.reload(),
      }).element : el('p', { class: 'hint', id: 'acc-rule-none' }, 'A rule files transactions under an income or expense account; the chart has none yet. Add one under Chart of accounts.'));
      await Promise.all([rules.reload(), suggestions.reload()]);
    })();
    return () => Promise.all([rules.reload(), suggestions.reload()]);
  }

  // ---- journal ---------------------------------------------------------------
  function buildJournal(panel) {
    let accounts = [];
    const from = whenFilter({ type: 'date', id: 'acc-je-from' }, 'From');
    const to = whenFilter({ type: 'date', id: 'acc-je-to' }, 'To');
    const account = el('select', { id: 'acc-je-account' });
    const list = pagedList({
      id: 'acc-journal', label: 'Journal entries', empty: 'No journal entries.', pageSize: 25,
      load: () => {
        const filter = {};
        const [since, until] = filterValues([from, to]);
        if (since) filter.from = since;
        if (until) filter.to = until;
        if (account.value) filter.accountId = account.value;
        return invoke('acc_je_list', { filter });
      },
      render: (e) => el('li', { class: 'entry' }, el('div', { class: 'row' }, el('span', { class: 'date' }, e.date), el('strong', { class: 'grow' }, e.memo), el('span', { class: 'hint' }, e.sourceType)),
        // Fixed columns, so debits and credits line up from entry to entry.
        el('table', { class: 'lines' }, el('colgroup', {}, el('col', { class: 'account' }), el('col', { class: 'amount' }), el('col', { class: 'amount' })),
          el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Account'), el('th', { scope: 'col', class: 'num' }, 'Debit'), el('th', { scope: 'col', class: 'num' }, 'Credit'))),
          el('tbody', {}, e.lines.map((l) => el('tr', {}, el('td', {}, nameOf(accounts, l.accountId)),
            el('td', { class: 'num' }, parseCents(l.debit) ? showWire(l.debit) : ''), el('td', { class: 'num' }, parseCents(l.credit) ? showWire(l.credit) : '')))))),
    });
    for (const input of [from.input, to.input, account]) input.addEventListener('change', () => list.reload({ keepPage: false }));
    panel.append(el('div', { class: 'row wrap filters' }, field('From', from.input, from.error), field('To', to.input, to.error), field('Account', account)), list.element);
    (async () => {
      try { accounts = await chart(); } catch (e) { accounts = []; }
      account.replaceChildren(...optionsOf(accounts, { none: 'All accounts' }).map((o) => el('option', { value: o.value }, o.label)));
      await list.reload();
    })();
    return () => list.reload();
  }

  // ---- invoices ----------------------------------------------------------------
  function buildInvoices(panel) {
    const link = (url) => outsideLink(url, url, { class: 'checkout-link' });
    const list = pagedList({
      id: 'acc-invoices', label: 'Invoices', empty: 'No invoices yet.',
      load: () => invoke('acc_invoices_list', {}),
      render: (inv) => {
        const status = selectOf(STATUSES.map((s) => ({ value: s, label: s })), { 'aria-label': `Status of invoice ${inv.number}` });
        status.value = inv.status;
        const statusError = el('span', { class: 'action-error', role: 'alert' });
        status.addEventListener('change', async () => {
          statusError.textContent = '';
          try { await invoke('acc_invoice_status', { id: inv.id, status: status.value }); await list.reload(); } catch (e) { statusError.textContent = ctx.errorText(e); }
        });
        const out = el('span', { class: 'invoice-out', 'aria-live': 'polite' });
        return el('li', { class: 'invoice', 'data-id': inv.id },
          el('div', { class: 'row' }, el('strong', {}, `#${inv.number}`), el('span', { class: 'grow' }, `${inv.customerName}${inv.customerEmail ? ` <${inv.customerEmail}>` : ''}`),
            el('span', { class: 'hint' }, `${inv.issueDate} → ${inv.dueDate}`), money(inv.total)),
          el('div', { class: 'row wrap' }, status, statusError,
            actionButton({ label: 'E-mail', small: true, run: () => invoke('acc_invoice_email', { businessId: '', data: { invoiceId: inv.id } }), onDone: (r) => { out.replaceChildren(`Sent to ${r.to}.`); } }).element,
            actionButton({ label: 'Checkout link', small: true, run: () => invoke('acc_invoice_checkout', { businessId: '', data: { invoiceId: inv.id } }), onDone: (r) => { out.replaceChildren('Checkout: ', link(r.url)); } }).element,
            actionButton({ label: 'Delete', small: true, run: async () => {
              if (!await confirmAction({ title: `Delete invoice ${inv.number}?`, message: 'Its journal entries go with it.', confirmLabel: 'Delete' })) return;
              await invoke('acc_invoice_delete', { id: inv.id });
              await list.reload();
            } }).element, out));
      },
    });
    const create = recordForm({
      id: 'acc-invoice-form', submitLabel: 'Create invoice',
      fields: [
        { key: 'customerName', label: 'Customer', required: true }, { key: 'customerEmail', label: 'Customer e-mail', kind: 'email' },
        { key: 'issueDate', label: 'Issue date', kind: 'date' }, { key: 'dueDate', label: 'Due date', kind: 'date' },
        { key: 'description', label: 'Line', required: true }, { key: 'quantity', label: 'Quantity', value: '1' },
        { key: 'unitPrice', label: 'Unit price', required: true, placeholder: 'e.g. 150.00' }, { key: 'notes', label: 'Notes', kind: 'textarea' },
      ],
      onSubmit: (v) => {
        const more = [...extra.children].map((row) => row.querySelectorAll('input')).map(([d, q, p]) => ({ description: d.value.trim(), quantity: q.value.trim(), unitPrice: p.value.trim() }))
          .filter((l) => l.description || l.unitPrice);
        const data = { customerName: v.customerName, customerEmail: v.customerEmail, notes: v.notes,
          lines: [{ description: v.description, quantity: v.quantity, unitPrice: v.unitPrice }, ...more].map(invoiceLine) };
        if (v.issueDate) data.issueDate = v.issueDate;
        if (v.dueDate) data.dueDate = v.dueDate;
        return invoke('acc_invoice_create', { data });
      },
      onDone: async () => { create.set({}); extra.replaceChildren(); customers.value = ''; await list.reload(); },
    });
    // Lines beyond the first, added one at a time.
    const extra = el('div', { class: 'invoice-lines', id: 'acc-invoice-more' });
    const addLine = el('button', { type: 'button', class: 'small', id: 'acc-invoice-add-line' }, 'Add line');
    addLine.addEventListener('click', () => {
      const n = extra.children.length + 2;
      const row = el('div', { class: 'row invoice-line' },
        el('input', { 'aria-label': `Line ${n}`, placeholder: `Line ${n}` }), el('input', { 'aria-label': `Quantity of line ${n}`, value: '1', class: 'qty' }),
        el('input', { 'aria-label': `Unit price of line ${n}`, placeholder: 'Unit price', class: 'price' }));
      row.append(el('button', { type: 'button', class: 'small', 'aria-label': `Remove line ${n}`, onclick: () => row.remove() }, 'Remove'));
      extra.append(row);
      row.querySelector('input').focus();
    });
    create.element.insertBefore(el('div', {}, extra, addLine), create.element.querySelector('#acc-invoice-form-notes').parentNode);
    const portal = el('span', { 'aria-live': 'polite', id: 'acc-billing-link' });
    const billing = recordForm({
      id: 'acc-billing-form', submitLabel: 'Open billing page',
      fields: [{ key: 'customerEmail', label: 'Customer e-mail', kind: 'email', required: true }],
      onSubmit: (v) => invoke('acc_customer_billing', { businessId: '', data: v }),
      onDone: (r) => { portal.replaceChildren('Billing: ', link(r.url)); },
    });
    // The customer picked from the CRM's contacts of the active business; a
    // name typed instead is a new customer.
    const customers = el('select', { id: 'acc-invoice-contact' });
    const customersSaid = el('span', { class: 'hint', 'aria-live': 'polite', id: 'acc-invoice-contact-said' });
    let contacts = [];
    const nameInput = create.element.querySelector('#acc-invoice-form-customerName');
    const emailInput = create.element.querySelector('#acc-invoice-form-customerEmail');
    const fillCustomers = () => {
      const keep = customers.value;
      customers.replaceChildren(el('option', { value: '' }, 'A new customer (type the name)'),
        ...contacts.map((c) => el('option', { value: c.id }, c.email && c.name ? `${c.name} <${c.email}>` : c.name || c.email)));
      customers.value = contacts.some((c) => c.id === keep) ? keep : '';
    };
    async function loadCustomers() {
      customersSaid.classList.remove('bad');
      try {
        contacts = await invoke('crm_contacts_list', { businessId: await activeBusinessId(invoke) });
        customersSaid.textContent = contacts.length ? '' : 'No contacts in the CRM for this business yet.';
      } catch (e) {
        contacts = [];
        customersSaid.classList.add('bad');
        customersSaid.textContent = ctx.errorText(e);
      }
      fillCustomers();
    }
    customers.addEventListener('change', () => {
      const c = contacts.find((x) => x.id === customers.value);
      if (!c) return;
      for (const [input, value] of [[nameInput, c.name || c.email], [emailInput, c.email || '']]) {
        input.value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    nameInput.addEventListener('input', () => {
      const c = contacts.find((x) => x.id === customers.value);
      if (c && nameInput.value !== (c.name || c.email)) customers.value = '';
    });
    create.element.insertBefore(el('label', { for: 'acc-invoice-contact' }, 'Customer from the CRM', customers, customersSaid), nameInput.parentNode);
    panel.append(list.element, section('New invoice', create.element), section('Customer billing', billing.element, portal));
    list.reload();
    loadCustomers();
    return () => { list.reload(); loadCustomers(); };
  }

  // ---- profit and loss -------------------------------------------------------
  function buildPl(panel) {
    const year = new Date().getFullYear();
    const from = whenInput({ type: 'date', id: 'acc-pl-from', value: `${year}-01-01` });
    const to = whenInput({ type: 'date', id: 'acc-pl-to', value: `${year}-12-31` });
    const out = el('div', { id: 'acc-pl', 'aria-live': 'polite' });
    let plot = null;
    cleanups.push(() => plot && plot.destroy());
    const show = actionButton({ label: 'Show', id: 'acc-pl-show', run: () => invoke('acc_pl_summary', { from: whenValue(from, 'From'), to: whenValue(to, 'To') }), onDone: render });
    async function render(pl) {
      if (plot) { plot.destroy(); plot = null; }
      const totals = el('dl', { class: 'totals' },
        el('dt', {}, 'Income'), el('dd', { id: 'acc-pl-income' }, money(pl.income)),
        el('dt', {}, 'Expenses'), el('dd', { id: 'acc-pl-expenses' }, money(pl.expenses)),
        el('dt', {}, 'Net'), el('dd', { id: 'acc-pl-net' }, money(pl.net)));
      const table = el('table', { class: 'pl-lines' }, el('tbody', {}, pl.lines.map((l) => el('tr', {}, el('td', {}, l.code), el('td', {}, l.name), el('td', {}, l.type), el('td', { class: 'num' }, money(l.amount))))));
      out.replaceChildren(el('p', { class: 'hint', id: 'acc-pl-period' }, `${pl.from || 'the start'} to ${pl.to || 'today'}`), totals,
        pl.lines.length ? table : el('p', { class: 'hint' }, 'Nothing was posted to income or expenses in this period.'));
      if (pl.lines.length) {
        // A chart that cannot draw leaves the figures above standing.
        try {
          plot = await lineChart({ ...plChart(pl.lines), title: 'Income and expenses by account', bars: true, width: 640, height: 220, ySize: 90,
            format: (v) => formatMoney(Math.round(v)) });
          out.append(plot.element);
        } catch (e) {
          console.error('[page] the P&L chart failed', e);
        }
      }
    }
    panel.append(el('div', { class: 'row wrap filters' }, field('From', from), field('To', to), show.element), out);
    show.trigger();
  }

  // ---- chart of accounts -----------------------------------------------------
  function buildAccounts(panel) {
    const fields = [
      { key: 'code', label: 'Code', required: true }, { key: 'name', label: 'Name', required: true },
      { key: 'type', label: 'Type', kind: 'select', options: TYPES, value: 'expense' }, { key: 'scheduleCLine', label: 'Tax schedule line' },
    ];
    const list = pagedList({
      id: 'acc-coa', label: 'Accounts', empty: 'No accounts.', pageSize: 100,
      load: () => chart(),
      render: (a) => {
        const edit = el('div', { hidden: true });
        const active = el('input', { type: 'checkbox', checked: a.active, 'aria-label': `${a.code} active` });
        const error = el('span', { class: 'action-error', role: 'alert' });
        active.addEventListener('change', () => invoke('acc_coa_update', { id: a.id, patch: { active: active.checked } })
          .then(() => list.reload(), (e) => { error.textContent = ctx.errorText(e); }));
        // The edit form is built when first opened, from this row's record.
        const toggle = () => {
          if (!edit.firstChild) {
            edit.append(recordForm({ fields, values: a, submitLabel: 'Save account', onSubmit: (v) => invoke('acc_coa_update', { id: a.id, patch: v }), onDone: () => list.reload() }).element);
          }
          edit.hidden = !edit.hidden;
        };
        return el('li', { class: 'account' },
          el('div', { class: 'row' }, el('code', {}, a.code), el('span', { class: 'grow' }, a.name), el('span', { class: 'hint' }, a.type + (a.scheduleCLine ? `, line ${a.scheduleCLine}` : '')),
            el('label', { class: 'check' }, active, 'Active'),
            el('button', { type: 'button', class: 'small', 'aria-expanded': 'false', onclick: (e) => { toggle(); e.target.setAttribute('aria-expanded', String(!edit.hidden)); } }, 'Edit'),
            a.role ? null : actionButton({ label: 'Delete', small: true, run: () => invoke('acc_coa_delete', { id: a.id }), onDone: () => list.reload() }).element, error),
          edit);
      },
    });
    const create = recordForm({ id: 'acc-coa-form', fields, values: { type: 'expense' }, submitLabel: 'Add account',
      onSubmit: (v) => invoke('acc_coa_create', { data: v }), onDone: () => { create.set({ type: 'expense' }); return list.reload(); } });
    panel.append(list.element, section('New account', create.element));
    list.reload();
    return () => list.reload();
  }

  // ---- bank links --------------------------------------------------------------
  function buildBank(panel) {
    let businesses = [];
    const balances = el('div', { id: 'acc-bank-balances', 'aria-live': 'polite' });
    const items = pagedList({
      id: 'acc-bank-items', label: 'Bank links', empty: 'No bank is linked.',
      load: () => invoke('plaid_items_list', {}),
      render: (it) => el('li', { class: 'row' }, el('strong', { class: 'grow' }, it.institutionName || it.institutionId || it.itemId),
        el('span', { class: 'hint' }, it.lastSyncAt ? `synced ${it.lastSyncAt}` : 'never synced'),
        actionButton({ label: 'Balances', small: true, run: () => invoke('plaid_accounts_balances', { itemId: it.itemId }), onDone: (rows) => {
          balances.replaceChildren(el('h3', {}, `Balances at ${it.institutionName || it.itemId}`), el('ul', { class: 'list' }, rows.map((b) =>
            el('li', { class: 'row' }, el('span', { class: 'grow' }, `${b.name}${b.mask ? ` ••${b.mask}` : ''}`),
              el('span', {}, 'current ', b.current === null ? '—' : showWire(b.current, { currency: b.currency || undefined })),
              el('span', { class: 'hint' }, 'available ', b.available === null ? '—' : showWire(b.available, { currency: b.currency || undefined }))))));
        } }).element,
        actionButton({ label: 'Sync now', small: true, run: () => invoke('plaid_sync_now', { itemId: it.itemId }), onDone: () => Promise.all([items.reload(), accounts.reload()]) }).element,
        actionButton({ label: 'Remove', small: true, run: async () => {
          if (!await confirmAction({ title: 'Remove this bank link?', message: 'Its accounts and synced transactions will be removed.', confirmLabel: 'Remove' })) return;
          await invoke('plaid_item_remove', { itemId: it.itemId });
          await Promise.all([items.reload(), accounts.reload()]);
        } }).element),
    });
    const accounts = pagedList({
      id: 'acc-bank-accounts', label: 'Linked accounts', empty: 'No linked accounts.',
      load: () => invoke('plaid_accounts_list', {}),
      render: (a) => {
        const error = el('span', { class: 'action-error', role: 'alert' });
        const set = (name, args) => invoke(name, { accountId: a.accountId, ...args }).then(() => accounts.reload(), (e) => { error.textContent = ctx.errorText(e); });
        const visible = el('input', { type: 'checkbox', checked: a.visible, onchange: (e) => set('plaid_account_set_visibility', { visible: e.target.checked }) });
        const books = el('input', { type: 'checkbox', checked: a.includeInAccounting, onchange: (e) => set('plaid_account_set_accounting', { included: e.target.checked }) });
        const business = selectOf([...businesses.map((b) => ({ value: b.id, label: b.name })), ...(businesses.some((b) => b.id === a.businessId) ? [] : [{ value: a.businessId, label: a.businessId }])],
          { 'aria-label': `Business of ${a.name}`, onchange: (e) => set('plaid_account_set_business', { businessId: e.target.value }) });
        business.value = a.businessId;
        return el('li', { class: 'row wrap' }, el('span', { class: 'grow' }, `${a.name}${a.mask ? ` ••${a.mask}` : ''} (${a.subtype || a.type || 'account'})`),
          el('label', { class: 'check' }, visible, 'Visible'), el('label', { class: 'check' }, books, 'Counts for the books (else home budget)'), business, error);
      },
    });
    panel.append(section('Links', items.element, balances), section('Accounts', accounts.element));
    (async () => {
      // The core answers the list as JSON text.
      try { businesses = await invoke('list_businesses', {}); if (typeof businesses === 'string') businesses = JSON.parse(businesses); } catch (e) { businesses = []; }
      if (!Array.isArray(businesses)) businesses = [];
      await Promise.all([items.reload(), accounts.reload()]);
    })();
    return () => Promise.all([items.reload(), accounts.reload()]);
  }

  // ---- trading -------------------------------------------------------------------
  function buildTrading(panel) {
    const pick = el('select', { id: 'acc-wallet', 'aria-label': 'Wallet' });
    const body = el('div', { class: 'trading' });
    const walletList = pagedList({
      id: 'acc-wallets', label: 'Wallets', empty: 'No wallets yet.',
      load: async () => {
        const wallets = await invoke('load_wallets', {});
        const list = Array.isArray(wallets) ? wallets : [];
        const before = pick.value;
        pick.replaceChildren(...list.filter((w) => w && typeof w.id === 'string').map((w) => el('option', { value: w.id }, w.name || w.id)));
        if (before && list.some((w) => w && w.id === before)) pick.value = before;
        showWallet();
        return list;
      },
      render: (w) => el('li', { class: 'row' }, el('span', { class: 'grow' }, `${(w && w.name) || (w && w.id) || '?'}${w && w.type ? ` (${w.type})` : ''}`),
        actionButton({ label: 'Remove', small: true, run: async () => {
          if (!await confirmAction({ title: 'Remove this wallet from the list?', confirmLabel: 'Remove' })) return;
          const wallets = await invoke('load_wallets', {});
          await invoke('save_wallets', { wallets: (Array.isArray(wallets) ? wallets : []).filter((x) => !(x && x.id === w.id)) });
          await walletList.reload();
        } }).element),
    });
    const add = recordForm({
      id: 'acc-wallet-form', submitLabel: 'Create wallet',
      fields: [{ key: 'name', label: 'Name', required: true, placeholder: 'e.g. Main exchange' }, { key: 'type', label: 'Kind', kind: 'select', value: 'trade', options: [{ value: 'trade', label: 'Trading (exchange)' }, { value: 'watch', label: 'Watch only' }] }],
      onSubmit: async (v) => {
        const wallets = await invoke('load_wallets', {});
        const list = Array.isArray(wallets) ? wallets : [];
        const name = v.name.trim();
        if (list.some((w) => w && typeof w.name === 'string' && w.name.trim().toLowerCase() === name.toLowerCase())) throw `A wallet named ${name} is already listed; choose it under Wallet.`;
        const wallet = { id: newWalletId(name, list), name, type: v.type };
        await invoke('save_wallets', { wallets: [...list, wallet] });
        return wallet;
      },
      onDone: async (wallet) => {
        add.set({});
        await walletList.reload();
        pick.value = wallet.id;
        showWallet();
        add.outcome.textContent = `${wallet.name} created and chosen under Wallet.`;
      },
    });
    pick.addEventListener('change', showWallet);
    function showWallet() {
      const walletId = pick.value;
      if (!walletId) { body.replaceChildren(el('p', { class: 'hint' }, 'Create a wallet under New wallet to see its limits and orders.')); return; }
      const limits = recordForm({
        id: 'acc-limits-form', submitLabel: 'Save limits',
        fields: [{ key: 'tradingEnabled', label: 'Trading enabled', kind: 'checkbox' }, { key: 'maxTradeSizeUsd', label: 'Largest order (USD)', kind: 'number' },
          { key: 'allowedAssets', label: 'Allowed products (comma separated)' }, { key: 'requireConfirmation', label: 'Confirm every order', kind: 'checkbox' }],
        onSubmit: (v) => invoke('save_trading_limits', { walletId, limits: v }),
      });
      let current = {};
      invoke('get_trading_limits', { walletId }).then((l) => { current = l || {}; limits.set(current); }, (e) => { limits.outcome.textContent = ctx.errorText(e); });
      const key = recordForm({
        id: 'acc-trade-key-form', submitLabel: 'Store trade key',
        fields: [{ key: 'keyName', label: 'Key name', required: true }, { key: 'keySecret', label: 'Key secret', kind: 'secret', required: true }],
        onSubmit: (v) => invoke('save_trade_key', { walletId, keyName: v.keyName, keySecret: v.keySecret }),
        onDone: () => key.set({}),
      });
      const products = el('div', { 'aria-live': 'polite' });
      const history = el('div', { 'aria-live': 'polite' });
      const price = el('span', { 'aria-live': 'polite', class: 'hint' });
      const product = el('input', { id: 'acc-order-product', placeholder: 'e.g. BTC-USD', 'aria-label': 'Product' });
      const order = recordForm({
        id: 'acc-order-form', submitLabel: 'Place order',
        fields: [{ key: 'side', label: 'Side', kind: 'select', options: ['BUY', 'SELL'], value: 'BUY' }, { key: 'quoteSize', label: 'Amount (quote currency)', required: true },
          { key: 'orderType', label: 'Order type', kind: 'select', options: ['market', 'limit'], value: 'market' }, { key: 'limitPrice', label: 'Limit price' }],
        onSubmit: async (v) => {
          const productId = product.value.trim();
          const size = parseCents(v.quoteSize);
          if (size === null || size <= 0) throw 'quoteSize must be a number greater than 0';
          const what = `${v.side} ${toWire(size)} of ${productId || '?'} as a ${v.orderType} order${v.orderType === 'limit' ? ` at ${v.limitPrice}` : ''}`;
          if (current.requireConfirmation !== false && !await confirmAction({ title: 'Place this order?', message: what, confirmLabel: 'Place order' })) throw 'The order was not placed.';
          const args = { walletId, productId, side: v.side, quoteSize: toWire(size), orderType: v.orderType };
          if (v.orderType === 'limit') args.limitPrice = v.limitPrice;
          return invoke('cb_place_order', args);
        },
        onDone: (r) => { order.outcome.textContent = `Order ${r.orderId || ''} placed.`; },
      });
      body.replaceChildren(
        section('Limits', limits.element), section('Trade key', el('p', { class: 'hint' }, 'Stored in the credential store; never shown again.'), key.element),
        section('Products', actionButton({ label: 'Load products', small: true, run: () => invoke('cb_products', { walletId }), onDone: (rows) => {
          products.replaceChildren(el('ul', { class: 'list' }, rows.map((p) => el('li', { class: 'row' }, el('code', { class: 'grow' }, p.productId), el('span', {}, p.price || ''), el('span', { class: 'hint' }, p.tradingDisabled ? 'trading off' : p.status || '')))));
        } }).element, products),
        section('Order', el('div', { class: 'row wrap' }, product, actionButton({ label: 'Best price', small: true, run: () => invoke('cb_best_price', { walletId, productId: product.value.trim() }), onDone: (b) => { price.textContent = `bid ${b.bid ?? '—'}, ask ${b.ask ?? '—'}`; } }).element, price), order.element),
        section('Order history', actionButton({ label: 'Load history', small: true, run: () => invoke('cb_order_history', { walletId }), onDone: (rows) => {
          history.replaceChildren(rows.length ? el('ul', { class: 'list' }, rows.map((o) => el('li', { class: 'row' }, el('span', { class: 'grow' }, `${o.createdTime || ''} ${o.side || ''} ${o.productId || ''}`), el('span', {}, o.status || ''), el('span', { class: 'hint' }, o.totalValueAfterFees || '')))) : el('p', { class: 'hint' }, 'No orders yet.'));
        } }).element, history));
    }
    panel.append(section('Wallets', el('div', { class: 'row' }, field('Wallet', pick)), walletList.element, el('h4', {}, 'New wallet'), add.element), body);
    walletList.reload();
    return () => walletList.reload();
  }

  // ---- wallet tool -----------------------------------------------------------
  function buildWallet(panel) {
    const state = el('span', { id: 'acc-awal-state', 'aria-live': 'polite' }, '…');
    const out = el('pre', { class: 'reply', id: 'acc-awal-out', 'aria-live': 'polite' });
    let flowId = '';
    const check = actionButton({ label: 'Check sign-in', small: true, run: () => invoke('awal_check_auth', {}), onDone: (s) => { state.textContent = String(s); } });
    const login = recordForm({ id: 'acc-awal-login', submitLabel: 'Send sign-in code', fields: [{ key: 'email', label: 'E-mail', kind: 'email', required: true }],
      onSubmit: (v) => invoke('awal_auth_login', { email: v.email }),
      onDone: (r) => { if (r === 'ALREADY_AUTHENTICATED') state.textContent = 'authenticated'; else { flowId = String(r); login.outcome.textContent = 'A code was sent; enter it below.'; } } });
    const verify = recordForm({ id: 'acc-awal-verify', submitLabel: 'Verify', fields: [{ key: 'otp', label: 'Code', required: true }],
      onSubmit: (v) => invoke('awal_auth_verify', { flowId, otp: v.otp }), onDone: () => { verify.set({}); return check.trigger(); } });
    panel.append(el('div', { class: 'row' }, el('span', {}, 'Sign-in state: '), state, check.element,
      actionButton({ label: 'Sign out', small: true, run: () => invoke('awal_auth_logout', {}), onDone: () => check.trigger() }).element),
    section('Sign in', login.element, verify.element),
    section('Balance and address', actionButton({ label: 'Show balance and address', small: true, run: () => invoke('awal_balance_address', {}), onDone: (t) => { out.textContent = String(t); } }).element, out));
    check.trigger();
  }

  // ---- demo data -----------------------------------------------------------------
  function buildDemo(panel) {
    const said = el('p', { class: 'hint', 'aria-live': 'polite', id: 'acc-demo-said' });
    const guarded = (label, title, message, name, args, done) => actionButton({ label, run: async () => {
      if (!await confirmAction({ title, message, confirmLabel: label })) return false;
      await invoke(name, args);
      return true;
    }, onDone: (ran) => { if (ran) said.textContent = done; } }).element;
    panel.append(el('p', { class: 'hint' }, 'Demo transactions and an invoice show how the books work; your own records stay.'),
      el('div', { class: 'row wrap' },
        guarded('Reseed demo data', 'Reseed the demo data?', 'The demo records are replaced with fresh ones.', 'acc_reseed_demo', {}, 'Demo data reseeded.'),
        guarded('Clear demo data', 'Clear the demo data?', 'Demo transactions and invoices are removed.', 'acc_clear_demo', {}, 'Demo data cleared.'),
        guarded('Clear all books', 'Clear all the books of this business?', 'Every account, transaction, rule and invoice of the business is removed. This cannot be undone.', 'acc_clear_all', { businessId: '' }, 'The books were cleared.')),
      said);
  }
}

// Businesses: the list with the active one marked, create, rename and switch
// (set_active_business, which every other view reads when it loads); the
// active business's profile and the website information; and sharing the
// business as a Team workspace: the local host, invitations, joining, members,
// shared tasks, the two-client check and disconnecting.
import { el, pretty } from '../dom.js';
import { tabs } from '../ui/tabs.js';
import { pagedList } from '../ui/list.js';
import { recordForm } from '../ui/form.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { activeBusiness, parseText, businessName } from '../ui/active-business.js';

function businessesPanel(panel, ctx) {
  const list = pagedList({
    id: 'bb-businesses',
    label: 'Businesses',
    empty: 'No businesses yet.',
    load: async () => {
      const { id, businesses } = await activeBusiness(ctx.invoke);
      return businesses.map((b) => ({ ...b, active: b.id === id }));
    },
    render: (b) => {
      const name = el('input', { type: 'text', value: b.name, 'aria-label': `New name for ${b.name}`, class: 'rename', hidden: true });
      const rename = actionButton({
        label: 'Rename', small: true,
        run: async () => {
          if (name.hidden) { name.hidden = false; name.focus(); return null; }
          return ctx.invoke('rename_business', { businessId: b.id, name: businessName(name.value) });
        },
        onDone: (v) => (v === null ? undefined : list.reload()),
      });
      const choose = b.active ? null : actionButton({
        label: 'Make active', small: true,
        run: () => ctx.invoke('set_active_business', { businessId: b.id }),
        onDone: () => list.reload(),
      }).element;
      return el('li', { class: b.active ? 'biz active' : 'biz', 'data-business': b.id, 'aria-current': b.active ? 'true' : undefined },
        el('span', { class: 'business-name' }, b.name),
        b.active ? el('span', { class: 'chip good' }, 'Active') : null,
        name, rename.element, choose);
    },
  });
  const form = recordForm({
    id: 'bb-new',
    submitLabel: 'Create business', busyText: 'Creating…', doneText: 'Created.',
    fields: [{ key: 'name', label: 'Name of the new business', required: true }, { key: 'activate', label: 'Make it the active business', kind: 'checkbox', value: true }],
    onSubmit: async (v) => {
      const made = parseText(await ctx.invoke('create_business', { name: v.name }));
      if (v.activate && made && made.id) await ctx.invoke('set_active_business', { businessId: made.id });
      return made;
    },
    onDone: () => { form.set({}); return list.reload(); },
  });
  panel.append(el('h3', {}, 'Your businesses'), list.element, el('h3', {}, 'New business'), form.element);
  return list.reload();
}

// A stored text edited whole: profile or website information.
async function textPanel(panel, ctx, { id, title, hint, read, write }) {
  const heading = el('h3', {}, title);
  const status = el('p', { class: 'hint', 'aria-live': 'polite' }, hint || '');
  const box = el('div', {});
  panel.append(heading, status, box);
  try {
    const { content, label } = await read();
    if (label) heading.textContent = `${title}: ${label}`;
    const form = recordForm({
      id, submitLabel: 'Save',
      fields: [{ key: 'content', label: title, kind: 'textarea', rows: 12 }],
      values: { content },
      onSubmit: (v) => write(v.content || ''),
    });
    box.replaceChildren(form.element);
  } catch (e) {
    status.className = 'hint bad';
    status.textContent = ctx.errorText(e);
  }
}

// ---- Team workspace -------------------------------------------------------

export function workspaceOf(status) {
  const c = status && status.connection;
  return c && typeof c.workspaceId === 'string' ? c.workspaceId : null;
}

export function describeStatus(s) {
  if (!s || typeof s !== 'object') return 'Unknown';
  if (s.status === 'not-configured') return 'Not shared: this business has no Team connection yet.';
  if (s.status === 'disconnected') return 'Disconnected from its Team workspace.';
  const c = s.connection || {};
  const where = c.isHost ? 'hosted on this computer' : `joined at ${c.endpoint || 'an unknown host'}`;
  const role = s.capabilities && s.capabilities.role ? `, role ${s.capabilities.role}` : '';
  if (s.status === 'connected') return `Connected to workspace ${c.workspaceId} (${where}${role}).`;
  return `${s.status}: ${s.error || ''}`.trim();
}

function teamPanel(panel, ctx) {
  const summary = el('p', { id: 'team-status', role: 'status', 'aria-live': 'polite', class: 'hint' }, 'Loading…');
  const choice = el('div', { class: 'team-choice' });
  const body = el('div', { class: 'team-body' });
  panel.append(el('h3', { id: 'team-title' }, 'Team workspace'), summary, choice, body);
  let state = null; // the last status answer, only until the next load
  const out = (id) => el('pre', { class: 'output', id, 'aria-live': 'polite' });
  const request = (resource, method, extra = {}) => ctx.invoke('workspace_pilot_request', {
    businessId: state.business.id, workspaceId: workspaceOf(state.status), resource, method, ...extra,
  });

  let picked = ''; // a business the program's list lacks, chosen in the picker, for this panel only

  async function load() {
    summary.className = 'hint';
    try {
      // Team workspaces share a business of the CRM's list, which follows the
      // program's: the active business is there under its id.
      const active = await activeBusiness(ctx.invoke);
      const shared = ((await ctx.invoke('crm_businesses_list', {})) || []).filter((b) => b && !b.isPersonal);
      const match = shared.find((b) => b.appBusinessId === active.id);
      const team = shared.find((b) => b.id === picked) || match || null;
      let status = null;
      if (team) {
        try { status = await ctx.invoke('workspace_pilot_status', { businessId: team.id }); } catch (e) { status = { status: 'error', error: ctx.errorText(e) }; }
      }
      state = { active, shared, match, business: team, status };
      summary.textContent = team ? `${team.name}: ${describeStatus(status)}` : `${active.name} cannot be shared: the CRM does not list it.`;
      if (status && status.status === 'error') summary.className = 'hint bad';
      draw();
    } catch (e) {
      summary.className = 'hint bad';
      summary.textContent = ctx.errorText(e);
    }
  }

  function picker() {
    const select = el('select', { id: 'team-business', 'aria-label': 'Business to share' },
      state.shared.map((b) => el('option', { value: b.id, selected: state.business && b.id === state.business.id }, b.name)));
    // A business of the program's list picked here becomes the active one.
    const said = el('span', { class: 'action-error', role: 'alert' });
    select.addEventListener('change', async () => {
      const chosen = state.shared.find((b) => b.id === select.value);
      said.textContent = '';
      if (chosen && chosen.appBusinessId) {
        try {
          await ctx.invoke('set_active_business', { businessId: chosen.appBusinessId });
          picked = '';
        } catch (e) {
          said.textContent = ctx.errorText(e);
          return;
        }
      } else {
        picked = select.value;
      }
      load();
    });
    return el('div', { class: 'row' }, state.shared.length ? el('label', { for: 'team-business' }, 'Business to share', select) : null, said);
  }

  function section(title, ...children) {
    return el('section', { class: 'team-part', 'aria-label': title }, el('h4', {}, title), ...children);
  }

  function draw() {
    choice.replaceChildren(picker());
    const parts = [];
    if (!state.business) {
      parts.push(joinPart());
      body.replaceChildren(...parts);
      return;
    }
    const connected = state.status.status === 'connected' && workspaceOf(state.status);
    const log = out('team-log');
    parts.push(section('Host on this computer',
      el('p', { class: 'hint' }, 'Starts (or reconnects to) the local Team host of this business.'),
      el('div', { class: 'row' },
        actionButton({ id: 'team-start', label: 'Start host', run: () => ctx.invoke('workspace_pilot_start', { businessId: state.business.id }), onDone: load }).element,
        actionButton({ id: 'team-refresh', label: 'Refresh status', run: load }).element,
        actionButton({ id: 'team-log-show', label: 'Show host log', run: () => ctx.invoke('workspace_pilot_log', { businessId: state.business.id }), onDone: (t) => { log.textContent = t || '(the log is empty)'; } }).element),
      log));

    if (connected) {
      parts.push(sharedTasks(), invitations(), members(), checkAndDisconnect());
    } else {
      parts.push(joinPart());
    }
    body.replaceChildren(...parts);
  }

  function sharedTasks() {
    const list = pagedList({
      id: 'team-tasks', label: 'Shared tasks', empty: 'No shared tasks yet.',
      load: async () => {
        const v = await request('tasks', 'GET');
        return Array.isArray(v) ? v : (v && v.tasks) || [];
      },
      render: (t) => el('li', { 'data-shared-task': t.id || t.taskId },
        el('span', { class: 'task-title' }, t.title), t.done ? el('span', { class: 'chip good' }, 'Done') : null),
    });
    const form = recordForm({
      id: 'team-task-new', submitLabel: 'Add shared task', busyText: 'Adding…', doneText: 'Added.',
      fields: [{ key: 'title', label: 'Shared task', required: true }],
      onSubmit: (v) => request('tasks', 'POST', { body: { title: v.title }, requestId: newRequestId() }),
      onDone: () => { form.set({}); return list.reload(); },
    });
    list.reload();
    return section('Shared tasks', form.element,
      actionButton({ id: 'team-tasks-refresh', label: 'Refresh shared tasks', small: true, run: () => list.reload() }).element, list.element);
  }

  function invitations() {
    const shown = el('textarea', { id: 'team-invitation', rows: 6, readonly: true, 'aria-label': 'The invitation to give to the person who joins' });
    const form = recordForm({
      id: 'team-invite', submitLabel: 'Create invitation', busyText: 'Creating…', doneText: 'Invitation created: give it to the person who joins.',
      fields: [
        { key: 'name', label: 'Name of the person' },
        { key: 'role', label: 'Role', kind: 'select', value: 'member', options: [{ value: 'member', label: 'Member' }, { value: 'viewer', label: 'Viewer' }] },
      ],
      onSubmit: (v) => request('invitations', 'POST', { body: { kind: 'member', role: v.role || 'member', name: v.name || null }, requestId: newRequestId() }),
      onDone: (inv) => { shown.value = JSON.stringify(inv, null, 2); },
    });
    const senders = el('select', { id: 'team-senders', 'aria-label': 'Send the invitation from' });
    const email = el('input', { type: 'email', id: 'team-invite-email', 'aria-label': 'E-mail address to invite', placeholder: 'E-mail address to invite' });
    const sendersNote = el('p', { class: 'hint', 'aria-live': 'polite' });
    const send = actionButton({
      id: 'team-invite-send', label: 'Send by e-mail',
      run: () => ctx.invoke('workspace_send_invitation', {
        businessId: state.business.id, workspaceId: workspaceOf(state.status),
        expectedEndpoint: state.status.connection.endpoint, senderId: senders.value,
        body: { email: email.value.trim(), role: 'member' }, requestId: newRequestId(),
      }),
      onDone: (v) => { shown.value = pretty(v); },
    });
    ctx.invoke('workspace_invitation_senders', {}).then((list) => {
      const rows = Array.isArray(list) ? list : (list && list.senders) || [];
      senders.replaceChildren(...rows.map((s) => el('option', { value: s.id }, s.label || s.email || s.id)));
      sendersNote.textContent = rows.length ? '' : 'No e-mail account can send invitations yet (Email Setup).';
      send.block(rows.length === 0 ? 'No e-mail account can send invitations yet.' : null);
    }, (e) => { sendersNote.className = 'hint bad'; sendersNote.textContent = ctx.errorText(e); });
    return section('Invite', form.element, shown,
      el('div', { class: 'row' }, email, senders, send.element), sendersNote);
  }

  function members() {
    const people = out('team-members');
    const devices = out('team-devices');
    return section('Members and devices',
      el('div', { class: 'row' },
        actionButton({ id: 'team-members-show', label: 'Show members', small: true, run: () => request('members', 'GET'), onDone: (v) => { people.textContent = peopleText(v); } }).element,
        actionButton({ id: 'team-devices-show', label: 'Show devices', small: true, run: () => request('devices', 'GET'), onDone: (v) => { devices.textContent = pretty(v); } }).element),
      people, devices);
  }

  function checkAndDisconnect() {
    const result = out('team-check');
    const disconnect = actionButton({
      id: 'team-disconnect', label: 'Disconnect',
      run: async () => {
        if (!(await confirmAction({ title: 'Disconnect this business?', message: 'This computer stops using the shared workspace until it joins again.', confirmLabel: 'Disconnect' }))) return null;
        const binding = await ctx.invoke('workspace_pilot_binding', { businessId: state.business.id });
        return ctx.invoke('workspace_pilot_disconnect', { businessId: state.business.id, expectedBinding: binding ? binding.bindingId : '' });
      },
      onDone: (v) => (v === null ? undefined : load()),
    });
    return section('Check and disconnect',
      el('div', { class: 'row' },
        actionButton({ id: 'team-check-run', label: 'Run the two-client check', run: () => ctx.invoke('workspace_pilot_check', { businessId: state.business.id, workspaceId: workspaceOf(state.status) }), onDone: (v) => { result.textContent = pretty(v); } }).element,
        disconnect.element),
      result);
  }

  function joinPart() {
    const form = recordForm({
      id: 'team-join', submitLabel: 'Join', busyText: 'Joining…', doneText: 'Joined.',
      fields: [
        { key: 'invitation', label: 'Invitation (as the owner gave it)', kind: 'textarea', rows: 6, required: true },
        { key: 'deviceName', label: 'Name of this computer' },
        { key: 'as', label: 'Join with', kind: 'select', value: 'new', options: [{ value: 'this', label: 'this business' }, { value: 'new', label: 'a new business' }] },
        { key: 'localName', label: 'Name of the new business' },
      ],
      onSubmit: async (v) => {
        let invitation;
        try { invitation = JSON.parse(v.invitation); } catch (e) { throw 'The invitation is not valid JSON'; }
        if (v.as === 'new' || !state.business) {
          const made = await ctx.invoke('workspace_pilot_import', { invitation, deviceName: v.deviceName || '', localName: v.localName || '' });
          if (made && made.businessId) picked = made.businessId;
          return made;
        }
        return ctx.invoke('workspace_pilot_join', { businessId: state.business.id, invitation, deviceName: v.deviceName || '' });
      },
      onDone: () => load(),
    });
    return section('Join a workspace', el('p', { class: 'hint' }, 'Paste the invitation the workspace owner gave you.'), form.element);
  }

  load();
}

let serial = 0;
function newRequestId() {
  serial += 1;
  return `page-${Date.now().toString(36)}-${serial}`;
}

function peopleText(v) {
  const rows = Array.isArray(v) ? v : (v && v.members) || [];
  if (!rows.length) return pretty(v);
  return rows.map((m) => `${m.name || m.userId || m.user_id} · ${m.role}`).join('\n');
}

export async function mount(root, ctx) {
  // Each tab is built afresh when it opens again, so it shows the business
  // that is active now.
  const fresh = (build) => (p) => { p.replaceChildren(); return build(p); };
  const items = [
      { key: 'businesses', label: 'Businesses', build: (p) => businessesPanel(p, ctx) },
      {
        key: 'profile', label: 'Profile', build: (p) => textPanel(p, ctx, {
          id: 'bb-profile', title: 'Business profile', hint: 'What the assistant knows about the active business.',
          read: async () => {
            const b = await activeBusiness(ctx.invoke);
            return { content: await ctx.invoke('get_business_profile', { businessId: b.id }), label: b.name };
          },
          write: async (content) => ctx.invoke('save_business_profile', { content, businessId: (await activeBusiness(ctx.invoke)).id }),
        }),
      },
      {
        key: 'website', label: 'Website information', build: (p) => textPanel(p, ctx, {
          id: 'bb-website', title: 'Website information', hint: 'Domain, hosting and anything else about the website.',
          read: async () => ({ content: await ctx.invoke('get_website_info', {}) }),
          write: (content) => ctx.invoke('save_website_info', { content }),
        }),
      },
      { key: 'team', label: 'Team', build: (p) => teamPanel(p, ctx) },
  ].map((item) => ({ ...item, build: fresh(item.build), refresh: fresh(item.build) }));
  const t = tabs({
    id: 'bb-tabs',
    selected: ctx.params.tab,
    items,
  });
  root.replaceChildren(t.element);
}

// Community manager: the business's community channels and chats, an
// announcement to the destinations the person ticks, a community post
// (written here or by the model) sent now, and the chat service's channels.
import { el } from '../dom.js';
import { actionButton } from '../ui/action.js';
import { confirmAction } from '../ui/confirm.js';
import { placeLink } from '../ui/places.js';

const label = (d) => `${d.network} · ${d.target}`;

// How a send went, destination by destination.
export function resultList(results = []) {
  return el('ul', { class: 'list', 'data-results': '' }, results.map((r) => el('li', { class: r.ok ? 'good' : 'bad' },
    `${r.network} ${r.target}: `, r.ok ? `posted${r.remoteId ? ` (${r.remoteId})` : ''}` : r.error)));
}

// "Posted to 1 destination." / "Posted “Hello” to 2 destinations."
export function postedText(n, message) {
  const count = Number(n) || 0;
  return `Posted ${message ? `“${message}” ` : ''}to ${count} destination${count === 1 ? '' : 's'}.`;
}

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const state = el('div', { id: 'cm-connections', 'aria-live': 'polite' });
  const targets = el('fieldset', { id: 'cm-destinations' }, el('legend', {}, 'Destinations'));
  const title = el('input', { id: 'cm-title', type: 'text', autocomplete: 'off' });
  const message = el('textarea', { id: 'cm-message', rows: 5 });
  const sent = el('div', { id: 'cm-outcome', role: 'status', 'aria-live': 'polite' });
  let destinations = [];

  async function load() {
    try {
      const [c, d] = await Promise.all([invoke('community_post_connections', {}), invoke('community_announcement_destinations', {})]);
      state.replaceChildren(el('div', { class: 'row wrap' },
        el('span', { class: `chip ${c.discord.connected ? 'good' : 'bad'}` }, `Discord ${c.discord.connected ? 'connected' : 'not connected'} · ${c.discord.channels.length} channels`),
        el('span', { class: `chip ${c.telegram.connected ? 'good' : 'bad'}` }, `Telegram ${c.telegram.connected ? 'connected' : 'not connected'} · ${c.telegram.chats.length} chats`)));
      destinations = d.destinations || [];
    } catch (e) {
      state.replaceChildren(el('p', { class: 'hint bad', role: 'alert' }, ctx.errorText(e)));
      destinations = [];
    }
    targets.replaceChildren(el('legend', {}, 'Destinations'),
      ...(destinations.length
        ? destinations.map((d, i) => el('label', { class: 'check', for: `cm-dest-${i}` },
          el('input', { type: 'checkbox', id: `cm-dest-${i}`, 'data-index': i, checked: true }), label(d)))
        : [el('p', { class: 'hint' }, 'The business names no channels or chats yet: store the channel ids of ',
          placeLink('core-settings', { tab: 'services', service: 'discord' }, 'Discord'), ' or the chat ids of ',
          placeLink('core-settings', { tab: 'services', service: 'telegram' }, 'Telegram'), ' in Settings → Connected services.')]));
    blockSending();
  }

  const chosen = () => [...targets.querySelectorAll('input[type=checkbox]')].filter((b) => b.checked).map((b) => destinations[Number(b.dataset.index)]);
  // Nothing is offered to send while there is nowhere to send it.
  function blockSending() {
    const why = chosen().length ? null : destinations.length ? 'Tick at least one destination.' : 'There is no destination to send to yet.';
    announce.block(why);
    runNow.block(why);
  }
  targets.addEventListener('change', () => blockSending());

  const announce = actionButton({
    id: 'cm-announce', label: 'Send announcement',
    run: async () => {
      const to = chosen();
      if (!(await confirmAction({ title: 'Send this announcement?', message: `To ${to.length} destination${to.length === 1 ? '' : 's'}: ${to.map(label).join(', ')}`, confirmLabel: 'Send' }))) return null;
      return invoke('community_announcement_send', { payloadJson: JSON.stringify({ title: title.value.trim(), message: message.value, destinations: to }) });
    },
    onDone: (r) => { if (r) sent.replaceChildren(el('p', { class: 'hint' }, postedText(r.posted)), resultList(r.results)); },
  });

  const prompt = el('textarea', { id: 'cm-prompt', rows: 3, placeholder: 'Leave empty to post the message above as it is' });
  const language = el('input', { id: 'cm-language', type: 'text', placeholder: 'en', autocomplete: 'off' });
  const runNow = actionButton({
    id: 'cm-run-now', label: 'Post now', busyLabel: 'Posting…',
    run: async () => {
      const to = chosen();
      if (!(await confirmAction({ title: 'Post to the community now?', message: `To ${to.map(label).join(', ')}`, confirmLabel: 'Post' }))) return null;
      const config = { destinations: to };
      if (prompt.value.trim()) config.prompt = prompt.value; else config.message = message.value;
      return invoke('community_post_run_now', { configJson: JSON.stringify(config), languageCode: language.value.trim() });
    },
    onDone: (r) => { if (r) sent.replaceChildren(el('p', { class: 'hint' }, postedText(r.posted, r.message)), resultList(r.results)); },
  });

  const channels = el('div', { id: 'cm-channels', 'aria-live': 'polite' });
  const listChannels = actionButton({
    id: 'cm-list-channels', label: 'List the chat service channels', small: true,
    run: () => invoke('discord_list_channels', {}),
    onDone: (r) => {
      const rows = Array.isArray(r) ? r : (r && (r.channels || r.items)) || [];
      channels.replaceChildren(rows.length
        ? el('ul', { class: 'list' }, rows.map((c) => el('li', {}, typeof c === 'object' ? `${c.name || c.id}${c.id && c.name ? ` (${c.id})` : ''}` : String(c))))
        : el('p', { class: 'hint' }, 'No channels.'));
    },
  });

  root.replaceChildren(el('div', { class: 'marketing' },
    el('section', { class: 'card', 'aria-labelledby': 'cm-c-title' }, el('h3', { id: 'cm-c-title' }, 'Connections'), state),
    el('section', { class: 'card', 'aria-labelledby': 'cm-a-title' }, el('h3', { id: 'cm-a-title' }, 'Announcement'),
      el('label', { for: 'cm-title' }, 'Title (optional)', title),
      el('label', { for: 'cm-message' }, 'Message', message),
      targets, announce.element),
    el('section', { class: 'card', 'aria-labelledby': 'cm-p-title' }, el('h3', { id: 'cm-p-title' }, 'Community post'),
      el('label', { for: 'cm-prompt' }, 'Ask the model to write it', prompt),
      el('label', { for: 'cm-language' }, 'Language code (optional)', language), runNow.element),
    sent,
    el('section', { class: 'card', 'aria-labelledby': 'cm-ch-title' }, el('h3', { id: 'cm-ch-title' }, 'Channels'), listChannels.element, channels)));
  await load();
}

// AI influencers: the video service's avatars and voices, which agents carry
// each avatar, a draft's presenter (avatar and voice), and a test of the
// stored key.
import { el, put } from '../dom.js';
import { actionButton } from '../ui/action.js';
import { videoResearch, keyTest } from '../ui/video-research.js';
import { showFailure } from '../ui/places.js';

// The sentence, and the way to the place it names.
const problem = (ctx, e) => { const p = el('p', { class: 'hint bad', role: 'alert' }); showFailure(p, e); return p; };

export async function mount(root, ctx) {
  const { invoke } = ctx;
  const presenters = el('div', { id: 'th-presenters', 'aria-live': 'polite' });
  const voices = el('div', { id: 'th-voices', 'aria-live': 'polite' });
  const draft = el('select', { id: 'th-draft', 'aria-label': 'Draft' });
  const avatar = el('select', { id: 'th-avatar', 'aria-label': 'Avatar' });
  const voice = el('select', { id: 'th-voice', 'aria-label': 'Voice' });
  const said = el('p', { id: 'th-outcome', class: 'hint', role: 'status', 'aria-live': 'polite' });

  async function load() {
    const [p, v, d, g] = await Promise.allSettled([
      invoke('heygen_list_avatars', {}), invoke('heygen_list_voices', {}), videoResearch(invoke, 'list-drafts', {}), invoke('agent_list', {}),
    ]);
    // Which agents carry an avatar: the agents' own records say.
    const agents = g.status === 'fulfilled' && Array.isArray(g.value) ? g.value : [];
    const carriers = (id) => agents.filter((x) => x.heygenAvatarId === id);
    if (p.status === 'fulfilled') {
      put(presenters, p.value.length ? el('ul', { class: 'cards' }, p.value.map((a) => el('li', { class: 'card avatar', 'data-id': a.avatarId },
        /^https:\/\//.test(a.previewImageUrl || '') ? el('img', { src: a.previewImageUrl, alt: '', loading: 'lazy', width: '96', height: '96' }) : null,
        el('strong', {}, a.name || a.avatarId), a.gender ? el('span', { class: 'hint' }, a.gender) : null,
        el('span', { class: 'hint' }, carriers(a.avatarId).length ? `carried by ${carriers(a.avatarId).map((x) => x.name).join(', ')}` : 'no agent carries it')))) : el('p', { class: 'hint' }, 'The service lists no avatars.'));
      avatar.replaceChildren(...p.value.map((a) => el('option', { value: a.avatarId }, a.name || a.avatarId)));
    } else {
      presenters.replaceChildren(problem(ctx, p.reason));
      avatar.replaceChildren();
    }
    if (v.status === 'fulfilled') {
      voices.replaceChildren(el('ul', { class: 'list' }, v.value.map((x) => el('li', { 'data-id': x.voiceId }, `${x.name || x.voiceId}`, el('span', { class: 'hint' }, ` ${[x.language, x.gender].filter(Boolean).join(', ')}`)))));
      voice.replaceChildren(...v.value.map((x) => el('option', { value: x.voiceId }, `${x.name || x.voiceId}${x.language ? ` (${x.language})` : ''}`)));
    } else {
      voices.replaceChildren(problem(ctx, v.reason));
      voice.replaceChildren();
    }
    const drafts = d.status === 'fulfilled' ? d.value : [];
    draft.replaceChildren(...(drafts.length ? drafts.map((x) => el('option', { value: x.id }, `${x.title || 'Draft'}${x.spokesperson ? ` — ${x.spokesperson.avatarName}` : ''}`)) : [el('option', { value: '' }, 'No drafts yet')]));
    if (d.status === 'rejected') said.textContent = ctx.errorText(d.reason);
    // A presenter needs all three; say which is missing instead of sending an empty one.
    assign.block(!drafts.length ? 'Make a draft in the Video Studio first (a session drafts one per reference).'
      : !avatar.value ? 'No avatar to choose: the list above says why.'
        : !voice.value ? 'No voice to choose: the list above says why.' : null);
  }

  const assign = actionButton({
    id: 'th-assign', label: 'Set the presenter',
    run: () => videoResearch(invoke, 'set-draft-spokesperson', { id: draft.value, avatarId: avatar.value, voiceId: voice.value }),
    onDone: (d) => { said.textContent = `${d.title || 'The draft'} is presented by ${d.spokesperson.avatarName} with the voice ${d.spokesperson.voiceName}.`; load(); },
  });

  root.replaceChildren(el('div', { class: 'marketing' },
    el('section', { class: 'card', 'aria-labelledby': 'th-k-title' }, el('h3', { id: 'th-k-title' }, 'Key'),
      keyTest({ invoke, command: 'heygen_test', id: 'th-key-test', label: 'Test the HeyGen key' })),
    el('section', { class: 'card', 'aria-labelledby': 'th-s-title' }, el('h3', { id: 'th-s-title' }, 'Presenter of a draft'),
      el('div', { class: 'row wrap' }, el('label', { for: 'th-draft' }, 'Draft', draft), el('label', { for: 'th-avatar' }, 'Avatar', avatar),
        el('label', { for: 'th-voice' }, 'Voice', voice), assign.element), said),
    el('section', { 'aria-labelledby': 'th-a-title' }, el('h3', { id: 'th-a-title' }, 'Avatars'), presenters),
    el('section', { 'aria-labelledby': 'th-v-title' }, el('h3', { id: 'th-v-title' }, 'Voices'), voices)));
  await load();
}

// Places the core names but this version has no commands for: one sentence,
// and the assistant's chat in a project of that name, shown right here.
import { el } from '../dom.js';

// Selects (or, through the chat's own controls, creates) the project named
// `name` in the chat panel.
export async function chooseProject(chat, name, invoke) {
  const select = chat.querySelector('#chat-project');
  const projects = (await invoke('list_projects', {})) || [];
  const found = projects.find((p) => p.name === name);
  if (!found) {
    chat.querySelector('#chat-new-name').value = name;
    chat.querySelector('#chat-new-project').click();
    return 'created';
  }
  if (![...select.options].some((o) => o.value === found.id)) {
    select.append(el('option', { value: found.id }, found.name));
  }
  select.value = found.id;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  return 'chosen';
}

export function mount(root, ctx) {
  const { title } = ctx.view;
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite', id: 'no-tools-outcome' });
  const open = el('button', { type: 'button', id: 'no-tools-chat' }, `Open the chat in a project named "${title}"`);
  const place = el('section', { class: 'panel chat', 'aria-label': 'Chat', id: 'no-tools-chat-panel', hidden: true });
  open.addEventListener('click', async () => {
    open.disabled = true;
    outcome.className = 'hint';
    outcome.textContent = '';
    try {
      if (!ctx.panels.chat) throw 'The chat is not available on this page';
      place.replaceChildren(ctx.panels.chat);
      place.hidden = false;
      await chooseProject(ctx.panels.chat, title, ctx.invoke);
      outcome.textContent = `The chat is in the project "${title}".`;
    } catch (e) {
      outcome.className = 'hint bad';
      outcome.textContent = ctx.errorText(e);
    } finally {
      open.disabled = false;
    }
  });
  root.replaceChildren(
    el('p', { class: 'no-tools' }, `This version has no tools for ${title} yet; the assistant can still help with it in a chat.`),
    open, outcome, place);
}

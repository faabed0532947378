// Places the core names but this version has no commands for: one sentence,
// and the chat in a project of that name.
import { el } from '../dom.js';

export function mount(root, ctx) {
  const { title } = ctx.view;
  const outcome = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite' });
  const open = el('button', { type: 'button', id: 'no-tools-chat' }, `Open the chat in a project named "${title}"`);
  open.addEventListener('click', async () => {
    open.disabled = true;
    outcome.className = 'hint';
    outcome.textContent = '';
    try {
      const projects = await ctx.invoke('list_projects', {});
      const found = (projects || []).find((p) => p.name === title);
      if (!found) await ctx.invoke('create_project', { name: title });
      ctx.navigate('command-center-radial', { project: title });
    } catch (e) {
      outcome.className = 'hint bad';
      outcome.textContent = ctx.errorText(e);
    } finally {
      open.disabled = false;
    }
  });
  root.replaceChildren(
    el('p', { class: 'no-tools' }, `This version has no tools for ${title} yet; the assistant can still help with it in a chat.`),
    open, outcome);
}

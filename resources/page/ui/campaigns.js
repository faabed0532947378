// Pieces the marketing views share: the growth commands take their rows and
// filters as JSON text, and most views start from a choice of campaign.
import { el } from '../dom.js';
import { errorText } from '../core.js';

export const rowArgs = (row) => ({ rowJson: JSON.stringify(row) });
export const filterArgs = (filter = {}) => ({ filterJson: JSON.stringify(filter) });

// A stored time as the person reads it; what cannot be read shows as it is.
export function when(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? String(iso) : d.toLocaleString();
}

// A text of comma-separated names as a list, and back.
export const splitList = (text) => String(text || '').split(',').map((t) => t.trim()).filter(Boolean);

// A select of the stored campaigns. `all` adds a first choice for every
// campaign (value ''). onChange(id) runs when the person picks another.
export function campaignPicker({ invoke, id, label = 'Campaign', all = false, onChange = () => {} }) {
  const select = el('select', { id, 'aria-label': label });
  const problem = el('span', { class: 'action-error', role: 'alert' });
  const element = el('label', { class: 'picker', for: id }, label, select, problem);
  select.addEventListener('change', () => onChange(select.value));

  async function reload(keep = select.value) {
    problem.textContent = '';
    let campaigns = [];
    try {
      campaigns = await invoke('growth_campaigns_list', filterArgs({}));
    } catch (e) {
      problem.textContent = errorText(e);
    }
    const options = campaigns.map((c) => el('option', { value: c.id }, c.status === 'paused' ? `${c.name} (paused)` : c.name));
    if (all) options.unshift(el('option', { value: '' }, 'All campaigns'));
    if (!options.length) options.push(el('option', { value: '' }, 'No campaigns yet'));
    select.replaceChildren(...options);
    if ([...select.options].some((o) => o.value === keep)) select.value = keep;
    return campaigns;
  }

  return {
    element, select, reload,
    get value() { return select.value; },
    // The campaign a step needs, or the sentence saying how to get one.
    chosen() {
      if (select.value) return select.value;
      throw select.options.length && select.options[0].value === '' && select.options.length === 1
        ? 'There is no campaign yet: make one under Marketing → Campaigns first.'
        : 'Choose a campaign first.';
    },
  };
}

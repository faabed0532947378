// The active business as the core stores it (`activeBusinessId` of the data
// directory's config.json), read afresh on every call: views never keep it.
// No page command answers the id itself, so it is read through the file
// commands; a missing file, key or text means "default", as the business
// folders do.
import { readSettingsFile } from './settings-file.js';

export const DEFAULT_BUSINESS = 'default';

// JSON text answered by a businesses command, as a value.
export function parseText(text, fallback = null) {
  if (typeof text !== 'string') return text ?? fallback;
  if (text.trim() === '') return fallback;
  return JSON.parse(text);
}

// The id config.json holds, '' when none is stored (missing file, key or
// text), which the business folders read as "default".
export async function storedActiveBusinessId(invoke) {
  const id = (await readSettingsFile(invoke)).activeBusinessId;
  return typeof id === 'string' ? id : '';
}

export async function activeBusinessId(invoke) {
  return (await storedActiveBusinessId(invoke)) || DEFAULT_BUSINESS;
}

// { id, name, businesses } of the active business, from the core.
export async function activeBusiness(invoke) {
  const [id, listText] = await Promise.all([activeBusinessId(invoke), invoke('list_businesses', {})]);
  const businesses = parseText(listText, []) || [];
  const found = businesses.find((b) => b && b.id === id);
  return { id, name: found ? found.name : id, businesses };
}

// A business's new name as typed; a blank one would leave the business
// nameless everywhere it is shown.
export function businessName(typed) {
  const name = String(typed ?? '').trim();
  if (!name) throw 'Type the new name of the business first.';
  return name;
}

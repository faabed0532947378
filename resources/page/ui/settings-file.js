// The data directory's config.json as a value, read afresh through the file
// commands, for the few keys no page command answers (the active business,
// where the speech model comes from). A missing file, or one that does not
// parse, reads as an empty object, as the core reads it.
export async function readSettingsFile(invoke) {
  const home = await invoke('get_home_dir', {});
  let text;
  try {
    text = await invoke('fs_read_text_file', { path: `${String(home).replace(/[\\/]+$/, '')}/.dravik/config.json` });
  } catch (e) {
    if (e === 'File does not exist') return {};
    throw e;
  }
  let value = null;
  try { value = JSON.parse(String(text).replace(/^\uFEFF+/, '')); } catch (e) { value = null; }
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

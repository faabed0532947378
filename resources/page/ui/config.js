// The stored settings record, whole: save_config replaces every member it
// carries, so a form changes its members in the latest record and sends that
// back. While config.json does not exist yet the record is empty; any other
// failure is thrown, so a file that could not be read is never overwritten
// with defaults.
export const NO_CONFIG_YET = 'Failed to read config file: No such file or directory';

export async function storedConfig(invoke) {
  try {
    return await invoke('get_config', {});
  } catch (e) {
    if (e === NO_CONFIG_YET) return {};
    throw e;
  }
}

// What a made or restored backup comes to, in words, wherever the page
// offers backups.
import { el } from '../dom.js';
import { bytes } from './units.js';

export function backupSaved(r) {
  return el('p', {}, `Saved ${r.file_count} files (${bytes(r.size_bytes)}) to `, el('code', {}, r.path));
}

export function backupRestored(r) {
  return el('p', {}, `Restored ${r.file_count} files from `, el('code', {}, r.restored_from),
    r.backup_of_existing ? el('span', {}, '; the previous data folder is now ', el('code', {}, r.backup_of_existing)) : null);
}

export const RESTART_AFTER_RESTORE = 'Backup restored. Restart the program so every part reads the restored data.';

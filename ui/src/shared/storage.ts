// Local storage access. Every read and write is guarded: a store that is
// missing, full or refuses access must never take the page down.

export const KEY_LANG = 'vantel_lang';
export const KEY_VOUCHERS = 'vantel_vouchers';
export const KEY_SELECTED_VOUCHER = 'vantel_selected_voucher';
export const KEY_SELECTED_SERVER = 'vantel_selected_server';
export const KEY_SERVERS_PREFIX = 'vantel_servers_';
export const KEY_LAST_UPDATE_CHECK = 'vantel_last_update_check';

export function readText(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes a text; false when the store refused it (full, disabled). */
export function writeText(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch (e) {
    console.error(`[vantelui] could not store ${key}:`, e);
    return false;
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // nothing to undo
  }
}

/** The JSON reading rule: absent, empty or unparsable text gives the default; anything parsed is returned as it is. */
export function readJson(key: string, fallback: unknown): unknown {
  const raw = readText(key);
  if (raw === null || raw === '') return fallback;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown): boolean {
  return writeText(key, JSON.stringify(value));
}

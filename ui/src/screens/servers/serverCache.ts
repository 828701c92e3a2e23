import { KEY_SERVERS_PREFIX, readJson, writeJson } from '../../shared/storage';
import { isServerEntry, type ServerEntry } from '../../shared/types';
import { cacheId } from '../../shared/voucher';

export const CACHE_MAX_AGE_MS = 86_400_000;

export function cacheKey(token: string): string {
  return KEY_SERVERS_PREFIX + cacheId(token);
}

/** The voucher's saved list when it is at most 24 hours old and not from the future; null otherwise (also for any unreadable shape). */
export function readSavedList(token: string, nowMs: number): ServerEntry[] | null {
  const saved = readJson(cacheKey(token), null);
  if (typeof saved !== 'object' || saved === null) return null;
  const { ts, servers } = saved as { ts?: unknown; servers?: unknown };
  if (typeof ts !== 'number' || !Number.isFinite(ts) || !Array.isArray(servers)) return null;
  // A time in the future (the clock was set back) proves nothing about freshness.
  if (ts > nowMs || nowMs - ts > CACHE_MAX_AGE_MS) return null;
  return servers.filter(isServerEntry);
}

export function saveList(token: string, servers: unknown[], nowMs: number): void {
  writeJson(cacheKey(token), { ts: nowMs, servers });
}

/**
 * The fresh entry with the selected copy's endpoint, when it differs from that
 * copy; null when there is nothing to replace. Connect sends the selected
 * copy's key, so a stale copy must not outlive a refresh.
 */
export function freshCopy(selected: ServerEntry | null, list: ServerEntry[]): ServerEntry | null {
  if (selected === null || typeof selected.endpoint !== 'string') return null;
  const fresh = list.find((e) => e.endpoint === selected.endpoint);
  if (fresh === undefined || JSON.stringify(fresh) === JSON.stringify(selected)) return null;
  return fresh;
}

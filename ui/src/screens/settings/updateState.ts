export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'up_to_date' }
  | { kind: 'available'; latest: string; url: string }
  | { kind: 'downloading'; latest: string; url: string; percent: number }
  | { kind: 'ready'; latest: string; path: string }
  | { kind: 'installing' }
  | { kind: 'error'; message: string };

export const AUTO_CHECK_INTERVAL_MS = 21_600_000;
export const INSTALL_WAIT_MS = 5000;
export const INSTALL_POLL_MS = 100;

/** Whole percent of a progress payload: floor(downloaded / total × 100), at most 100; 0 when total is 0. Null for a payload that is not progress. */
export function progressPercent(payload: unknown): number | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const { downloaded, total } = payload as { downloaded?: unknown; total?: unknown };
  if (typeof downloaded !== 'number' || typeof total !== 'number') return null;
  if (!Number.isFinite(downloaded) || !Number.isFinite(total)) return null;
  if (total <= 0) return 0;
  const percent = Math.floor((downloaded / total) * 100);
  return Math.max(0, Math.min(100, percent));
}

/** Whether a check is due: the last one is older than the interval, or lies in the future (a clock set back). */
export function checkDue(lastChecked: number, nowMs: number): boolean {
  return lastChecked > nowMs || nowMs - lastChecked > AUTO_CHECK_INTERVAL_MS;
}

/** The next update state for a progress payload; the same record when nothing shown would change. */
export function applyProgress(prev: UpdateState, payload: unknown): UpdateState {
  const percent = progressPercent(payload);
  if (percent === null || prev.kind !== 'downloading' || prev.percent === percent) return prev;
  return { ...prev, percent };
}

/** The last-checked time as "dd Mon, HH:MM" in the language's locale; ISO 8601 (UTC) if that fails. */
export function formatCheckTime(ms: number, lang: string): string {
  const d = new Date(ms);
  try {
    return new Intl.DateTimeFormat(lang === 'ru' ? 'ru-RU' : 'en-US', {
      day: '2-digit',
      month: 'short',
      hour: '2-digit',
      minute: '2-digit',
    }).format(d);
  } catch {
    try {
      return d.toISOString();
    } catch {
      return String(ms);
    }
  }
}

/** The stored time of the last successful check; 0 when absent or not a number. */
export function parseStoredTime(text: string | null): number {
  if (text === null) return 0;
  const n = Number(text);
  return text.trim() !== '' && Number.isFinite(n) ? n : 0;
}

/** The parts of a "check_for_update" answer that the page uses; null when the answer has another shape. */
export function readCheckResult(answer: unknown): { updateAvailable: boolean; latest: string; url: string } | null {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  const r = answer as Record<string, unknown>;
  if (typeof r.updateAvailable !== 'boolean') return null;
  if (!r.updateAvailable) return { updateAvailable: false, latest: '', url: '' };
  if (typeof r.latest !== 'string' || typeof r.downloadUrl !== 'string') return null;
  return { updateAvailable: true, latest: r.latest, url: r.downloadUrl };
}

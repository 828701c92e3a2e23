import { KEY_SELECTED_SERVER, KEY_SELECTED_VOUCHER, readJson, readText, removeKey, writeJson, writeText } from '../shared/storage';
import { isServerEntry, isVpnState, type RootState, type VpnState } from '../shared/types';

export const POLL_INTERVAL_MS = 2000;

/** The root state at start: disconnected, with the selection read back from storage. */
export function initialRootState(): RootState {
  const voucher = readText(KEY_SELECTED_VOUCHER);
  const server = readJson(KEY_SELECTED_SERVER, null);
  return {
    vpnState: 'disconnected',
    server: '',
    sessionId: '',
    selectedVoucher: voucher === null || voucher === '' ? null : voucher,
    selectedServer: isServerEntry(server) ? server : null,
  };
}

// "state", "status" and "error" events alike carry the state; an "error" that
// answers a refused connect has none and changes nothing.
const STATE_CARRIERS = ['state', 'status', 'error'];

/** Whether a "vpn_event" payload carries a state that the page applies. */
export function carriesState(payload: unknown): payload is Record<string, unknown> & { state: VpnState } {
  if (typeof payload !== 'object' || payload === null) return false;
  const ev = payload as Record<string, unknown>;
  return STATE_CARRIERS.includes(ev.event as string) && isVpnState(ev.state);
}

/** Applies one "vpn_event" payload that carries a known state; any other payload changes nothing. */
export function applyVpnEvent(prev: RootState, payload: unknown): RootState {
  if (!carriesState(payload)) return prev;
  const ev = payload;
  return {
    ...prev,
    vpnState: ev.state,
    server: 'server' in ev ? textOf(ev.server) : prev.server,
    sessionId: 'sessionId' in ev ? textOf(ev.sessionId) : prev.sessionId,
  };
}

/** Applies a "get_status" answer from the poll; the same record comes back when nothing changes. */
export function applyPolledStatus(prev: RootState, answer: unknown): RootState {
  if (!isVpnState(answer) || answer === prev.vpnState) return prev;
  return { ...prev, vpnState: answer };
}

/**
 * Orders status answers against events. Every question gets a number; an
 * answer counts only when it was asked after the last applied event and is
 * newer than the last applied answer, so a slow answer never undoes what a
 * later event said.
 */
export class StatusOrder {
  private asked = 0;
  private eventAt = 0; // the last number asked when an event was applied
  private answeredAt = 0;

  ask(): number {
    return ++this.asked;
  }

  eventApplied(): void {
    this.eventAt = this.asked;
  }

  /** True when the answer to question n may be applied; it then becomes the newest applied one. */
  accept(n: number): boolean {
    if (n <= this.eventAt || n <= this.answeredAt) return false;
    this.answeredAt = n;
    return true;
  }
}

function textOf(v: unknown): string {
  if (typeof v === 'string') return v;
  if (v === null || v === undefined) return '';
  return String(v);
}

export function storeSelectedVoucher(voucher: string | null): void {
  if (voucher === null) removeKey(KEY_SELECTED_VOUCHER);
  else writeText(KEY_SELECTED_VOUCHER, voucher);
}

export function storeSelectedServer(server: RootState['selectedServer']): void {
  if (server === null) removeKey(KEY_SELECTED_SERVER);
  else writeJson(KEY_SELECTED_SERVER, server);
}

import { KEY_SELECTED_SERVER, KEY_SELECTED_VOUCHER, readJson, readText, removeKey, writeJson, writeText } from '../shared/storage';
import { isServerEntry, isVpnState, type RootState } from '../shared/types';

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

/** Applies one "vpn_event" payload: only "state" events with a known state change anything. */
export function applyVpnEvent(prev: RootState, payload: unknown): RootState {
  if (typeof payload !== 'object' || payload === null) return prev;
  const ev = payload as Record<string, unknown>;
  if (ev.event !== 'state' || !isVpnState(ev.state)) return prev;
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

export type VpnState = 'disconnected' | 'connecting' | 'connected';

export const VPN_STATES: readonly VpnState[] = ['disconnected', 'connecting', 'connected'];

export function isVpnState(v: unknown): v is VpnState {
  return typeof v === 'string' && (VPN_STATES as readonly string[]).includes(v);
}

/** One server of a voucher's list, as the shell answers it; only "endpoint" and "public_key" are required there. */
export interface ServerEntry {
  id?: string | null;
  endpoint?: string;
  public_key?: string;
  geo?: string | null;
  weight?: number | null;
  capabilities?: string[] | null;
  [key: string]: unknown;
}

export interface RootState {
  vpnState: VpnState;
  server: string;
  sessionId: string;
  selectedVoucher: string | null;
  selectedServer: ServerEntry | null;
}

export type RootUpdate = (fn: (prev: RootState) => RootState) => void;

export type TabId = 'home' | 'vouchers' | 'servers' | 'settings';

export const TABS: readonly TabId[] = ['home', 'vouchers', 'servers', 'settings'];

/** A server list entry is anything object-shaped; the page reads its fields defensively. */
export function isServerEntry(v: unknown): v is ServerEntry {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** The name shown for a server: its "id", or else its endpoint up to the first colon. */
export function serverName(entry: ServerEntry): string {
  const id = text(entry.id);
  if (id !== '') return id;
  const endpoint = text(entry.endpoint);
  const colon = endpoint.indexOf(':');
  return colon < 0 ? endpoint : endpoint.slice(0, colon);
}

export function serverEndpoint(entry: ServerEntry): string {
  return text(entry.endpoint);
}

export function serverPubKey(entry: ServerEntry): string {
  return text(entry.public_key);
}

export function serverGeo(entry: ServerEntry): string {
  return text(entry.geo);
}

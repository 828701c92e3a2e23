import { useI18n } from '../../shared/i18n/I18n';
import { ShieldIcon } from '../../shared/icons';
import type { TextKey } from '../../shared/i18n/strings';
import type { VpnState } from '../../shared/types';

/** What the card shows: the service's state, a reconnect under way, or nothing known while the service is away. */
export type ShownState = VpnState | 'reconnecting' | 'unknown';

const LABEL_KEY: Record<ShownState, TextKey> = {
  connected: 'status_connected',
  connecting: 'status_connecting',
  disconnected: 'status_disconnected',
  reconnecting: 'reconnect_status',
  unknown: 'service_state_unknown',
};

/** The connection state; under it the session's server while connected, or the given line. */
export function StatusCard({ shown, server, sub = null }: { shown: ShownState; server: string; sub?: string | null }) {
  const { t } = useI18n();
  const connected = shown === 'connected';
  const line = sub ?? (connected && server !== '' ? server : null);
  return (
    <section className="status-card">
      <div className="status-left">
        <span className={`status-dot status-dot-${shown}`} aria-hidden="true" />
        <div className="status-text">
          <span className="status-label" role="status">
            {t(LABEL_KEY[shown])}
          </span>
          {/* Its room is kept while hidden, so the card keeps its height. */}
          {line !== null && <span className="status-sub">{line}</span>}
        </div>
      </div>
      <ShieldIcon size={24} color={connected ? 'var(--green)' : '#444'} opacity={connected ? 1 : 0.5} />
    </section>
  );
}

import { useI18n } from '../../shared/i18n/I18n';
import { ShieldIcon } from '../../shared/icons';
import type { TextKey } from '../../shared/i18n/strings';
import type { VpnState } from '../../shared/types';

const LABEL_KEY: Record<VpnState, TextKey> = {
  connected: 'status_connected',
  connecting: 'status_connecting',
  disconnected: 'status_disconnected',
};

/** The connection state; while connected, the session's server endpoint under it. */
export function StatusCard({ vpnState, server }: { vpnState: VpnState; server: string }) {
  const { t } = useI18n();
  const connected = vpnState === 'connected';
  const showServer = connected && server !== '';
  return (
    <section className="status-card">
      <div className="status-left">
        <span className={`status-dot status-dot-${vpnState}`} aria-hidden="true" />
        <div className="status-text">
          <span className="status-label" role="status">
            {t(LABEL_KEY[vpnState])}
          </span>
          {/* Its room is kept while hidden, so the card keeps its height. */}
          {showServer && <span className="status-sub">{server}</span>}
        </div>
      </div>
      <ShieldIcon size={24} color={connected ? 'var(--green)' : '#444'} opacity={connected ? 1 : 0.5} />
    </section>
  );
}

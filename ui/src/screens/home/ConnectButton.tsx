import { PowerIcon } from '../../shared/icons';
import type { VpnState } from '../../shared/types';

/** The big round button; its look follows the connection state alone. */
export function ConnectButton({ vpnState, disabled, onPress }: { vpnState: VpnState; disabled: boolean; onPress: () => void }) {
  return (
    <div className="connect-wrap">
      <button
        type="button"
        className={`connect-button connect-${vpnState}`}
        // The product name is the same in both languages; the state label above says what the press will do.
        aria-label="VANTEL VPN"
        aria-pressed={vpnState !== 'disconnected'}
        disabled={disabled}
        onClick={onPress}
      >
        <PowerIcon size={64} />
      </button>
    </div>
  );
}

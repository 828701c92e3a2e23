import { useI18n } from '../../shared/i18n/I18n';
import type { TextKey } from '../../shared/i18n/strings';
import { PowerIcon } from '../../shared/icons';
import type { VpnState } from '../../shared/types';

/** What a press does, as the button's name; a disabled button says what is missing. */
function nameKey(vpnState: VpnState, disabled: boolean): TextKey {
  if (vpnState === 'connected') return 'connect_button_disconnect';
  if (vpnState === 'connecting') return 'connect_button_connecting';
  return disabled ? 'connect_button_unavailable' : 'connect_button_connect';
}

/** The big round button; its look follows the connection state alone. */
export function ConnectButton({ vpnState, disabled, onPress }: { vpnState: VpnState; disabled: boolean; onPress: () => void }) {
  const { t } = useI18n();
  return (
    <div className="connect-wrap">
      <button
        type="button"
        className={`connect-button connect-${vpnState}`}
        aria-label={t(nameKey(vpnState, disabled))}
        disabled={disabled}
        onClick={onPress}
      >
        <PowerIcon size={64} />
      </button>
    </div>
  );
}

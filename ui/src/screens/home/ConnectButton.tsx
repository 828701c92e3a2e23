import { useI18n } from '../../shared/i18n/I18n';
import type { TextKey } from '../../shared/i18n/strings';
import { PowerIcon } from '../../shared/icons';
import type { ShownState } from './StatusCard';

/** What a press does, as the button's name; a disabled button says what is missing. */
function nameKey(shown: ShownState, disabled: boolean): TextKey {
  if (shown === 'connected') return 'connect_button_disconnect';
  if (shown === 'connecting') return 'connect_button_connecting';
  if (shown === 'reconnecting') return 'reconnect_button_cancel';
  if (shown === 'unknown') return 'service_button_waiting';
  return disabled ? 'connect_button_unavailable' : 'connect_button_connect';
}

/** The big round button; its look follows the shown state alone (a reconnect wears the colour of connecting). */
export function ConnectButton({ shown, disabled, onPress }: { shown: ShownState; disabled: boolean; onPress: () => void }) {
  const { t } = useI18n();
  const look = shown === 'reconnecting' ? 'connecting' : shown;
  return (
    <div className="connect-wrap">
      <button
        type="button"
        className={`connect-button connect-${look}`}
        aria-label={t(nameKey(shown, disabled))}
        disabled={disabled}
        onClick={onPress}
      >
        <PowerIcon size={64} />
      </button>
    </div>
  );
}

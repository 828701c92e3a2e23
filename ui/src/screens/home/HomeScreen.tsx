import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../shared/bridge';
import { FlagBadge } from '../../shared/FlagBadge';
import { useI18n } from '../../shared/i18n/I18n';
import { ClockIcon, PinIcon } from '../../shared/icons';
import { serverEndpoint, serverGeo, serverName, type RootState, type TabId } from '../../shared/types';
import { ConnectButton } from './ConnectButton';
import { InfoRow } from './InfoRow';
import { StatusCard } from './StatusCard';
import { homeVoucherLabel } from './voucherLabel';

export const BANNER_MS = 5000;

export function HomeScreen({ state, onNavigate }: { state: RootState; onNavigate: (tab: TabId) => void }) {
  const { t, lang } = useI18n();
  const { vpnState, selectedVoucher, selectedServer } = state;
  const connected = vpnState === 'connected';
  const connecting = vpnState === 'connecting';
  const mayConnect = selectedVoucher !== null && selectedServer !== null && vpnState === 'disconnected';
  const disabled = !mayConnect && !connected && !connecting;

  const [banner, setBanner] = useState<string | null>(null);
  const hideTimer = useRef<number | null>(null);

  useEffect(
    () => () => {
      if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
    },
    [],
  );

  const clearBanner = () => {
    if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
    hideTimer.current = null;
    setBanner(null);
  };

  const send = (cmd: Record<string, unknown>) => {
    invoke('send_command', { cmd }).catch((e: unknown) => {
      console.error('[vantelui] IPC error:', e instanceof Error ? e.message : String(e));
      setBanner('ipc_error');
      if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
      hideTimer.current = window.setTimeout(() => {
        hideTimer.current = null;
        setBanner(null);
      }, BANNER_MS);
    });
  };

  const press = () => {
    if (connected || connecting) {
      send({ type: 'disconnect' });
    } else if (mayConnect && selectedVoucher !== null && selectedServer !== null) {
      send({
        type: 'connect',
        voucherJwt: selectedVoucher,
        serverEndpoint: serverEndpoint(selectedServer),
        serverPubKey: typeof selectedServer.public_key === 'string' ? selectedServer.public_key : '',
      });
    }
  };

  const voucherValue = selectedVoucher === null ? t('not_selected') : homeVoucherLabel(selectedVoucher, lang, t);
  const serverValue = selectedServer === null ? t('not_selected') : serverName(selectedServer);
  const geo = selectedServer === null ? '' : serverGeo(selectedServer);

  return (
    <div className="home">
      <StatusCard vpnState={vpnState} server={state.server} />
      {banner !== null && (
        <div className="banner" role="alert" onClick={clearBanner}>
          {t(banner)}
        </div>
      )}
      <ConnectButton vpnState={vpnState} disabled={disabled} onPress={press} />
      <div className="home-rows">
        <InfoRow
          leading={<ClockIcon size={20} />}
          label={t('voucher')}
          value={voucherValue}
          onPress={connected ? undefined : () => onNavigate('vouchers')}
        />
        <InfoRow
          leading={geo !== '' ? <FlagBadge country={geo} size={28} /> : <PinIcon size={20} />}
          label={t('server')}
          value={serverValue}
          onPress={connected ? undefined : () => onNavigate('servers')}
        />
        {connected && <div className="rows-lock" aria-hidden="true" />}
      </div>
    </div>
  );
}

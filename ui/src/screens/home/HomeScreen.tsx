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
import { connectFailureKey } from './connectFailure';
import type { TextKey } from '../../shared/i18n/strings';
import { payloadExp, readPayload } from '../../shared/voucher';
import { daysLeft } from '../vouchers/voucherItem';

/** Expired by the Vouchers screen's rule: a full day after "exp". */
function isExpired(token: string, nowMs: number): boolean {
  const payload = readPayload(token);
  const exp = payload === null ? 0 : payloadExp(payload);
  return exp !== 0 && daysLeft(exp, nowMs) < 0;
}

export const BANNER_MS = 5000;

export function HomeScreen({ state, onNavigate, failure = null, onFailureSeen = () => {} }: {
  state: RootState;
  onNavigate: (tab: TabId) => void;
  /** The message of the last failed connect, or null. */
  failure?: string | null;
  onFailureSeen?: () => void;
}) {
  const { t, lang } = useI18n();
  const { vpnState, selectedVoucher, selectedServer } = state;
  const connected = vpnState === 'connected';
  const connecting = vpnState === 'connecting';
  const mayConnect = selectedVoucher !== null && selectedServer !== null && vpnState === 'disconnected';
  const disabled = !mayConnect && !connected && !connecting;

  const [banner, setBanner] = useState<TextKey | null>(null);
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

  const connect = () => {
    if (!mayConnect || selectedVoucher === null || selectedServer === null) return;
    onFailureSeen();
    send({
      type: 'connect',
      voucherJwt: selectedVoucher,
      serverEndpoint: serverEndpoint(selectedServer),
      serverPubKey: typeof selectedServer.public_key === 'string' ? selectedServer.public_key : '',
    });
  };

  const press = () => {
    if (connected || connecting) send({ type: 'disconnect' });
    else connect();
  };

  const voucherExpired = selectedVoucher !== null && isExpired(selectedVoucher, Date.now());

  const voucherValue = selectedVoucher === null ? t('not_selected') : homeVoucherLabel(selectedVoucher, lang, t);
  const serverValue = selectedServer === null ? t('not_selected') : serverName(selectedServer);
  const geo = selectedServer === null ? '' : serverGeo(selectedServer);

  return (
    <div className="home">
      <StatusCard vpnState={vpnState} server={state.server} />
      {banner !== null && (
        <div className="banner-slot" role="alert">
          <button type="button" className="banner" onClick={clearBanner}>
            {t(banner)}
          </button>
        </div>
      )}
      {banner === null && failure !== null && !connected && !connecting && (
        <div className="banner banner-failure" role="alert">
          <p className="banner-cause">{t(connectFailureKey(failure))}</p>
          {failure !== '' && <p className="banner-details">{t('connect_failed_details', { message: failure })}</p>}
          <div className="banner-actions">
            {mayConnect && (
              <button type="button" className="banner-action" onClick={connect}>
                {t('connect_retry')}
              </button>
            )}
            <button
              type="button"
              className="banner-action"
              onClick={() => {
                onFailureSeen();
                onNavigate('servers');
              }}
            >
              {t('connect_choose_server')}
            </button>
          </div>
        </div>
      )}
      {voucherExpired && !connected && (
        <p className="home-warning" role="note">
          {t('home_voucher_expired')}
        </p>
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

import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../shared/bridge';
import { FlagBadge } from '../../shared/FlagBadge';
import { useI18n } from '../../shared/i18n/I18n';
import { ClockIcon, PinIcon } from '../../shared/icons';
import { serverEndpoint, serverGeo, serverName, serverPubKey, type RootState, type TabId } from '../../shared/types';
import { IDLE_VIEW, type ConnectTarget, type ReconnectCause, type ReconnectView } from '../../root/reconnect';
import { ConnectButton } from './ConnectButton';
import { InfoRow } from './InfoRow';
import { StatusCard, type ShownState } from './StatusCard';
import { homeVoucherLabel } from './voucherLabel';
import { connectFailureKey } from './connectFailure';
import type { TextKey } from '../../shared/i18n/strings';
import { payloadExp, readPayload } from '../../shared/voucher';
import { daysLeft } from '../vouchers/voucherItem';

/** Expired by the Vouchers screen's rule: a full day after "exp". */
export function isExpired(token: string, nowMs: number): boolean {
  const payload = readPayload(token);
  const exp = payload === null ? 0 : payloadExp(payload);
  return exp !== 0 && daysLeft(exp, nowMs) < 0;
}

export const BANNER_MS = 5000;

/** The text key of what a reconnect is trying to mend. */
function causeKey(cause: ReconnectCause): TextKey {
  if (cause.kind === 'lost') return 'reconnect_cause_lost';
  if (cause.kind === 'service') return 'ipc_error';
  return connectFailureKey(cause.message);
}

/** Whole seconds until the given moment, redrawn as they pass; null without a moment. */
function useSecondsUntil(at: number | null): number | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (at === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 250);
    return () => window.clearInterval(timer);
  }, [at]);
  return at === null ? null : Math.max(0, Math.ceil((at - now) / 1000));
}

export function HomeScreen({
  state,
  onNavigate,
  failure = null,
  onFailureSeen = () => {},
  reconnect = IDLE_VIEW,
  serviceLost = false,
  onConnect = () => {},
  onGiveUp = () => {},
  onCancelReconnect = onGiveUp,
}: {
  state: RootState;
  onNavigate: (tab: TabId) => void;
  /** The message of the last failed connect, or null. */
  failure?: string | null;
  onFailureSeen?: () => void;
  /** A reconnect under way after a drop. */
  reconnect?: ReconnectView;
  /** The app has lost the service's pipe: the state shown would be stale. */
  serviceLost?: boolean;
  /** The user asks for a connection with this voucher and server (sent by the screen). */
  onConnect?: (target: ConnectTarget) => void;
  /** The user no longer wants to be connected. */
  onGiveUp?: () => void;
  /** The user cancels a reconnect under way. */
  onCancelReconnect?: () => void;
}) {
  const { t, lang } = useI18n();
  const { vpnState, selectedVoucher, selectedServer } = state;
  const connected = vpnState === 'connected' && !serviceLost;
  const connecting = vpnState === 'connecting' && !serviceLost;
  const reconnecting = reconnect.active && vpnState !== 'connected';
  const shown: ShownState = serviceLost ? 'unknown' : reconnecting ? 'reconnecting' : vpnState;
  const mayConnect = selectedVoucher !== null && selectedServer !== null && vpnState === 'disconnected' && !serviceLost;
  const disabled = !mayConnect && !connected && !connecting && !reconnecting;
  // The selection stays as it is while a session may be up, known or not.
  const locked = vpnState === 'connected';
  const secondsLeft = useSecondsUntil(reconnecting ? reconnect.nextTryAt : null);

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

  const send = (cmd: Record<string, unknown>, onFailure: () => void = () => {}) => {
    invoke('send_command', { cmd }).catch((e: unknown) => {
      onFailure();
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
    const target: ConnectTarget = {
      voucherJwt: selectedVoucher,
      serverEndpoint: serverEndpoint(selectedServer),
      serverPubKey: serverPubKey(selectedServer),
    };
    onConnect(target);
    // A connect that never reached the service leaves no wish to keep.
    send({ type: 'connect', ...target }, onGiveUp);
  };

  const cancelReconnect = () => {
    onCancelReconnect();
    onFailureSeen();
  };

  const press = () => {
    if (reconnecting) {
      cancelReconnect();
    } else if (connected || connecting) {
      onGiveUp();
      send({ type: 'disconnect' });
    } else connect();
  };

  const voucherExpired = selectedVoucher !== null && isExpired(selectedVoucher, Date.now());

  const voucherValue = selectedVoucher === null ? t('not_selected') : homeVoucherLabel(selectedVoucher, lang, t);
  const serverValue = selectedServer === null ? t('not_selected') : serverName(selectedServer);
  const geo = selectedServer === null ? '' : serverGeo(selectedServer);

  return (
    <div className="home">
      <StatusCard
        shown={shown}
        server={state.server}
        sub={
          shown !== 'reconnecting' ? null : secondsLeft === null ? t('reconnect_trying') : t('reconnect_next_try', { seconds: secondsLeft })
        }
      />
      {serviceLost && banner === null && (
        <div className="banner-slot" role="alert">
          <p className="banner banner-service">{t('ipc_error')}</p>
        </div>
      )}
      {reconnecting && (
        <div className="reconnect-notice">
          <p className="reconnect-cause">{t(causeKey(reconnect.cause))}</p>
          <button type="button" className="reconnect-cancel" onClick={cancelReconnect}>
            {t('cancel')}
          </button>
        </div>
      )}
      {banner !== null && (
        <div className="banner-slot" role="alert">
          <button type="button" className="banner" onClick={clearBanner}>
            {t(banner)}
          </button>
        </div>
      )}
      {banner === null && failure !== null && !connected && !connecting && !reconnecting && !serviceLost && (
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
      <ConnectButton shown={reconnecting ? 'reconnecting' : shown} disabled={disabled} onPress={press} />
      <div className="home-rows">
        <InfoRow
          leading={<ClockIcon size={20} />}
          label={t('voucher')}
          value={voucherValue}
          onPress={locked ? undefined : () => onNavigate('vouchers')}
        />
        <InfoRow
          leading={geo !== '' ? <FlagBadge country={geo} size={28} /> : <PinIcon size={20} />}
          label={t('server')}
          value={serverValue}
          onPress={locked ? undefined : () => onNavigate('servers')}
        />
        {locked && <div className="rows-lock" aria-hidden="true" />}
      </div>
    </div>
  );
}

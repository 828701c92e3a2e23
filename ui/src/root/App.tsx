import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../shared/bridge';
import { onUserDisconnect } from '../shared/userIntent';
import { isVpnState, serverEndpoint, serverPubKey, type RootState, type RootUpdate, type TabId } from '../shared/types';
import { HomeScreen, isExpired } from '../screens/home/HomeScreen';
import { VouchersScreen } from '../screens/vouchers/VouchersScreen';
import { ServersScreen } from '../screens/servers/ServersScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { ErrorBoundary } from './ErrorBoundary';
import { PANEL_ID, TabBar, tabId } from './TabBar';
import {
  POLL_INTERVAL_MS,
  applyPolledStatus,
  StatusOrder,
  applyVpnEvent,
  carriesState,
  initialRootState,
  storeSelectedServer,
  storeSelectedVoucher,
} from './rootState';
import { IDLE_VIEW, Reconnector, type ConnectTarget, type ReconnectView } from './reconnect';

/** What the "service_link" event says: whether the app's listener holds the service's pipe. */
function linkReachable(payload: unknown): boolean | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const r = (payload as Record<string, unknown>).reachable;
  return typeof r === 'boolean' ? r : null;
}

/** The root view: holds the root state, mirrors the service's state, and shows one screen above the tab bar. */
export function App() {
  const [state, setState] = useState<RootState>(initialRootState);
  const [tab, setTab] = useState<TabId>('home');
  // The message of the last failed connect, until a new attempt or the user sets it aside.
  const [failure, setFailure] = useState<string | null>(null);

  const [reconnect, setReconnect] = useState<ReconnectView>(IDLE_VIEW);
  // True while the app has lost the service's pipe: no state shown is current then.
  const [serviceLost, setServiceLost] = useState(false);
  const reconnector = useRef<Reconnector | null>(null);
  if (reconnector.current === null) {
    reconnector.current = new Reconnector({
      send: (target) => invoke('send_command', { cmd: { type: 'connect', ...target } }),
      onChange: setReconnect,
      disconnect: () => {
        invoke('send_command', { cmd: { type: 'disconnect' } }).catch(() => {
          // Nothing more to do: the service is out of reach, and the banner says so.
        });
      },
      voucherExpired: (jwt) => isExpired(jwt, Date.now()),
    });
  }

  const update: RootUpdate = useCallback((fn) => setState(fn), []);

  useEffect(() => {
    let alive = true;
    let lost = false;
    const intent = reconnector.current!;
    const order = new StatusOrder();
    const ask = (apply: (answer: unknown) => void) => {
      const n = order.ask();
      invoke('get_status').then(
        (answer) => {
          if (alive && order.accept(n)) apply(answer);
        },
        () => {
          // Stays as it is; the next tick tries again.
        },
      );
    };
    ask((answer) => {
      if (answer === '' || answer === null || answer === undefined) {
        setState((prev) => ({ ...prev, vpnState: 'disconnected' }));
      } else if (isVpnState(answer)) {
        setState((prev) => ({ ...prev, vpnState: answer }));
        intent.observe(answer);
      }
    });
    const stopEvents = listen('vpn_event', (payload) => {
      if (!carriesState(payload)) return;
      order.eventApplied();
      setState((prev) => applyVpnEvent(prev, payload));
      const isError = payload.event === 'error' && payload.state === 'disconnected';
      const message = isError ? (typeof payload.message === 'string' ? payload.message : '') : undefined;
      if (isError) {
        setFailure(message!);
      } else if (payload.state !== 'disconnected') {
        setFailure(null);
      }
      intent.observe(payload.state, message);
    });
    // The tray's Disconnect ends the session the user wanted: no reconnect after it.
    const stopTray = listen('tray_disconnect', () => intent.end());
    const stopLink = listen('service_link', (payload) => {
      const reachable = linkReachable(payload);
      if (reachable === null) return;
      lost = !reachable;
      setServiceLost(lost);
      // The service answers again: a waiting retry need not wait any longer.
      if (reachable) intent.wake();
    });
    const stopUser = onUserDisconnect(() => intent.end());
    const timer = window.setInterval(
      () =>
        ask((answer) => {
          // Without the pipe, "get_status" can only repeat the last state it heard.
          if (lost) return;
          setState((prev) => applyPolledStatus(prev, answer));
          if (isVpnState(answer)) intent.observe(answer);
        }),
      POLL_INTERVAL_MS,
    );
    // Back from sleep, from the tray or onto a network: try at once instead
    // of waiting out the backoff.
    const wake = () => {
      if (document.visibilityState !== 'hidden') intent.wake();
    };
    document.addEventListener('visibilitychange', wake);
    document.addEventListener('resume', wake);
    window.addEventListener('online', wake);
    return () => {
      alive = false;
      stopEvents();
      stopTray();
      stopLink();
      stopUser();
      window.clearInterval(timer);
      document.removeEventListener('visibilitychange', wake);
      document.removeEventListener('resume', wake);
      window.removeEventListener('online', wake);
    };
  }, []);

  useEffect(() => () => reconnector.current?.dispose(), []);

  // Another voucher or server is another wish: the intent ends with it.
  useEffect(() => {
    const srv = state.selectedServer;
    reconnector.current?.selection(state.selectedVoucher, srv === null ? null : serverEndpoint(srv), srv === null ? null : serverPubKey(srv));
  }, [state.selectedVoucher, state.selectedServer]);

  const onConnect = useCallback((target: ConnectTarget) => reconnector.current?.userConnect(target), []);
  const onGiveUp = useCallback(() => reconnector.current?.end(), []);
  const onCancelReconnect = useCallback(() => reconnector.current?.cancel(), []);

  useEffect(() => storeSelectedVoucher(state.selectedVoucher), [state.selectedVoucher]);
  useEffect(() => storeSelectedServer(state.selectedServer), [state.selectedServer]);

  let screen;
  switch (tab) {
    case 'home':
      screen = (
        <HomeScreen
          state={state}
          onNavigate={setTab}
          failure={failure}
          onFailureSeen={() => setFailure(null)}
          reconnect={reconnect}
          serviceLost={serviceLost}
          onConnect={onConnect}
          onGiveUp={onGiveUp}
          onCancelReconnect={onCancelReconnect}
        />
      );
      break;
    case 'vouchers':
      screen = <VouchersScreen state={state} update={update} />;
      break;
    case 'servers':
      screen = <ServersScreen state={state} update={update} />;
      break;
    case 'settings':
      screen = <SettingsScreen />;
      break;
  }

  return (
    <div className="app">
      <main className="screen-area" key={tab} id={PANEL_ID} role="tabpanel" aria-labelledby={tabId(tab)}>
        <ErrorBoundary>{screen}</ErrorBoundary>
      </main>
      <TabBar current={tab} onSelect={setTab} />
    </div>
  );
}

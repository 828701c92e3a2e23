import { useCallback, useEffect, useState } from 'react';
import { invoke, listen } from '../shared/bridge';
import { isVpnState, type RootState, type RootUpdate, type TabId } from '../shared/types';
import { HomeScreen } from '../screens/home/HomeScreen';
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

/** The root view: holds the root state, mirrors the service's state, and shows one screen above the tab bar. */
export function App() {
  const [state, setState] = useState<RootState>(initialRootState);
  const [tab, setTab] = useState<TabId>('home');
  // The message of the last failed connect, until a new attempt or the user sets it aside.
  const [failure, setFailure] = useState<string | null>(null);

  const update: RootUpdate = useCallback((fn) => setState(fn), []);

  useEffect(() => {
    let alive = true;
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
      }
    });
    const stop = listen('vpn_event', (payload) => {
      if (!carriesState(payload)) return;
      order.eventApplied();
      setState((prev) => applyVpnEvent(prev, payload));
      if (payload.event === 'error' && payload.state === 'disconnected') {
        setFailure(typeof payload.message === 'string' ? payload.message : '');
      } else if (payload.state !== 'disconnected') {
        setFailure(null);
      }
    });
    const timer = window.setInterval(() => ask((answer) => setState((prev) => applyPolledStatus(prev, answer))), POLL_INTERVAL_MS);
    return () => {
      alive = false;
      stop();
      window.clearInterval(timer);
    };
  }, []);

  useEffect(() => storeSelectedVoucher(state.selectedVoucher), [state.selectedVoucher]);
  useEffect(() => storeSelectedServer(state.selectedServer), [state.selectedServer]);

  let screen;
  switch (tab) {
    case 'home':
      screen = <HomeScreen state={state} onNavigate={setTab} failure={failure} onFailureSeen={() => setFailure(null)} />;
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

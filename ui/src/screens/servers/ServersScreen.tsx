import { useEffect, useState } from 'react';
import { errorText, invoke } from '../../shared/bridge';
import { FlagBadge } from '../../shared/FlagBadge';
import { useI18n } from '../../shared/i18n/I18n';
import { CheckIcon } from '../../shared/icons';
import { LockNotice, ScreenHeader } from '../../shared/ScreenHeader';
import { isServerEntry, serverEndpoint, serverGeo, serverName, type RootState, type RootUpdate, type ServerEntry } from '../../shared/types';
import { freshCopy, readSavedList, saveList } from './serverCache';

type Phase = 'idle' | 'loading' | 'ready' | 'error';

export function ServersScreen({ state, update }: { state: RootState; update: RootUpdate }) {
  const { t } = useI18n();
  const [list, setList] = useState<ServerEntry[]>([]);
  const [phase, setPhase] = useState<Phase>('idle');
  const [error, setError] = useState('');
  const voucher = state.selectedVoucher;
  const locked = state.vpnState === 'connected';

  useEffect(() => {
    if (voucher === null) {
      setList([]);
      setPhase('idle');
      return;
    }
    // A run stays current until the voucher changes or the screen closes; later answers are dropped.
    let current = true;
    const saved = readSavedList(voucher, Date.now());
    const showedSaved = saved !== null && saved.length > 0;
    if (showedSaved) {
      setList(saved);
      setPhase('ready');
    } else {
      setList([]);
      setPhase('loading');
    }
    setError('');

    invoke('fetch_voucher_servers', { jwt: voucher }).then(
      (answer) => {
        if (!current) return;
        if (!Array.isArray(answer)) {
          fail(new Error(`unexpected server list: ${errorText(answer)}`));
          return;
        }
        const entries = answer.filter(isServerEntry);
        setList(entries);
        setPhase('ready');
        // While a session runs, its copy stays: it is what that session was built from.
        update((prev) => {
          if (prev.vpnState === 'connected') return prev;
          const fresh = freshCopy(prev.selectedServer, entries);
          return fresh === null ? prev : { ...prev, selectedServer: fresh };
        });
        if (answer.length > 0) saveList(voucher, answer, Date.now());
      },
      (e: unknown) => {
        if (current) fail(e);
      },
    );

    function fail(e: unknown) {
      if (showedSaved) return; // the saved list stays on screen
      setError(errorText(e));
      setList([]);
      setPhase('error');
    }

    return () => {
      current = false;
    };
    // update is stable for the root view's life.
  }, [voucher, update]);

  const selectedEndpoint = state.selectedServer === null ? null : serverEndpoint(state.selectedServer);

  let message = null;
  if (voucher === null) message = <p className="screen-message">{t('servers_pick_voucher_first')}</p>;
  else if (phase === 'loading') message = <p className="screen-message">{t('servers_loading')}</p>;
  else if (phase === 'error') message = <p className="screen-message screen-error" role="alert">{t('servers_load_failed', { error })}</p>;
  else if (phase === 'ready' && list.length === 0) message = <p className="screen-message">{t('servers_empty')}</p>;

  return (
    <div className="screen">
      <ScreenHeader title={t('servers_title')} subtitle={t('servers_subtitle')} />
      {locked && <LockNotice />}
      {message}
      {voucher !== null && list.length > 0 && (
        <ul className="item-list">
          {list.map((entry, i) => {
            const selected = selectedEndpoint !== null && serverEndpoint(entry) === selectedEndpoint;
            const geo = serverGeo(entry);
            return (
              <li key={`${i}:${serverEndpoint(entry)}`}>
                <button
                  type="button"
                  className={selected ? 'server-item selected' : 'server-item'}
                  disabled={locked}
                  aria-pressed={selected}
                  onClick={() => update((prev) => ({ ...prev, selectedServer: entry }))}
                >
                  <FlagBadge country={geo} size={32} />
                  <span className="server-text">
                    <span className="server-name">{serverName(entry)}</span>
                    {geo !== '' && <span className="server-geo">{geo.toUpperCase()}</span>}
                  </span>
                  {selected && <CheckIcon size={20} />}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

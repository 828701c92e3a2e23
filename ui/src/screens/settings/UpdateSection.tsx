import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../../shared/bridge';
import { useI18n } from '../../shared/i18n/I18n';
import { announceUserDisconnect } from '../../shared/userIntent';
import { KEY_LAST_UPDATE_CHECK, readText, writeText } from '../../shared/storage';
import {
  INSTALL_POLL_MS,
  INSTALL_WAIT_MS,
  formatCheckTime,
  applyProgress,
  checkDue,
  parseStoredTime,
  progressPercent,
  readCheckResult,
  type UpdateState,
} from './updateState';

const sleep = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));

/**
 * Ends a running session before the installer starts: one disconnect, then
 * wait up to INSTALL_WAIT_MS for the state to leave "connected". Every failure
 * here is ignored; the installation is attempted anyway.
 */
export async function disconnectBeforeInstall(): Promise<void> {
  // Whatever the state, no reconnect may start while the installer runs.
  announceUserDisconnect();
  try {
    if ((await invoke('get_status')) !== 'connected') return;
    await invoke('send_command', { cmd: { type: 'disconnect' } });
  } catch {
    return;
  }
  let waiting = true;
  const poll = async () => {
    while (waiting) {
      const status = await invoke('get_status').catch(() => null);
      if (status !== 'connected') return;
      await sleep(INSTALL_POLL_MS);
    }
  };
  // The race bounds the wait even when a status question never gets an answer.
  await Promise.race([poll(), sleep(INSTALL_WAIT_MS)]);
  waiting = false;
}

/** The text with the time in one unbreakable piece where the marker stands. */
function withTime(text: string, time: string): React.ReactNode {
  const at = text.indexOf('\u0000');
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <span className="update-time">{time}</span>
      {text.slice(at + 1)}
    </>
  );
}

export function UpdateSection() {
  const { t, lang } = useI18n();
  const [state, setStateRaw] = useState<UpdateState>({ kind: 'idle' });
  const [lastChecked, setLastChecked] = useState(() => parseStoredTime(readText(KEY_LAST_UPDATE_CHECK)));
  // Answers that arrive after the screen has gone are dropped with its state.
  const alive = useRef(true);
  const stopProgress = useRef<(() => void) | null>(null);

  const setState = (s: UpdateState | ((prev: UpdateState) => UpdateState)) => {
    if (alive.current) setStateRaw(s);
  };

  const endProgress = () => {
    stopProgress.current?.();
    stopProgress.current = null;
  };

  const check = async (silent: boolean) => {
    setState({ kind: 'checking' });
    let failure: unknown = null;
    try {
      const result = readCheckResult(await invoke('check_for_update'));
      if (result === null) throw new Error('unexpected update check answer');
      const now = Date.now();
      writeText(KEY_LAST_UPDATE_CHECK, String(now));
      if (alive.current) setLastChecked(now);
      setState(result.updateAvailable ? { kind: 'available', latest: result.latest, url: result.url } : { kind: 'up_to_date' });
      return;
    } catch (e) {
      failure = e;
    }
    setState(silent ? { kind: 'idle' } : { kind: 'error', message: errorText(failure) });
  };

  const download = async (latest: string, url: string) => {
    setState({ kind: 'downloading', latest, url, percent: 0 });
    endProgress();
    // Progress that does not move the percent asks for no redraw at all.
    let shown = 0;
    stopProgress.current = listen('update_progress', (payload) => {
      const percent = progressPercent(payload);
      if (percent === null || percent === shown) return;
      shown = percent;
      setState((prev) => applyProgress(prev, payload));
    });
    try {
      const path = await invoke('download_update', { url });
      endProgress();
      // Anything but a path would be handed to the installer as one.
      if (typeof path !== 'string' || path === '') throw new Error('unexpected download answer');
      setState({ kind: 'ready', latest, path });
    } catch (e) {
      endProgress();
      setState({ kind: 'error', message: errorText(e) });
    }
  };

  const install = async (path: string) => {
    setState({ kind: 'installing' });
    await disconnectBeforeInstall();
    try {
      await invoke('install_update', { path });
      // On success the app ends by itself; the state stays "installing".
    } catch (e) {
      setState({ kind: 'error', message: errorText(e) });
    }
  };

  useEffect(() => {
    alive.current = true;
    if (checkDue(parseStoredTime(readText(KEY_LAST_UPDATE_CHECK)), Date.now())) {
      void check(true);
    }
    return () => {
      alive.current = false;
      endProgress();
    };
    // Runs once per opening of the screen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  let status: React.ReactNode;
  let button: { label: string; enabled: boolean; action?: () => void };
  const checkButton = (enabled: boolean) => ({ label: t('update_check_button'), enabled, action: () => void check(false) });
  switch (state.kind) {
    case 'idle':
      status = lastChecked === 0 ? '' : withTime(t('update_last_checked', { time: '\u0000' }), formatCheckTime(lastChecked, lang));
      button = checkButton(true);
      break;
    case 'checking':
      status = t('update_checking');
      button = checkButton(false);
      break;
    case 'up_to_date':
      status = t('update_up_to_date');
      button = checkButton(true);
      break;
    case 'available': {
      const { latest, url } = state;
      status = t('update_available', { version: latest });
      button = { label: t('update_download'), enabled: true, action: () => void download(latest, url) };
      break;
    }
    case 'downloading':
      status = t('update_downloading', { percent: state.percent });
      button = checkButton(false);
      break;
    case 'ready': {
      const { path } = state;
      status = t('update_available', { version: state.latest });
      button = { label: t('update_install'), enabled: true, action: () => void install(path) };
      break;
    }
    case 'installing':
      status = t('update_installing');
      button = checkButton(false);
      break;
    case 'error':
      status = t('update_error', { message: state.message });
      button = checkButton(true);
      break;
  }

  return (
    <section className="card update-section" aria-labelledby="update-title">
      <h2 id="update-title" className="card-label">
        {t('update_section_title')}
      </h2>
      <div className="update-row">
        <p className="update-status" role="status">
          {status}
        </p>
        <button type="button" className="update-button" disabled={!button.enabled} onClick={button.action}>
          {button.label}
        </button>
      </div>
      {state.kind === 'downloading' && (
        <div className="progress-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={state.percent}>
          <div className="progress-fill" style={{ width: `${state.percent}%` }} />
        </div>
      )}
    </section>
  );
}

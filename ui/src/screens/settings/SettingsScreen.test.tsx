import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { Profiler } from 'react';
import { App } from '../../root/App';
import { I18nProvider } from '../../shared/i18n/I18n';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, fail } from '../../test/fakeShell';
import { renderApp, setup } from '../../test/render';
import { formatCheckTime, progressPercent } from './updateState';

afterEach(() => vi.useRealTimers());

const HOUR = 3_600_000;
const available = { current: '1.2.0', latest: '1.3.0', downloadUrl: 'https://dl.example.invalid/setup.exe', updateAvailable: true };

async function openSettings(configure: (shell: ReturnType<typeof setup>['shell']) => void = () => {}, lang: 'en' | 'ru' = 'en') {
  const ctx = setup({ lang });
  configure(ctx.shell);
  renderApp();
  await ctx.user.click(screen.getByRole('tab', { name: lang === 'en' ? 'Settings' : 'Настройки' }));
  await act(async () => {});
  return ctx;
}

const updates = () => within(screen.getByRole('region', { name: 'Updates' }));
const status = () => updates().getByRole('status');
const actionButton = () => updates().getByRole('button');

describe('progressPercent', () => {
  it.each([
    [{ downloaded: 50, total: 0 }, 0],
    [{ downloaded: 150, total: 100 }, 100],
    [{ downloaded: 999, total: 1000 }, 99],
    [{ downloaded: 65536, total: 131072 }, 50],
    [{ downloaded: -5, total: 100 }, 0],
    [{ downloaded: '5', total: 100 }, null],
    [null, null],
  ])('%j → %j', (payload, percent) => {
    expect(progressPercent(payload)).toBe(percent);
  });
});

describe('formatCheckTime', () => {
  it('writes day, short month, hour and minute in the language', () => {
    const ms = new Date(2026, 11, 5, 9, 7).getTime();
    expect(formatCheckTime(ms, 'en')).toBe('Dec 05, 09:07 AM');
    expect(formatCheckTime(ms, 'ru')).toBe('05 дек., 09:07');
  });

  it('never throws for a moment beyond the calendar', () => {
    expect(formatCheckTime(1e300, 'en')).toBe('1e+300');
  });
});

describe('Settings screen', () => {
  it('shows the version', async () => {
    await openSettings();
    expect(screen.getByText('Version 1.2.0')).toBeInTheDocument();
  });

  it('shows "—" for a failed version query', async () => {
    await openSettings((s) => s.on('version', () => fail('no such command')));
    expect(screen.getByText('Version —')).toBeInTheDocument();
  });

  it('never checked: starts a silent check on opening and stores its time', async () => {
    const answer = deferred();
    const { shell } = await openSettings((s) => s.on('check_for_update', () => answer.promise));
    expect(shell.callsOf('check_for_update')).toHaveLength(1);
    expect(status()).toHaveTextContent('Checking…');
    expect(actionButton()).toBeDisabled();
    await act(async () => answer.resolve({ ...available, latest: '1.2.0', updateAvailable: false }));
    expect(status()).toHaveTextContent(/^You are up to date$/);
    expect(Number(window.localStorage.getItem('vantel_last_update_check'))).toBeGreaterThan(Date.now() - 5000);
  });

  it('one hour after a check starts nothing and shows its time; seven hours after, it checks', async () => {
    const hourAgo = Date.now() - HOUR;
    window.localStorage.setItem('vantel_last_update_check', String(hourAgo));
    const { shell, user } = await openSettings();
    expect(shell.callsOf('check_for_update')).toHaveLength(0);
    expect(status()).toHaveTextContent(`Last checked: ${formatCheckTime(hourAgo, 'en')}`);
    expect(actionButton()).toHaveTextContent('Check for updates');

    window.localStorage.setItem('vantel_last_update_check', String(Date.now() - 7 * HOUR));
    await user.click(screen.getByRole('tab', { name: 'Home' }));
    await user.click(screen.getByRole('tab', { name: 'Settings' }));
    await act(async () => {});
    expect(shell.callsOf('check_for_update')).toHaveLength(1);
  });

  it.each([
    ['one hour ago', 0, -HOUR],
    ['seven hours ago', 1, -7 * HOUR],
    // A clock set back leaves a stored time in the future; it must not block checks until then.
    ['one hour in the future', 1, HOUR],
    ['a year in the future', 1, 365 * 24 * HOUR],
  ])('opening with the last check %s starts %d checks', async (_name, checks, offset) => {
    window.localStorage.setItem('vantel_last_update_check', String(Date.now() + offset));
    const { shell } = await openSettings();
    expect(shell.callsOf('check_for_update')).toHaveLength(checks);
  });

  it('a failed silent check stays idle with the old time; a failed button check shows the error', async () => {
    const old = Date.now() - 7 * HOUR;
    window.localStorage.setItem('vantel_last_update_check', String(old));
    const { user } = await openSettings((s) => s.on('check_for_update', () => fail('HTTP 503 Service Unavailable')));
    expect(status()).toHaveTextContent(`Last checked: ${formatCheckTime(old, 'en')}`);
    expect(window.localStorage.getItem('vantel_last_update_check')).toBe(String(old));
    await user.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(status()).toHaveTextContent('Update error: HTTP 503 Service Unavailable');
    expect(actionButton()).toBeEnabled();
    expect(window.localStorage.getItem('vantel_last_update_check')).toBe(String(old));
  });

  it('never checked and the silent check fails: empty status and "Check for updates"', async () => {
    await openSettings((s) => s.on('check_for_update', () => fail('offline')));
    expect(status()).toHaveTextContent(/^$/);
    expect(actionButton()).toHaveTextContent('Check for updates');
    expect(actionButton()).toBeEnabled();
  });

  it('treats an answer of the wrong shape as a failure', async () => {
    window.localStorage.setItem('vantel_last_update_check', String(Date.now()));
    const { user } = await openSettings((s) => s.on('check_for_update', () => 'yes'));
    await user.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(status()).toHaveTextContent('Update error: unexpected update check answer');
  });

  it('downloads with progress, then installs; late progress is ignored', async () => {
    const download = deferred();
    const { shell, user } = await openSettings((s) => {
      s.on('check_for_update', () => available);
      s.on('download_update', () => download.promise);
    });
    expect(status()).toHaveTextContent('Version 1.3.0 is available');
    await user.click(screen.getByRole('button', { name: 'Download' }));
    expect(shell.callsOf('download_update').map((c) => c.args)).toEqual([{ url: available.downloadUrl }]);
    expect(status()).toHaveTextContent('Downloading… 0%');
    expect(actionButton()).toBeDisabled();
    act(() => shell.emit('update_progress', { downloaded: 999, total: 1000 }));
    expect(status()).toHaveTextContent('Downloading… 99%');
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '99');
    act(() => shell.emit('update_progress', { downloaded: 150, total: 100 }));
    expect(status()).toHaveTextContent('Downloading… 100%');
    await act(async () => download.resolve('C:\\u\\vantelvpn-setup-1.2.0.exe'));
    act(() => shell.emit('update_progress', { downloaded: 1, total: 100 }));
    expect(status()).toHaveTextContent('Version 1.3.0 is available');
    expect(screen.queryByRole('progressbar')).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Install' }));
    expect(status()).toHaveTextContent('Launching installer…');
    expect(shell.callsOf('install_update').map((c) => c.args)).toEqual([{ path: 'C:\\u\\vantelvpn-setup-1.2.0.exe' }]);
    expect(shell.callsOf('send_command')).toHaveLength(0);
  });

  it.each([
    ['download', { download_update: () => fail('HTTP 404 Not Found') }, 'Update error: HTTP 404 Not Found'],
    ['install', { install_update: () => fail('ShellExecuteW failed (code 5)') }, 'Update error: ShellExecuteW failed (code 5)'],
  ])('a failed %s shows the error and offers a new check', async (_name, handlers, message) => {
    const { user } = await openSettings((s) => {
      s.on('check_for_update', () => available);
      for (const [cmd, h] of Object.entries(handlers)) s.on(cmd, h);
    });
    await user.click(screen.getByRole('button', { name: 'Download' }));
    const install = screen.queryByRole('button', { name: 'Install' });
    if (install) await user.click(install);
    await act(async () => {});
    expect(status()).toHaveTextContent(message);
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeEnabled();
  });

  it.each([
    ['null', null],
    ['a number', 42],
    ['an object', { path: 'C:\\setup.exe' }],
    ['an empty text', ''],
  ])('treats a download answer that is %s as a failure, not as the installer path', async (_name, answer) => {
    const { shell, user } = await openSettings((s) => {
      s.on('check_for_update', () => available);
      s.on('download_update', () => answer);
    });
    await user.click(screen.getByRole('button', { name: 'Download' }));
    await act(async () => {});
    expect(status()).toHaveTextContent('Update error: unexpected download answer');
    expect(screen.queryByRole('button', { name: 'Install' })).toBeNull();
    expect(shell.callsOf('install_update')).toHaveLength(0);
  });

  it('redraws on progress only when the percent changes', async () => {
    const ctx = setup();
    ctx.shell.on('check_for_update', () => available);
    ctx.shell.on('download_update', () => new Promise(() => {}));
    let commits = 0;
    render(
      <Profiler id="page" onRender={() => commits++}>
        <I18nProvider>
          <App />
        </I18nProvider>
      </Profiler>,
    );
    await ctx.user.click(screen.getByRole('tab', { name: 'Settings' }));
    await act(async () => {});
    await ctx.user.click(screen.getByRole('button', { name: 'Download' }));
    act(() => ctx.shell.emit('update_progress', { downloaded: 100, total: 1000 }));
    expect(status()).toHaveTextContent('Downloading… 10%');
    const before = commits;
    act(() => {
      for (let b = 101; b < 110; b++) ctx.shell.emit('update_progress', { downloaded: b, total: 1000 });
    });
    expect(commits).toBe(before);
    act(() => ctx.shell.emit('update_progress', { downloaded: 110, total: 1000 }));
    expect(status()).toHaveTextContent('Downloading… 11%');
    expect(commits).toBe(before + 1);
  });

  it('leaving the tab during a download drops its state: back to idle', async () => {
    const download = deferred();
    const { user } = await openSettings((s) => {
      s.on('check_for_update', () => available);
      s.on('download_update', () => download.promise);
    });
    await user.click(screen.getByRole('button', { name: 'Download' }));
    await user.click(screen.getByRole('tab', { name: 'Home' }));
    await act(async () => download.resolve('C:\\path.exe'));
    await user.click(screen.getByRole('tab', { name: 'Settings' }));
    // The successful check of the first opening is recent, so nothing runs now.
    expect(status()).toHaveTextContent(/^Last checked: /);
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeEnabled();
  });

  it('switches every text at once to Russian, stores it, and tells the tray', async () => {
    window.localStorage.setItem('vantel_last_update_check', String(Date.now()));
    const { shell, user } = await openSettings();
    await user.click(screen.getByRole('button', { name: 'Русский' }));
    expect(screen.getByRole('heading', { name: 'Настройки' })).toBeInTheDocument();
    expect(screen.getByRole('tab', { name: 'Главная' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Проверить обновления' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Русский' })).toHaveAttribute('aria-pressed', 'true');
    expect(window.localStorage.getItem('vantel_lang')).toBe('ru');
    expect(shell.callsOf('set_locale').at(-1)?.args).toEqual({ lang: 'ru' });
    expect(document.documentElement.lang).toBe('ru');
  });
});

describe('installing while connected', () => {
  async function readyToInstall(statuses: () => unknown) {
    vi.useFakeTimers();
    const ctx = setup({ fakeTimers: true });
    ctx.shell.on('check_for_update', () => available);
    renderApp();
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    ctx.shell.on('get_status', statuses);
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    return ctx;
  }

  it('sends one disconnect and installs as soon as the state leaves "connected"', async () => {
    // The service takes 300 ms to tear the session down.
    const flipAt = Date.now() + 300;
    const { shell } = await readyToInstall(() => (Date.now() < flipAt ? 'connected' : 'disconnected'));
    await act(() => vi.advanceTimersByTimeAsync(250));
    expect(shell.callsOf('install_update')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(shell.callsOf('send_command').map((c) => c.args)).toEqual([{ cmd: { type: 'disconnect' } }]);
    expect(shell.callsOf('install_update')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(6000));
    expect(shell.callsOf('send_command')).toHaveLength(1);
  });

  it('waits at most 5,000 ms for a state that stays "connected", then installs anyway', async () => {
    const { shell } = await readyToInstall(() => 'connected');
    await act(() => vi.advanceTimersByTimeAsync(4900));
    expect(shell.callsOf('install_update')).toHaveLength(0);
    expect(screen.getByText('Launching installer…')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(150));
    expect(shell.callsOf('install_update')).toHaveLength(1);
    expect(shell.callsOf('send_command')).toHaveLength(1);
  });

  it('installs even when the disconnect cannot be sent', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { shell } = await readyToInstall(() => 'connected');
    shell.on('send_command', () => fail('pipe gone'));
    await act(() => vi.advanceTimersByTimeAsync(5100));
    expect(shell.callsOf('install_update')).toHaveLength(1);
  });

  it('installs even when a status question never gets an answer', async () => {
    let n = 0;
    const { shell } = await readyToInstall(() => (n++ === 0 ? 'connected' : new Promise(() => {})));
    await act(() => vi.advanceTimersByTimeAsync(5100));
    expect(shell.callsOf('install_update')).toHaveLength(1);
  });
});

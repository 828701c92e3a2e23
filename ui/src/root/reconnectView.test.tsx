import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeToken, type FakeShell } from '../test/fakeShell';
import { renderApp, setup } from '../test/render';
import { disconnectBeforeInstall } from '../screens/settings/UpdateSection';

afterEach(() => vi.useRealTimers());

const server = { id: 'Reference relay', endpoint: 'relay.example:443', public_key: 'PUBKEY' };
const token = makeToken({ name: 'Office' });
const connectCmd = { type: 'connect', voucherJwt: token, serverEndpoint: server.endpoint, serverPubKey: server.public_key };

// The service's side: the state it reports to every status question.
let serviceState = 'disconnected';

function connects(shell: FakeShell) {
  return shell.callsOf('send_command').filter((c) => (c.args.cmd as { type: string }).type === 'connect');
}

// user-event waits on timers that the fake clock holds: plain clicks here.
const press = async (name: string) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await tick(0);
};
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const emit = (shell: FakeShell, payload: Record<string, unknown>) =>
  act(() => {
    if (typeof payload.state === 'string') serviceState = payload.state;
    shell.emit('vpn_event', payload);
  });

/** The app on Home, connected by a press of the button, with fake timers. */
async function connectedApp(lang: 'en' | 'ru' = 'en') {
  vi.useFakeTimers();
  serviceState = 'disconnected';
  window.localStorage.setItem('vantel_selected_voucher', token);
  window.localStorage.setItem('vantel_selected_server', JSON.stringify(server));
  const { shell } = setup({ fakeTimers: true, lang });
  shell.on('get_status', () => serviceState);
  renderApp();
  await tick(0);
  await press(lang === 'en' ? 'Connect' : 'Подключиться');
  expect(connects(shell).map((c) => c.args.cmd)).toEqual([connectCmd]);
  await emit(shell, { event: 'state', state: 'connecting' });
  await emit(shell, { event: 'state', state: 'connected', server: server.endpoint, sessionId: 's1' });
  return { shell };
}

describe('Home after a drop', () => {
  it('shows "Reconnecting…" with the cause and the countdown, tries again by itself, and is connected again', async () => {
    const { shell } = await connectedApp();
    await emit(shell, { event: 'state', state: 'disconnected' });
    expect(screen.getByRole('status')).toHaveTextContent('Reconnecting…');
    expect(screen.getByText('Next try in 1 s')).toBeInTheDocument();
    expect(screen.getByText('The connection was lost.')).toBeInTheDocument();
    const button = screen.getByRole('button', { name: 'Cancel reconnecting' });
    expect(button).toHaveClass('connect-connecting');
    expect(button).toBeEnabled();

    await tick(1000);
    expect(connects(shell).map((c) => c.args.cmd)).toEqual([connectCmd, connectCmd]);
    expect(screen.getByText('Trying now…')).toBeInTheDocument();
    await emit(shell, { event: 'state', state: 'connecting' });
    await emit(shell, { event: 'error', state: 'disconnected', message: 'dial relay.example:443: connect: Connection refused' });
    // The try's own failure is the cause now; the failure banner of a first connect stays away.
    expect(screen.getByText("The server can't be reached.")).toBeInTheDocument();
    expect(screen.getByText('Next try in 2 s')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    await tick(1000);
    expect(screen.getByText('Next try in 1 s')).toBeInTheDocument();
    await tick(1000);
    expect(connects(shell)).toHaveLength(3);
    await emit(shell, { event: 'state', state: 'connecting' });
    await emit(shell, { event: 'state', state: 'connected', server: server.endpoint, sessionId: 's2' });
    expect(screen.getByRole('status')).toHaveTextContent('Connected');
    expect(screen.queryByText('The connection was lost.')).toBeNull();
  });

  it.each([
    ['the Cancel button', 'Cancel'],
    ['the big button', 'Cancel reconnecting'],
  ])('ends the intent with %s: nothing is sent afterwards', async (_name, label) => {
    const { shell } = await connectedApp();
    await emit(shell, { event: 'state', state: 'disconnected' });
    await press(label);
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
    expect(screen.getByRole('button', { name: 'Connect' })).toBeEnabled();
    await tick(120_000);
    expect(connects(shell)).toHaveLength(1);
  });

  it('undoes a try that was under way when the user cancelled, should it connect after all', async () => {
    const { shell } = await connectedApp();
    await emit(shell, { event: 'state', state: 'disconnected' });
    await tick(1000);
    await emit(shell, { event: 'state', state: 'connecting' });
    expect(screen.getByRole('status')).toHaveTextContent('Reconnecting…');
    await press('Cancel');
    await emit(shell, { event: 'state', state: 'connected', server: server.endpoint, sessionId: 's2' });
    await tick(0);
    expect(shell.callsOf('send_command').map((c) => (c.args.cmd as { type: string }).type)).toEqual(['connect', 'connect', 'disconnect']);
  });

  it('does not reconnect after the user disconnects, from the page or from the tray', async () => {
    const { shell } = await connectedApp();
    await press('Disconnect');
    await emit(shell, { event: 'state', state: 'disconnected' });
    await tick(120_000);
    expect(connects(shell)).toHaveLength(1);

    await press('Connect');
    await emit(shell, { event: 'state', state: 'connecting' });
    await emit(shell, { event: 'state', state: 'connected' });
    act(() => shell.emit('tray_disconnect', null));
    await emit(shell, { event: 'state', state: 'disconnected' });
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
    await tick(120_000);
    expect(connects(shell)).toHaveLength(2);
  });

  it('does not reconnect after the updater ends the session for its installer', async () => {
    const { shell } = await connectedApp();
    await act(async () => {
      const done = disconnectBeforeInstall();
      await vi.advanceTimersByTimeAsync(0);
      await emit(shell, { event: 'state', state: 'disconnected' });
      await vi.advanceTimersByTimeAsync(1000);
      await done;
    });
    expect(shell.callsOf('send_command').map((c) => (c.args.cmd as { type: string }).type)).toEqual(['connect', 'disconnect']);
    await tick(120_000);
    expect(connects(shell)).toHaveLength(1);
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
  });

  it('stops at a refused voucher and shows the failure as for any failed connect', async () => {
    const { shell } = await connectedApp();
    await emit(shell, { event: 'state', state: 'disconnected' });
    await tick(1000);
    await emit(shell, { event: 'state', state: 'connecting' });
    await emit(shell, { event: 'error', state: 'disconnected', message: 'voucher rejected by server (type=8)' });
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
    expect(screen.getByText('The server refused the voucher, or the voucher has expired.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Retry' })).toBeInTheDocument();
    await tick(120_000);
    expect(connects(shell)).toHaveLength(2);
  });

  it('tries at once when the page is shown again', async () => {
    const { shell } = await connectedApp();
    await emit(shell, { event: 'state', state: 'disconnected' });
    await tick(1000);
    await emit(shell, { event: 'state', state: 'connecting' });
    await emit(shell, { event: 'error', state: 'disconnected', message: 'dial relay.example:443: i/o timeout' });
    expect(connects(shell)).toHaveLength(2);
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    await tick(0);
    expect(connects(shell)).toHaveLength(3);
    act(() => window.dispatchEvent(new Event('online')));
    await tick(0);
    // A try runs already: the network's return adds none.
    expect(connects(shell)).toHaveLength(3);
  });

  it('speaks Russian', async () => {
    const { shell } = await connectedApp('ru');
    await emit(shell, { event: 'state', state: 'disconnected' });
    expect(screen.getByRole('status')).toHaveTextContent('Переподключение…');
    expect(screen.getByText('Следующая попытка через 1 с')).toBeInTheDocument();
    expect(screen.getByText('Соединение прервалось.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Отмена' })).toBeInTheDocument();
  });
});

describe('Home while the service does not answer', () => {
  it('never shows a stale "Connected": the state is unknown and the service banner shows until the pipe answers', async () => {
    const { shell } = await connectedApp();
    act(() => shell.emit('service_link', { reachable: false }));
    expect(screen.getByRole('status')).toHaveTextContent('State unknown');
    expect(screen.getByRole('alert')).toHaveTextContent("Couldn't reach the VANTEL VPN service.");
    // "get_status" repeats the last state it heard: the poll must not bring "Connected" back.
    await tick(4000);
    expect(screen.getByRole('status')).toHaveTextContent('State unknown');

    // The pipe answers again: its first line is the service's state now.
    act(() => shell.emit('service_link', { reachable: true }));
    await emit(shell, { event: 'state', state: 'disconnected' });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('status')).toHaveTextContent('Reconnecting…');
    await tick(1000);
    expect(connects(shell)).toHaveLength(2);
  });

  it('ignores a link event it cannot read', async () => {
    const { shell } = await connectedApp();
    for (const payload of [null, 'down', { reachable: 'no' }, {}]) act(() => shell.emit('service_link', payload));
    expect(screen.getByRole('status')).toHaveTextContent('Connected');
  });
});

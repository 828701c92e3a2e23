import { act, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, fail, type Deferred } from '../test/fakeShell';
import { renderApp, setup } from '../test/render';
import { applyVpnEvent, initialRootState } from './rootState';
import type { RootState } from '../shared/types';

afterEach(() => {
  vi.useRealTimers();
});

const base: RootState = { vpnState: 'connected', server: 'old:443', sessionId: 's1', selectedVoucher: null, selectedServer: null };

describe('vpn_event handling', () => {
  it.each([
    ['state with server and session', { event: 'state', state: 'connected', server: 'b:1', sessionId: 's2' }, { vpnState: 'connected', server: 'b:1', sessionId: 's2' }],
    ['state without server keeps the old server', { event: 'state', state: 'disconnected' }, { vpnState: 'disconnected', server: 'old:443', sessionId: 's1' }],
    ['an error event carries the state', { event: 'error', state: 'disconnected', message: 'dial: refused' }, { vpnState: 'disconnected', server: 'old:443', sessionId: 's1' }],
    ['a status event carries the state', { event: 'status', state: 'connecting' }, { vpnState: 'connecting', server: 'old:443', sessionId: 's1' }],
    ['an error event without a state (a refused connect) changes nothing', { event: 'error', message: 'already connecting' }, null],
    ['an unknown event kind', { event: 'hello', state: 'disconnected' }, null],
    ['state with an empty state', { event: 'state', state: '' }, null],
    ['state with an unknown state', { event: 'state', state: 'exploded' }, null],
    ['not an object', 'state', null],
    ['null', null, null],
  ])('%s', (_name, payload, expected) => {
    const next = applyVpnEvent(base, payload);
    if (expected === null) expect(next).toBe(base);
    else expect(next).toEqual({ ...base, ...expected });
  });
});

describe('initial root state from storage', () => {
  it.each([
    ['a stored selection', 'tok.en.x', '{"endpoint":"a:1","public_key":"k"}', 'tok.en.x', { endpoint: 'a:1', public_key: 'k' }],
    ['server not JSON', 'tok', '{not json', 'tok', null],
    ['server JSON of the wrong shape', 'tok', '[1,2]', 'tok', null],
    ['server JSON null', 'tok', 'null', 'tok', null],
    ['empty voucher text', '', '"x"', null, null],
  ])('%s', (_name, voucher, server, expVoucher, expServer) => {
    window.localStorage.setItem('vantel_selected_voucher', voucher);
    window.localStorage.setItem('vantel_selected_server', server);
    const s = initialRootState();
    expect(s.selectedVoucher).toBe(expVoucher);
    expect(s.selectedServer).toEqual(expServer);
  });
});

describe('root view', () => {
  it('asks for the status at start and shows the answer', async () => {
    const { shell } = setup();
    shell.on('get_status', () => 'connected');
    renderApp();
    expect(await screen.findByText('Connected')).toBeInTheDocument();
  });

  it('stays disconnected when the first status query fails, until a poll succeeds', async () => {
    vi.useFakeTimers();
    const { shell } = setup({ fakeTimers: true });
    let answer: () => unknown = () => fail('pipe closed');
    shell.on('get_status', () => answer());
    renderApp();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
    answer = () => 'connecting';
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByRole('status')).toHaveTextContent('Connecting…');
  });

  it('follows state events, and applies the state of an error event at once', async () => {
    vi.useFakeTimers();
    const { shell } = setup({ fakeTimers: true });
    shell.on('get_status', () => 'connecting');
    renderApp();
    await act(() => vi.advanceTimersByTimeAsync(0));

    act(() => shell.emit('vpn_event', { event: 'state', state: 'connecting' }));
    expect(screen.getByRole('status')).toHaveTextContent('Connecting…');

    // The tray applies the failure's state at once; so does the page, without waiting for a poll.
    act(() => shell.emit('vpn_event', { event: 'error', state: 'disconnected', message: 'dial x: refused' }));
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
  });

  it('drops a status answer that was asked before the last applied event', async () => {
    vi.useFakeTimers();
    const { shell } = setup({ fakeTimers: true });
    const answers: Deferred[] = [];
    shell.on('get_status', () => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    });
    renderApp();
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => answers[0].resolve('disconnected'));

    // A poll goes out while the service is still connecting ...
    act(() => shell.emit('vpn_event', { event: 'state', state: 'connecting' }));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(answers).toHaveLength(2);
    // ... the session comes up, and only then the slow answer arrives.
    act(() => shell.emit('vpn_event', { event: 'state', state: 'connected', server: 'a:1' }));
    await act(async () => answers[1].resolve('connecting'));
    expect(screen.getByRole('status')).toHaveTextContent('Connected');

    // A poll sent after the event is applied as usual, and an older poll never overrides a newer one.
    await act(() => vi.advanceTimersByTimeAsync(2000));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(answers).toHaveLength(4);
    await act(async () => answers[3].resolve('disconnected'));
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
    await act(async () => answers[2].resolve('connected'));
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
  });

  it('drops a start-up status answer that comes after an event', async () => {
    const { shell } = setup();
    const first = deferred();
    shell.on('get_status', () => first.promise);
    renderApp();
    act(() => shell.emit('vpn_event', { event: 'state', state: 'connected' }));
    await act(async () => first.resolve('disconnected'));
    expect(screen.getByRole('status')).toHaveTextContent('Connected');
  });

  it('polls every 2,000 ms and ignores failed or empty answers', async () => {
    vi.useFakeTimers();
    const { shell } = setup({ fakeTimers: true });
    const answers: (() => unknown)[] = [() => 'connected', () => fail('gone'), () => '', () => 42, () => 'connected'];
    let i = 0;
    shell.on('get_status', () => answers[Math.min(i++, answers.length - 1)]());
    renderApp();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole('status')).toHaveTextContent('Connected');
    for (let tick = 0; tick < 3; tick++) {
      await act(() => vi.advanceTimersByTimeAsync(2000));
      expect(screen.getByRole('status')).toHaveTextContent('Connected');
    }
    expect(shell.callsOf('get_status')).toHaveLength(4);
  });

  it('stops polling and listening when it goes away', async () => {
    vi.useFakeTimers();
    const { shell } = setup({ fakeTimers: true });
    const { unmount } = renderApp();
    await act(() => vi.advanceTimersByTimeAsync(0));
    unmount();
    const calls = shell.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(shell.calls.length).toBe(calls);
    expect(() => shell.emit('vpn_event', { event: 'state', state: 'connected' })).not.toThrow();
  });

  it('removes an unreadable stored server at start and keeps the voucher', async () => {
    setup();
    window.localStorage.setItem('vantel_selected_voucher', 'abc');
    window.localStorage.setItem('vantel_selected_server', 'not json');
    renderApp();
    await screen.findByText('Disconnected');
    expect(window.localStorage.getItem('vantel_selected_server')).toBeNull();
    expect(window.localStorage.getItem('vantel_selected_voucher')).toBe('abc');
  });

  it('starts on Home and shows the chosen tab, in bar order', async () => {
    const { user } = setup();
    renderApp();
    const tabs = within(screen.getByRole('tablist')).getAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['Home', 'Vouchers', 'Servers', 'Settings']);
    expect(tabs[0]).toHaveAttribute('aria-selected', 'true');
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    expect(screen.getByRole('heading', { name: 'Servers' })).toBeInTheDocument();
    expect(screen.getByRole('tab', { name: 'Servers' })).toHaveAttribute('aria-selected', 'true');
  });

  it('shows the fallbacks, not a blank page, for storage holding anything', async () => {
    const { user } = setup();
    window.localStorage.setItem('vantel_vouchers', '{"not":"a list"}');
    window.localStorage.setItem('vantel_selected_voucher', 'x'.repeat(200_000));
    window.localStorage.setItem('vantel_selected_server', '{"endpoint":12,"geo":["n"],"id":{}}');
    window.localStorage.setItem('vantel_last_update_check', 'yesterday');
    renderApp();
    expect(await screen.findByText('Disconnected')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Voucher: Voucher' })).toBeInTheDocument();
    await user.click(screen.getByRole('tab', { name: 'Vouchers' }));
    expect(screen.getByText('No vouchers. Tap «+» to add one.')).toBeInTheDocument();
    await user.click(screen.getByRole('tab', { name: 'Settings' }));
    expect(screen.getByRole('heading', { name: 'Updates' })).toBeInTheDocument();
  });
});

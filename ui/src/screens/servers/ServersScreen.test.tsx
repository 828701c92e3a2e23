import { act, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../../shared/i18n/I18n';
import type { RootState } from '../../shared/types';
import { deferred, fail, makeToken, type Deferred } from '../../test/fakeShell';
import { renderApp, setup } from '../../test/render';
import { ServersScreen } from './ServersScreen';
import { cacheKey } from './serverCache';

afterEach(() => vi.useRealTimers());

const MIN = 60_000;
const HOUR = 60 * MIN;
const srv = (id: string, extra: Record<string, unknown> = {}) => ({ id, endpoint: `${id}.example.net:443`, public_key: `pk-${id}`, ...extra });
const names = () => screen.queryAllByRole('listitem').map((li) => within(li).getByRole('button').querySelector('.server-name')?.textContent);

function saveCached(token: string, ageMs: number, servers: unknown[]) {
  window.localStorage.setItem(cacheKey(token), JSON.stringify({ ts: Date.now() - ageMs, servers }));
}

async function openServers(token: string | null, opts: { state?: string; servers?: () => unknown } = {}) {
  if (token !== null) window.localStorage.setItem('vantel_selected_voucher', token);
  const ctx = setup();
  if (opts.state) ctx.shell.on('get_status', () => opts.state);
  if (opts.servers) ctx.shell.on('fetch_voucher_servers', opts.servers);
  renderApp();
  if (opts.state === 'connected') await screen.findByText('Connected');
  await ctx.user.click(screen.getByRole('tab', { name: 'Servers' }));
  return ctx;
}

describe('Servers screen', () => {
  it('asks for a voucher first when none is selected', async () => {
    const { shell } = await openServers(null);
    expect(screen.getByText('Select a voucher in the «Vouchers» tab first.')).toBeInTheDocument();
    expect(shell.callsOf('fetch_voucher_servers')).toHaveLength(0);
  });

  it('loads, shows and saves the list; picking an entry selects it by endpoint', async () => {
    const token = makeToken({ voucherId: 'v1' });
    const answer = deferred();
    const { shell, user } = await openServers(token, { servers: () => answer.promise });
    expect(screen.getByText('Loading servers…')).toBeInTheDocument();
    expect(shell.callsOf('fetch_voucher_servers').map((c) => c.args)).toEqual([{ jwt: token }]);
    await act(async () => answer.resolve([srv('a', { geo: 'nl' }), { endpoint: '[2001:db8::1]:443', public_key: 'k' }]));
    expect(names()).toEqual(['a', '[2001']);
    expect(screen.getByText('NL')).toBeInTheDocument();
    expect(screen.getByText('??')).toBeInTheDocument();
    const saved = JSON.parse(window.localStorage.getItem('vantel_servers_v1') ?? 'null');
    expect(saved.servers).toHaveLength(2);
    expect(Math.abs(saved.ts - Date.now())).toBeLessThan(5000);

    await user.click(screen.getAllByRole('button', { pressed: false })[0]);
    expect(JSON.parse(window.localStorage.getItem('vantel_selected_server') ?? 'null')).toEqual(srv('a', { geo: 'nl' }));
    expect(screen.getByRole('button', { pressed: true })).toHaveTextContent('a');
  });

  it('shows a saved list 10 minutes old at once, then the new answer', async () => {
    const token = makeToken({ voucherId: 'v2' });
    saveCached(token, 10 * MIN, [srv('cached')]);
    window.localStorage.setItem('vantel_selected_voucher', token);
    const { shell, user } = setup();
    const answer = deferred();
    shell.on('fetch_voucher_servers', () => answer.promise);
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    expect(names()).toEqual(['cached']);
    expect(screen.queryByText('Loading servers…')).toBeNull();
    await act(async () => answer.resolve([srv('fresh')]));
    expect(names()).toEqual(['fresh']);
  });

  it.each([
    ['25 hours old', 25 * HOUR],
    // A clock set back makes a saved time lie in the future: it cannot be trusted as fresh.
    ['saved one hour in the future', -HOUR],
  ])('ignores a saved list %s until the answer comes', async (_name, age) => {
    const token = makeToken({ voucherId: 'v3' });
    saveCached(token, age, [srv('stale')]);
    window.localStorage.setItem('vantel_selected_voucher', token);
    const { shell, user } = setup();
    const answer = deferred();
    shell.on('fetch_voucher_servers', () => answer.promise);
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    expect(screen.getByText('Loading servers…')).toBeInTheDocument();
    expect(names()).toEqual([]);
    await act(async () => answer.resolve([srv('new')]));
    expect(names()).toEqual(['new']);
  });

  it('keeps a fresh saved list silently when the request fails', async () => {
    const token = makeToken({ voucherId: 'v4' });
    saveCached(token, HOUR, [srv('cached')]);
    window.localStorage.setItem('vantel_selected_voucher', token);
    const { shell, user } = setup();
    shell.on('fetch_voucher_servers', () => fail('resolver down'));
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    await act(async () => {});
    expect(names()).toEqual(['cached']);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['a text', 'invalid jwt', 'Failed to load servers: invalid jwt'],
    ['an object', { code: 3 }, 'Failed to load servers: {"code":3}'],
  ])('shows the failure text without a saved list (%s)', async (_name, failure, message) => {
    const token = makeToken({ voucherId: 'v5' });
    window.localStorage.setItem('vantel_selected_voucher', token);
    window.localStorage.setItem(cacheKey(token), '{not json');
    const { shell, user } = setup();
    shell.on('fetch_voucher_servers', () => fail(failure));
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(message);
  });

  it('shows an empty answer as empty and keeps the older saved list', async () => {
    const token = makeToken({ voucherId: 'v6' });
    saveCached(token, 2 * HOUR, [srv('older')]);
    const before = window.localStorage.getItem(cacheKey(token));
    window.localStorage.setItem('vantel_selected_voucher', token);
    const { shell, user } = setup();
    shell.on('fetch_voucher_servers', () => []);
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    expect(await screen.findByText('Voucher has no available servers.')).toBeInTheDocument();
    expect(window.localStorage.getItem(cacheKey(token))).toBe(before);
  });

  it('treats an answer that is not a list as a failure', async () => {
    window.localStorage.setItem('vantel_selected_voucher', 'tok');
    const { shell, user } = setup();
    shell.on('fetch_voucher_servers', () => ({ servers: [] }));
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Failed to load servers:');
  });

  it('drops the late answer of a voucher that is no longer selected', async () => {
    const { shell } = setup();
    const answers: Record<string, Deferred> = {};
    shell.on('fetch_voucher_servers', (args) => (answers[args.jwt as string] = deferred()).promise);
    const a = makeToken({ voucherId: 'A' });
    const b = makeToken({ voucherId: 'B' });
    const state = (v: string): RootState => ({ vpnState: 'disconnected', server: '', sessionId: '', selectedVoucher: v, selectedServer: null });
    const update = vi.fn();
    const view = (v: string) => (
      <I18nProvider>
        <ServersScreen state={state(v)} update={update} />
      </I18nProvider>
    );
    const { rerender } = render(view(a));
    await act(async () => {});
    rerender(view(b));
    await act(async () => {});
    await act(async () => answers[b].resolve([srv('from-b')]));
    await act(async () => answers[a].resolve([srv('from-a')]));
    expect(names()).toEqual(['from-b']);
    expect(window.localStorage.getItem('vantel_servers_A')).toBeNull();
    expect(window.localStorage.getItem('vantel_servers_B')).not.toBeNull();
  });

  it('shares one saved list between tokens with the same first 32 characters or the same voucherId', async () => {
    const header = 'eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9';
    expect(cacheKey(`${header}.one`)).toBe(cacheKey(`${header}.two`));
    expect(cacheKey(makeToken({ voucherId: 'same', n: 1 }))).toBe(cacheKey(makeToken({ voucherId: 'same', n: 2 })));
    expect(cacheKey(makeToken({ voucherId: 'x' }))).toBe('vantel_servers_x');
  });

  it.each([
    // Connect sends the selected copy's key: a stale copy would fail.
    ['not connected: the fresh entry replaces the selected copy', 'disconnected', 'pk-new'],
    ['connected: the running session\'s copy stays', 'connected', 'pk-old-name'],
  ])('marks the entry with the selected endpoint after its other fields changed; %s', async (_name, state, key) => {
    const token = makeToken({ voucherId: 'v7' });
    window.localStorage.setItem('vantel_selected_server', JSON.stringify(srv('old-name')));
    await openServers(token, { state, servers: () => [srv('other'), { ...srv('old-name'), id: 'New name', public_key: 'pk-new' }] });
    expect(await screen.findByRole('button', { pressed: true })).toHaveTextContent('New name');
    await act(async () => {});
    const stored = JSON.parse(window.localStorage.getItem('vantel_selected_server') ?? 'null');
    expect(stored.public_key).toBe(key);
    expect(stored.endpoint).toBe('old-name.example.net:443');
  });

  it('still loads while connected, but items cannot be picked', async () => {
    const token = makeToken({ voucherId: 'v8' });
    await openServers(token, { state: 'connected', servers: () => [srv('a')] });
    expect(screen.getByText('Disconnect first to change voucher or server.')).toBeInTheDocument();
    expect(await screen.findByRole('button', { pressed: false })).toBeDisabled();
  });

  it('lists entries missing optional fields and skips entries that are not objects', async () => {
    window.localStorage.setItem('vantel_selected_voucher', 'tok');
    const { shell, user } = setup();
    shell.on('fetch_voucher_servers', () => [null, 'x', { endpoint: 'h:1' }, { id: 'only-id' }, 5]);
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Servers' }));
    await act(async () => {});
    expect(names()).toEqual(['h', 'only-id']);
  });
});

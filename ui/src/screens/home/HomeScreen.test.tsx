import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FlagBadge, flagCode, flagUrl } from '../../shared/FlagBadge';
import { I18nProvider } from '../../shared/i18n/I18n';
import { translate } from '../../shared/i18n/strings';
import { fail, makeToken } from '../../test/fakeShell';
import { renderApp, setup } from '../../test/render';
import { homeVoucherLabel } from './voucherLabel';
import { connectFailureKey } from './connectFailure';

afterEach(() => vi.useRealTimers());

const server = { id: 'Amsterdam-1', endpoint: 'ams.example.net:443', public_key: 'PUBKEY', geo: 'nl' };

function select(voucher: string | null, srv: unknown) {
  if (voucher !== null) window.localStorage.setItem('vantel_selected_voucher', voucher);
  if (srv !== null) window.localStorage.setItem('vantel_selected_server', JSON.stringify(srv));
}

describe('voucher label', () => {
  const t = (key: string) => translate('en', key);
  const exp = Date.UTC(2027, 0, 31, 12) / 1000;
  it.each([
    ['no voucher', null, ''],
    ['two parts', 'a.' + Buffer.from('{"name":"X"}').toString('base64url'), 'Voucher'],
    ['four parts', makeToken({ name: 'X' }) + '.d', 'Voucher'],
    ['middle not Base64 JSON', 'a.b!c.d', 'Voucher'],
    ['a name', makeToken({ name: 'Office', exp }), 'Office'],
    ['a Cyrillic name', makeToken({ name: 'Дача' }), 'Дача'],
    ['an empty name and an exp', makeToken({ name: '', exp }), '1/31/2027'],
    ['no name and no exp', makeToken({ voucherId: 'v' }), 'Perpetual'],
    ['exp 0', makeToken({ exp: 0 }), 'Perpetual'],
  ])('%s', (_name, token, label) => {
    expect(homeVoucherLabel(token, 'en', t)).toBe(label);
  });

  it('writes the date the Russian way in Russian', () => {
    expect(homeVoucherLabel(makeToken({ exp }), 'ru', (k) => translate('ru', k))).toBe('31.01.2027');
  });
});

describe('Home screen', () => {
  it('dims the button and shows "Not selected" without a selection', async () => {
    const { shell, user } = setup();
    renderApp();
    await screen.findByText('Disconnected');
    const button = screen.getByRole('button', { name: 'Connect: choose a voucher and a server first' });
    expect(button).toBeDisabled();
    await user.click(button);
    expect(shell.callsOf('send_command')).toHaveLength(0);
    expect(screen.getByRole('button', { name: 'Voucher: Not selected' })).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Server: Not selected' })).toBeEnabled();
  });

  it('sends the connect command built from the selection and leaves the state to the service', async () => {
    const token = makeToken({ name: 'Office' });
    select(token, server);
    const { shell, user } = setup();
    renderApp();
    expect(await screen.findByRole('button', { name: 'Voucher: Office' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Server: Amsterdam-1' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Connect' }));
    expect(shell.callsOf('send_command').map((c) => c.args)).toEqual([
      { cmd: { type: 'connect', voucherJwt: token, serverEndpoint: 'ams.example.net:443', serverPubKey: 'PUBKEY' } },
    ]);
    expect(screen.getByRole('status')).toHaveTextContent('Disconnected');
  });

  it.each([['connected'], ['connecting']])('sends a disconnect while %s', async (state) => {
    const { shell, user } = setup();
    shell.on('get_status', () => state);
    renderApp();
    await screen.findByText(state === 'connected' ? 'Connected' : 'Connecting…', { selector: '[role=status]' });
    await user.click(screen.getByRole('button', { name: state === 'connected' ? 'Disconnect' : 'Connecting…' }));
    expect(shell.callsOf('send_command').map((c) => c.args)).toEqual([{ cmd: { type: 'disconnect' } }]);
  });

  it('covers the rows while connected: no arrow, no navigation', async () => {
    select(makeToken({ name: 'Office' }), server);
    const { shell, user } = setup();
    shell.on('get_status', () => 'connected');
    renderApp();
    await screen.findByText('Connected');
    const row = screen.getByRole('button', { name: 'Voucher: Office' });
    expect(row).toBeDisabled();
    expect(row.querySelectorAll('svg')).toHaveLength(1); // the clock, no chevron
    await user.click(row);
    expect(screen.getByRole('tab', { name: 'Home' })).toHaveAttribute('aria-selected', 'true');
  });

  it('leads to the Servers tab from the server row while not connected', async () => {
    const { user } = setup();
    renderApp();
    await user.click(await screen.findByRole('button', { name: 'Server: Not selected' }));
    expect(screen.getByRole('heading', { name: 'Servers' })).toBeInTheDocument();
  });

  it('shows the service error for 5,000 ms after the last failure and logs it', async () => {
    vi.useFakeTimers();
    select(makeToken({}), server);
    const { shell } = setup({ fakeTimers: true });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.on('send_command', () => fail('pipe: access denied'));
    renderApp();
    await act(() => vi.advanceTimersByTimeAsync(0));
    const press = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
      await act(() => vi.advanceTimersByTimeAsync(0));
    };
    const text = "Couldn't reach the VANTEL VPN service. Check that the service is running.";
    await press();
    expect(screen.getByRole('alert')).toHaveTextContent(text);
    expect(log).toHaveBeenCalledWith('[vantelui] IPC error:', 'pipe: access denied');
    await act(() => vi.advanceTimersByTimeAsync(3000));
    await press();
    await act(() => vi.advanceTimersByTimeAsync(4900));
    expect(screen.getByRole('alert')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('hides the banner when pressed', async () => {
    select(makeToken({}), server);
    const { shell, user } = setup();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.on('send_command', () => fail({ weird: true }));
    renderApp();
    await user.click(await screen.findByRole('button', { name: 'Connect' }));
    // The banner is a button of its own, named by its text.
    const banner = within(await screen.findByRole('alert')).getByRole('button');
    expect(banner).toHaveAccessibleName("Couldn't reach the VANTEL VPN service. Check that the service is running.");
    await user.click(banner);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['endpoint host when there is no id', { endpoint: 'vpn.example.org:443', public_key: 'k' }, 'vpn.example.org', false],
    ['letters badge for " de"', { endpoint: 'a:1', public_key: 'k', geo: ' de' }, 'a', true],
    ['empty id falls back to the host', { id: '', endpoint: '10.0.0.1:8443', public_key: 'k' }, '10.0.0.1', false],
  ])('server row: %s', async (_name, srv, label, badge) => {
    select(null, srv);
    setup();
    renderApp();
    const row = await screen.findByRole('button', { name: `Server: ${label}` });
    expect(within(row).queryByRole('img', { name: 'DE' }) !== null).toBe(badge);
  });
});

describe('why a connect failed', () => {
  it.each([
    ['voucher rejected by server (type=8)', 'connect_failed_voucher'],
    ['voucher refused', 'connect_failed_voucher'],
    ['invalid server public key', 'connect_failed_key'],
    ['GLINT/1 handshake: handshake: invalid SERVER_HELLO_G1', 'connect_failed_key'],
    ['TLS handshake: tls: failed to verify certificate: x509: certificate signed by unknown authority', 'connect_failed_tls'],
    ['TLS handshake: tls: handshake timed out', 'connect_failed_tls'],
    ['dial 127.0.0.1:1: connect: Connection refused', 'connect_failed_unreachable'],
    ['dial vpn.example.com:443: lookup vpn.example.com: no such host', 'connect_failed_unreachable'],
    ['create TUN: wintun.dll not found', 'connect_failed_other'],
    ['', 'connect_failed_other'],
  ])('%j → %s', (message, key) => {
    expect(connectFailureKey(message)).toBe(key);
  });

  async function failedConnect(lang: 'en' | 'ru', message: string) {
    select(makeToken({ name: 'Office' }), server);
    const ctx = setup({ lang });
    renderApp();
    await screen.findByRole('status');
    act(() => ctx.shell.emit('vpn_event', { event: 'state', state: 'connecting' }));
    act(() => ctx.shell.emit('vpn_event', { event: 'error', state: 'disconnected', message }));
    return ctx;
  }

  it.each([
    ['en', 'The server refused the voucher, or the voucher has expired.', 'Details: voucher rejected by server (type=8)', 'Retry', 'Choose another server'],
    ['ru', 'Сервер отклонил ваучер, или срок его действия истёк.', 'Подробности: voucher rejected by server (type=8)', 'Повторить', 'Выбрать другой сервер'],
  ] as const)('says why in %s, with the raw text and both ways on', async (lang, cause, details, retry, choose) => {
    await failedConnect(lang, 'voucher rejected by server (type=8)');
    const alert = screen.getByRole('alert');
    expect(within(alert).getByText(cause)).toBeInTheDocument();
    expect(within(alert).getByText(details)).toHaveClass('banner-details');
    expect(within(alert).getByRole('button', { name: retry })).toBeEnabled();
    expect(within(alert).getByRole('button', { name: choose })).toBeEnabled();
  });

  it('retries with the same selection, and the banner goes with the new attempt', async () => {
    const { shell, user } = await failedConnect('en', 'dial ams.example.net:443: connect: Connection refused');
    expect(screen.getByRole('alert')).toHaveTextContent("The server can't be reached.");
    await user.click(screen.getByRole('button', { name: 'Retry' }));
    expect(shell.callsOf('send_command').map((c) => c.args)).toEqual([
      { cmd: { type: 'connect', voucherJwt: makeToken({ name: 'Office' }), serverEndpoint: 'ams.example.net:443', serverPubKey: 'PUBKEY' } },
    ]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('leads to the Servers tab to choose another server, and stays away afterwards', async () => {
    const { user } = await failedConnect('en', 'invalid server public key');
    expect(screen.getByRole('alert')).toHaveTextContent("The server's key does not match the server list.");
    await user.click(screen.getByRole('button', { name: 'Choose another server' }));
    expect(screen.getByRole('heading', { name: 'Servers' })).toBeInTheDocument();
    await user.click(screen.getByRole('tab', { name: 'Home' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows nothing for a refused connect without a state, nor once a session is up', async () => {
    const { shell } = await failedConnect('en', 'TLS handshake: tls: bad record');
    expect(screen.getByRole('alert')).toBeInTheDocument();
    act(() => shell.emit('vpn_event', { event: 'state', state: 'connected', server: 'ams.example.net:443' }));
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => shell.emit('vpn_event', { event: 'error', message: 'already connected' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('connect button name and the expired warning', () => {
  it.each([
    ['en', 'disconnected', false, 'Connect: choose a voucher and a server first'],
    ['en', 'disconnected', true, 'Connect'],
    ['en', 'connecting', true, 'Connecting…'],
    ['en', 'connected', true, 'Disconnect'],
    ['ru', 'disconnected', false, 'Подключиться: сначала выберите ваучер и сервер'],
    ['ru', 'disconnected', true, 'Подключиться'],
    ['ru', 'connecting', true, 'Подключение…'],
    ['ru', 'connected', true, 'Отключиться'],
  ] as const)('%s, %s, selection %s: %s', async (lang, state, selected, name) => {
    if (selected) select(makeToken({ name: 'Office' }), server);
    const { shell } = setup({ lang });
    shell.on('get_status', () => state);
    renderApp();
    const button = await screen.findByRole('button', { name });
    expect(button).toHaveClass('connect-button');
  });

  it.each([
    ['expired two days ago', -2 * 86400, true],
    ['still within the day after exp', -3600, false],
    ['valid', 30 * 86400, false],
  ])('voucher %s: warning %s', async (_name, offset, warned) => {
    select(makeToken({ name: 'Office', exp: Date.now() / 1000 + offset }), server);
    setup();
    renderApp();
    await screen.findByRole('status');
    const note = screen.queryByText('The selected voucher has expired. Choose another one before connecting.');
    expect(note !== null).toBe(warned);
  });
});

describe('FlagBadge', () => {
  it.each([
    [' de', 'DE'],
    ['xyz', 'XY'],
    ['nl', 'NL'],
    ['', ''],
    [undefined, ''],
    [42, ''],
  ])('code of %j is %j', (country, code) => {
    expect(flagCode(country)).toBe(code);
  });

  it.each([
    ['the page\'s own set by default', '', './flags/XY.svg'],
    ['an outside service when one is configured', 'https://flags.example.net', 'https://flags.example.net/XY/shiny/64.png'],
  ])('takes the image from %s', (_name, base, url) => {
    expect(flagUrl('XY', base)).toBe(url);
  });

  it('asks for its own flag file without a referrer, and shows the letters once the image fails', () => {
    render(<I18nProvider><FlagBadge country="xyz" size={28} /></I18nProvider>);
    const img = screen.getByRole('img', { name: 'XY' });
    expect(img).toHaveAttribute('src', './flags/XY.svg');
    expect(img).toHaveAttribute('referrerpolicy', 'no-referrer');
    fireEvent.error(img);
    expect(screen.queryByRole('img')).toBeNull();
    expect(screen.getByText('XY')).toHaveStyle({ fontSize: '11px' });
  });

  it('shows "??" without a code', () => {
    render(<FlagBadge country={null} />);
    expect(screen.getByText('??')).toHaveStyle({ fontSize: '13px' });
  });
});

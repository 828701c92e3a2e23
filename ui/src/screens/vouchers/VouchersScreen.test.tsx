import { act, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeToken } from '../../test/fakeShell';
import { renderApp, setup } from '../../test/render';
import { daysLeft } from './voucherItem';

afterEach(() => vi.useRealTimers());

const stored = () => JSON.parse(window.localStorage.getItem('vantel_vouchers') ?? 'null');

async function openVouchers(opts: { state?: string; vouchers?: string[] } = {}) {
  if (opts.vouchers) window.localStorage.setItem('vantel_vouchers', JSON.stringify(opts.vouchers));
  const ctx = setup();
  if (opts.state) ctx.shell.on('get_status', () => opts.state);
  renderApp();
  if (opts.state === 'connected') await screen.findByText('Connected');
  await ctx.user.click(screen.getByRole('tab', { name: 'Vouchers' }));
  return ctx;
}

const items = () => screen.getAllByRole('listitem');
const itemButton = (i: number) => within(items()[i]).getAllByRole('button')[0];

describe('daysLeft', () => {
  const H = 3_600_000;
  it.each([
    [23 * H, 0],
    [24 * H, -1],
    [-1, 1],
    [0, 0],
  ])('%d ms after exp gives %d', (after, days) => {
    expect(daysLeft(1_000_000, 1_000_000_000 + after)).toBe(days);
  });
});

describe('Vouchers screen', () => {
  it('adds a pasted token without its line break and ignores it a second time', async () => {
    const { user } = await openVouchers();
    expect(screen.getByText('No vouchers. Tap «+» to add one.')).toBeInTheDocument();
    const token = makeToken({ name: 'Office' });
    for (let round = 0; round < 2; round++) {
      await user.click(screen.getByRole('button', { name: 'Add voucher' }));
      const field = within(screen.getByRole('dialog', { name: 'Add voucher' })).getByRole('textbox');
      expect(field).toHaveFocus();
      await user.type(field, `  ${token}\n`);
      await user.click(screen.getByRole('button', { name: 'Add' }));
      expect(screen.queryByRole('dialog')).toBeNull();
    }
    expect(stored()).toEqual([token]);
    expect(items()).toHaveLength(1);
    expect(itemButton(0)).toHaveTextContent('Office');
  });

  it('adds on Ctrl+Enter, closes on Escape from any of its controls, and gives the focus back to "+"', async () => {
    const { user } = await openVouchers();
    const fab = screen.getByRole('button', { name: 'Add voucher' });
    await user.click(fab);
    await user.type(screen.getByRole('textbox'), 'first-token');
    await user.keyboard('{Control>}{Enter}{/Control}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(stored()).toEqual(['first-token']);
    expect(fab).toHaveFocus();

    await user.click(fab);
    screen.getByRole('button', { name: 'Add' }).focus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fab).toHaveFocus();
    expect(stored()).toEqual(['first-token']);
  });

  it('closes on Cancel or an empty text and keeps nothing', async () => {
    const { user } = await openVouchers();
    await user.click(screen.getByRole('button', { name: 'Add voucher' }));
    await user.type(screen.getByRole('textbox'), 'abc');
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    await user.click(screen.getByRole('button', { name: 'Add voucher' }));
    expect(screen.getByRole('textbox')).toHaveValue('');
    await user.type(screen.getByRole('textbox'), ' \n\t');
    await user.click(screen.getByRole('button', { name: 'Add' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(window.localStorage.getItem('vantel_vouchers')).toBeNull();
  });

  it('accepts any text as Voucher N with the badge "—", and numbers by position', async () => {
    const { user } = await openVouchers({ vouchers: ['first', 'second', 'third'] });
    expect(items().map((li) => within(li).getAllByRole('button')[0].textContent)).toEqual(['Voucher 1—', 'Voucher 2—', 'Voucher 3—']);
    await user.click(within(items()[0]).getByRole('button', { name: 'Delete' }));
    expect(items().map((li) => within(li).getAllByRole('button')[0].textContent)).toEqual(['Voucher 1—', 'Voucher 2—']);
    expect(stored()).toEqual(['second', 'third']);
  });

  it('shows Perpetual, "until" with the date, or Expired from one full day after exp', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, now: Date.UTC(2027, 5, 10, 12) });
    const now = Date.now() / 1000;
    const h = 3600;
    const tokens = [makeToken({}), makeToken({ exp: now - 23 * h }), makeToken({ exp: now - 24 * h })];
    window.localStorage.setItem('vantel_vouchers', JSON.stringify(tokens));
    const { user } = setup({ fakeTimers: true });
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Vouchers' }));
    expect(within(items()[0]).getByText('Perpetual')).toBeInTheDocument();
    expect(within(items()[1]).getByText('until 6/9/2027')).not.toHaveClass('badge-expired');
    expect(within(items()[2]).getByText('Expired')).toHaveClass('badge-expired');
    expect(itemButton(1)).toBeEnabled();
    expect(itemButton(2)).toBeDisabled();
  });

  it('a selected voucher that expired stays selected and can be deleted, which clears voucher and server', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const old = makeToken({ name: 'Old', exp: Date.now() / 1000 - 2 * 86400, voucherId: 'old' });
    const fresh = makeToken({ name: 'Fresh' });
    window.localStorage.setItem('vantel_vouchers', JSON.stringify([old, fresh]));
    window.localStorage.setItem('vantel_selected_voucher', old);
    window.localStorage.setItem('vantel_selected_server', '{"endpoint":"a:1","public_key":"k"}');
    window.localStorage.setItem('vantel_servers_old', '{"ts":1,"servers":[]}');
    const { user } = setup({ fakeTimers: true });
    renderApp();
    await user.click(screen.getByRole('tab', { name: 'Vouchers' }));
    expect(within(items()[0]).getByText('Expired')).toBeInTheDocument();
    expect(within(items()[0]).getByText('✔ Selected')).toBeInTheDocument();

    await user.click(within(items()[0]).getByRole('button', { name: 'Delete' }));
    expect(window.localStorage.getItem('vantel_selected_voucher')).toBeNull();
    expect(window.localStorage.getItem('vantel_selected_server')).toBeNull();
    expect(window.localStorage.getItem('vantel_servers_old')).toBeNull();
  });

  it('selecting clears the server', async () => {
    const first = makeToken({ name: 'First' });
    const second = makeToken({ name: 'Second' });
    window.localStorage.setItem('vantel_selected_voucher', first);
    window.localStorage.setItem('vantel_selected_server', '{"endpoint":"b:1","public_key":"k","id":"B"}');
    const { user } = await openVouchers({ vouchers: [first, second] });
    await user.click(itemButton(1));
    expect(window.localStorage.getItem('vantel_selected_voucher')).toBe(second);
    expect(window.localStorage.getItem('vantel_selected_server')).toBeNull();
    expect(within(items()[1]).getByText('✔ Selected')).toBeInTheDocument();
    expect(itemButton(1)).toBeDisabled();
    // The root state lost the server too, not only the stored copy.
    await user.click(screen.getByRole('tab', { name: 'Home' }));
    expect(screen.getByRole('button', { name: 'Server: Not selected' })).toBeInTheDocument();
  });

  it('deleting another voucher leaves voucher and server selected', async () => {
    window.localStorage.setItem('vantel_selected_voucher', 'keep');
    window.localStorage.setItem('vantel_selected_server', '{"endpoint":"a:1","public_key":"k"}');
    const { user } = await openVouchers({ vouchers: ['keep', 'drop'] });
    await user.click(within(items()[1]).getByRole('button', { name: 'Delete' }));
    expect(window.localStorage.getItem('vantel_selected_voucher')).toBe('keep');
    expect(window.localStorage.getItem('vantel_selected_server')).toBe('{"endpoint":"a:1","public_key":"k"}');
    expect(stored()).toEqual(['keep']);
  });

  it('is locked while connected: notice, no add button, no delete, items disabled', async () => {
    await openVouchers({ state: 'connected', vouchers: ['a', 'b'] });
    expect(screen.getByText('Disconnect first to change voucher or server.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Add voucher' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    expect(itemButton(0)).toBeDisabled();
  });

  it('keeps an open dialog working when the session comes up', async () => {
    const { shell, user } = await openVouchers();
    await user.click(screen.getByRole('button', { name: 'Add voucher' }));
    act(() => shell.emit('vpn_event', { event: 'state', state: 'connected' }));
    expect(screen.queryByRole('button', { name: 'Add voucher' })).toBeNull();
    await user.type(screen.getByRole('textbox'), 'late-token');
    await user.click(screen.getByRole('button', { name: 'Add' }));
    expect(stored()).toEqual(['late-token']);
  });

  it.each([
    ['not JSON', '[oops'],
    ['an object', '{"a":1}'],
    ['a number', '7'],
  ])('treats a stored list that is %s as empty and overwrites it on the next add', async (_name, raw) => {
    window.localStorage.setItem('vantel_vouchers', raw);
    const { user } = await openVouchers();
    expect(screen.getByText('No vouchers. Tap «+» to add one.')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Add voucher' }));
    await user.type(screen.getByRole('textbox'), 'tok');
    await user.click(screen.getByRole('button', { name: 'Add' }));
    expect(stored()).toEqual(['tok']);
  });

  it('lists only the texts of a mixed stored list', async () => {
    await openVouchers({ vouchers: ['a', 5, null, { x: 1 }, 'b'] as unknown as string[] });
    expect(items()).toHaveLength(2);
  });
});

import type { Page } from '@playwright/test';
import { expect, test, token } from './fixtures';

// Keyboard use, measured in the real browser: where the focus goes and what it looks like.

const servers = [
  { id: 'Amsterdam-1', endpoint: 'ams1.vpn.test:443', public_key: 'pk-ams', geo: 'nl' },
  { id: 'Helsinki-3', endpoint: 'hel3.vpn.test:443', public_key: 'pk-hel', geo: 'fi' },
];
const office = token({ name: 'Office', voucherId: 'office' });
const storage = {
  vantel_lang: 'en',
  vantel_vouchers: JSON.stringify([office, token({ name: 'Spare', voucherId: 'spare' })]),
  vantel_selected_voucher: office,
  vantel_selected_server: JSON.stringify(servers[1]),
  vantel_last_update_check: String(Date.now() - 3_600_000),
};

interface Focused {
  what: string;
  outline: string;
  width: number;
}

/** What has the focus and the ring it shows. */
async function focused(page: Page): Promise<Focused | null> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return null;
    const s = getComputedStyle(el);
    const what = `${el.tagName.toLowerCase()} ${el.getAttribute('aria-label') ?? el.textContent?.trim().slice(0, 30) ?? ''}`;
    return { what, outline: s.outlineStyle, width: parseFloat(s.outlineWidth) };
  });
}

/** Tabs through a screen once: every control reached shows a ring of at least 2 px. */
async function tabThrough(page: Page): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (!f) continue;
    if (seen.includes(f.what)) break;
    seen.push(f.what);
    expect(f.outline, `ring on ${f.what}`).not.toBe('none');
    expect(f.width, `ring on ${f.what}`).toBeGreaterThanOrEqual(2);
  }
  return seen;
}

test.describe('focus rings', () => {
  for (const tab of ['Home', 'Vouchers', 'Servers', 'Settings']) {
    test(`${tab}: every control shows a ring under the keyboard, none after a click`, async ({ openPage, page }) => {
      await openPage({ storage, shell: { servers, serversDelayMs: 10 } });
      await page.getByRole('tab', { name: tab }).click();
      if (tab === 'Servers') await expect(page.getByRole('listitem')).toHaveCount(2);
      // A mouse press leaves no ring behind.
      const clicked = await focused(page);
      expect(clicked?.outline).toBe('none');
      const seen = await tabThrough(page);
      expect(seen.length).toBeGreaterThan(1);
    });
  }
});

test('the add dialog keeps the focus, closes on Escape, gives the focus back to "+", and adds on Ctrl+Enter', async ({ openPage, page }) => {
  await openPage({ storage });
  await page.getByRole('tab', { name: 'Vouchers' }).click();
  const fab = page.getByRole('button', { name: 'Add voucher' });
  await fab.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Add voucher' });
  await expect(dialog.getByRole('textbox')).toBeFocused();

  const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role=dialog]'));
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    expect(await inside(), `after ${key}`).toBe(true);
  }
  await dialog.getByRole('button', { name: 'Cancel' }).focus();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(fab).toBeFocused();

  await page.keyboard.press('Enter');
  await page.keyboard.type('typed-with-the-keyboard');
  await page.keyboard.press('Control+Enter');
  await expect(dialog).toHaveCount(0);
  await expect(page.getByRole('listitem')).toHaveCount(3);
  await expect(fab).toBeFocused();
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem('vantel_vouchers'))) ?? '[]')).toContain('typed-with-the-keyboard');
});

test('the tab bar: one Tab stop, arrows, Home and End move between tabs and show them', async ({ openPage, page }) => {
  await openPage({ storage });
  const home = page.getByRole('tab', { name: 'Home' });
  await home.focus();
  const steps: [string, string][] = [
    ['ArrowRight', 'Vouchers'],
    ['ArrowRight', 'Servers'],
    ['End', 'Settings'],
    ['ArrowRight', 'Home'],
    ['ArrowLeft', 'Settings'],
    ['Home', 'Home'],
  ];
  for (const [key, name] of steps) {
    await page.keyboard.press(key);
    const tab = page.getByRole('tab', { name });
    await expect(tab, `${key} → ${name}`).toBeFocused();
    await expect(tab).toHaveAttribute('aria-selected', 'true');
    await expect(page.getByRole('tabpanel', { name })).toBeVisible();
  }
  const stops = await page.getByRole('tab').evaluateAll((tabs) => tabs.filter((t) => (t as HTMLElement).tabIndex >= 0).length);
  expect(stops).toBe(1);
});

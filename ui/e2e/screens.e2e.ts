import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';
import { expect, test, token } from './fixtures';

// Kept as artefacts of the run (git-ignored).
const SHOTS = fileURLToPath(new URL('../test-results/screenshots/', import.meta.url));
mkdirSync(SHOTS, { recursive: true });

const DAY = 86_400;
const now = Math.floor(Date.now() / 1000);
const vouchers = [
  token({ name: 'Office', exp: now + 30 * DAY, voucherId: 'office' }),
  token({ name: 'Семейный', voucherId: 'family' }),
  token({ name: 'Old trial', exp: now - 3 * DAY, voucherId: 'trial' }),
  'pasted-text-without-dots',
];
const servers = [
  { id: 'Amsterdam-1', endpoint: 'ams1.vpn.test:443', public_key: 'pk-ams', geo: 'nl' },
  { id: 'Helsinki-3', endpoint: 'hel3.vpn.test:443', public_key: 'pk-hel', geo: 'fi' },
  { endpoint: 'tokyo.vpn.test:8443', public_key: 'pk-tyo', geo: 'jp' },
  { endpoint: '[2001:db8::7]:443', public_key: 'pk-v6' },
];
const selection = {
  vantel_vouchers: JSON.stringify(vouchers),
  vantel_selected_voucher: vouchers[0],
  vantel_selected_server: JSON.stringify(servers[1]),
  vantel_last_update_check: String(Date.now() - 3_600_000),
};
const TAB = {
  en: {
    vouchers: 'Vouchers', servers: 'Servers', settings: 'Settings', add: 'Add voucher', download: 'Download',
    connect: 'Connect', unavailable: 'Connect: choose a voucher and a server first', disconnect: 'Disconnect',
    refused: 'The server refused the voucher, or the voucher has expired.', retry: 'Retry', choose: 'Choose another server',
    expired: 'The selected voucher has expired. Choose another one before connecting.',
  },
  ru: {
    vouchers: 'Ваучеры', servers: 'Серверы', settings: 'Настройки', add: 'Добавить ваучер', download: 'Скачать',
    connect: 'Подключиться', unavailable: 'Подключиться: сначала выберите ваучер и сервер', disconnect: 'Отключиться',
    refused: 'Сервер отклонил ваучер, или срок его действия истёк.', retry: 'Повторить', choose: 'Выбрать другой сервер',
    expired: 'Срок действия выбранного ваучера истёк. Выберите другой перед подключением.',
  },
} as const;

async function shot(page: Page, name: string) {
  // Let transitions (0.3 s at most) and images settle.
  await page.waitForTimeout(400);
  const buf = await page.screenshot({ path: `${SHOTS}${name}.png` });
  // PNG header: width and height at bytes 16..23.
  expect([buf.readUInt32BE(16), buf.readUInt32BE(20)]).toEqual([420, 720]);
}

for (const lang of ['en', 'ru'] as const) {
  test.describe(`screens (${lang})`, () => {
    const t = TAB[lang];
    const storage = { ...selection, vantel_lang: lang };

    test('home: nothing selected, ready, connected', async ({ openPage, page }) => {
      await openPage({ shell: {}, storage: { vantel_lang: lang } });
      await expect(page.getByRole('button', { name: t.unavailable })).toBeDisabled();
      const tabBar = await page.getByRole('tablist').boundingBox();
      expect(tabBar).toEqual({ x: 0, y: 660, width: 420, height: 60 });
      const power = await page.getByRole('button', { name: t.unavailable }).boundingBox();
      expect(power && [power.width, power.height, power.x + power.width / 2]).toEqual([190, 190, 210]);
      await shot(page, `${lang}-home-empty`);

      await page.evaluate((s) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      }, storage);
      await page.reload();
      await expect(page.getByRole('img', { name: 'FI' })).toBeVisible();
      await expect(page.getByRole('button', { name: t.connect, exact: true })).toBeEnabled();
      await shot(page, `${lang}-home-ready`);

      await page.getByRole('button', { name: t.connect, exact: true }).click();
      await expect(page.getByText('hel3.vpn.test:443')).toBeVisible();
      await expect(page.getByRole('button', { name: t.disconnect })).toBeEnabled();
      await shot(page, `${lang}-home-connected`);
    });

    test('home: the service cannot be reached', async ({ openPage, page }) => {
      await openPage({ storage, shell: { sendError: 'open pipe: no such file' } });
      const logged: string[] = [];
      page.on('console', (m) => logged.push(m.text()));
      await page.getByRole('button', { name: t.connect, exact: true }).click();
      await expect(page.getByRole('alert')).toHaveText(
        lang === 'en'
          ? "Couldn't reach the VANTEL VPN service. Check that the service is running."
          : 'Не удалось связаться с сервисом VANTEL VPN. Проверьте, что служба запущена.',
      );
      expect(logged).toContain('[vantelui] IPC error: open pipe: no such file');
      await shot(page, `${lang}-home-banner`);
    });

    test('home: a connect that failed, and an expired voucher', async ({ openPage, page }) => {
      await openPage({ storage, shell: { connectError: 'voucher rejected by server (type=8)', connectDelayMs: 200 } });
      await page.getByRole('button', { name: t.connect, exact: true }).click();
      const alert = page.getByRole('alert');
      await expect(alert).toContainText(t.refused);
      await expect(alert.locator('.banner-details')).toContainText('voucher rejected by server (type=8)');
      // The service's own words can be selected and copied.
      expect(await alert.locator('.banner-details').evaluate((el) => getComputedStyle(el).userSelect)).toBe('text');
      await expect(alert.getByRole('button', { name: t.retry })).toBeVisible();
      await expect(alert.getByRole('button', { name: t.choose })).toBeVisible();
      await shot(page, `${lang}-home-connect-failed`);

      await page.evaluate((v) => localStorage.setItem('vantel_selected_voucher', v), vouchers[2]);
      await page.reload();
      await expect(page.getByText(t.expired)).toBeVisible();
      await shot(page, `${lang}-home-voucher-expired`);
    });

    test('vouchers: list and add dialog', async ({ openPage, page }) => {
      await openPage({ storage });
      await page.getByRole('tab', { name: t.vouchers }).click();
      await expect(page.getByRole('listitem')).toHaveCount(4);
      const fab = await page.getByRole('button', { name: t.add }).boundingBox();
      expect(fab).toEqual({ x: 420 - 16 - 52, y: 720 - 76 - 52, width: 52, height: 52 });
      await shot(page, `${lang}-vouchers`);
      await page.getByRole('button', { name: t.add }).click();
      await expect(page.getByRole('dialog').getByRole('textbox')).toBeFocused();
      await shot(page, `${lang}-vouchers-dialog`);
    });

    test('vouchers and servers while connected', async ({ openPage, page }) => {
      await openPage({ storage, shell: { status: 'connected', servers } });
      await page.getByRole('tab', { name: t.vouchers }).click();
      await shot(page, `${lang}-vouchers-locked`);
      await page.getByRole('tab', { name: t.servers }).click();
      await expect(page.getByRole('listitem')).toHaveCount(4);
      await shot(page, `${lang}-servers-locked`);
    });

    test('servers: list with a selected entry, flags and letter badges', async ({ openPage, page }) => {
      await openPage({ storage, shell: { servers } });
      await page.getByRole('tab', { name: t.servers }).click();
      await expect(page.getByRole('listitem')).toHaveCount(4);
      await expect(page.getByRole('img', { name: 'NL' })).toBeVisible();
      await expect(page.getByText('JP', { exact: true }).first()).toBeVisible();
      await expect(page.getByText('??')).toBeVisible();
      await shot(page, `${lang}-servers`);
    });

    test('settings: idle, then an update downloading', async ({ openPage, page }) => {
      const update = { current: '1.2.0', latest: '1.3.0', downloadUrl: 'https://dl.test/setup.exe', updateAvailable: true };
      await openPage({ storage, shell: { update } });
      await page.getByRole('tab', { name: t.settings }).click();
      await expect(page.getByText(lang === 'en' ? 'Version 1.2.0' : 'Версия 1.2.0')).toBeVisible();
      await shot(page, `${lang}-settings`);

      // A stale last check makes the next opening check on its own.
      await page.evaluate(() => localStorage.setItem('vantel_last_update_check', '0'));
      await page.getByRole('tab', { name: t.vouchers }).click();
      await page.getByRole('tab', { name: t.settings }).click();
      await page.getByRole('button', { name: t.download }).click();
      await page.evaluate(() => (window as unknown as { __vantel: { emit(e: string, p: unknown): void } }).__vantel.emit('update_progress', { downloaded: 42_000, total: 100_000 }));
      await expect(page.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '42');
      await shot(page, `${lang}-settings-downloading`);
    });
  });
}

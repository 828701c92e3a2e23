import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';
import { expect, shellCalls, test, token } from './fixtures';

// Kept as artefacts of the run (git-ignored).
const SHOTS = fileURLToPath(new URL('../test-results/screenshots/', import.meta.url));
mkdirSync(SHOTS, { recursive: true });

const voucher = token({ name: 'Office', voucherId: 'office' });
const server = { id: 'Helsinki-3', endpoint: 'hel3.vpn.test:443', public_key: 'pk-hel', geo: 'fi' };
const REFUSED = 'dial hel3.vpn.test:443: connect: Connection refused';

const TEXT = {
  en: {
    connect: 'Connect', disconnect: 'Disconnect', cancelButton: 'Cancel reconnecting', cancel: 'Cancel',
    reconnecting: 'Reconnecting…', connected: 'Connected', disconnected: 'Disconnected', unknown: 'State unknown',
    lost: 'The connection was lost.', unreachable: "The server can't be reached.", nextTry: /^Next try in \d+ s$/,
    service: "Couldn't reach the VANTEL VPN service.",
  },
  ru: {
    connect: 'Подключиться', disconnect: 'Отключиться', cancelButton: 'Отменить переподключение', cancel: 'Отмена',
    reconnecting: 'Переподключение…', connected: 'Подключено', disconnected: 'Не подключено', unknown: 'Состояние неизвестно',
    lost: 'Соединение прервалось.', unreachable: 'Сервер недоступен.', nextTry: /^Следующая попытка через \d+ с$/,
    service: 'Не удалось связаться с сервисом VANTEL VPN.',
  },
} as const;

// The fake shell's hands: the service's connect outcome, a lost link, the
// app's pipe. Each function runs in the page, so it names the shell itself.
type Shell = { drop(): void; link(r: boolean): void; connectError?: string };
const failConnects = (page: Page, message: string | null) =>
  page.evaluate((m) => {
    (window as unknown as { __fakeShell: Shell }).__fakeShell.connectError = m ?? undefined;
  }, message);
const drop = (page: Page) => page.evaluate(() => (window as unknown as { __fakeShell: Shell }).__fakeShell.drop());
const link = (page: Page, reachable: boolean) =>
  page.evaluate((r) => (window as unknown as { __fakeShell: Shell }).__fakeShell.link(r), reachable);

async function shot(page: Page, name: string) {
  // Let the button's colour (0.3 s) settle.
  await page.waitForTimeout(400);
  await page.screenshot({ path: `${SHOTS}${name}.png` });
}

const connects = async (page: Page) => (await shellCalls(page, 'send_command')).filter((a) => (a as { cmd: { type: string } }).cmd.type === 'connect');

for (const lang of ['en', 'ru'] as const) {
  test.describe(`reconnect (${lang})`, () => {
    const t = TEXT[lang];
    const storage = { vantel_lang: lang, vantel_selected_voucher: voucher, vantel_selected_server: JSON.stringify(server) };

    test('a drop shows "Reconnecting…" with the cause, the countdown and Cancel, and comes back by itself', async ({ openPage, page }) => {
      await openPage({ shell: { connectDelayMs: 200 }, storage });
      await page.getByRole('button', { name: t.connect, exact: true }).click();
      await expect(page.getByRole('status')).toHaveText(t.connected);

      // The server goes away: the session drops and the first try fails.
      await failConnects(page, REFUSED);
      await drop(page);
      await expect(page.getByRole('status')).toHaveText(t.reconnecting);
      await expect(page.getByText(t.lost)).toBeVisible();
      await expect(page.getByText(t.nextTry)).toBeVisible();
      await expect(page.getByRole('button', { name: t.cancel, exact: true })).toBeVisible();
      await expect(page.getByRole('button', { name: t.cancelButton })).toHaveClass(/connect-connecting/);
      await shot(page, `${lang}-home-reconnecting`);

      await expect(page.getByText(t.unreachable)).toBeVisible({ timeout: 10_000 });
      await expect(page.getByText(t.nextTry)).toBeVisible();
      await shot(page, `${lang}-home-reconnecting-failed`);

      // The server is back: the next try connects, with the same voucher and server.
      await failConnects(page, null);
      await expect(page.getByRole('status')).toHaveText(t.connected, { timeout: 15_000 });
      const sent = await connects(page);
      expect(sent.length).toBeGreaterThanOrEqual(3);
      for (const c of sent) {
        expect(c).toEqual({ cmd: { type: 'connect', voucherJwt: voucher, serverEndpoint: server.endpoint, serverPubKey: server.public_key } });
      }
    });

    test('Cancel ends the reconnect', async ({ openPage, page }) => {
      await openPage({ shell: { connectDelayMs: 200 }, storage });
      await page.getByRole('button', { name: t.connect, exact: true }).click();
      await expect(page.getByRole('status')).toHaveText(t.connected);
      await drop(page);
      await page.getByRole('button', { name: t.cancel, exact: true }).click();
      await expect(page.getByRole('status')).toHaveText(t.disconnected);
      await expect(page.getByRole('button', { name: t.connect, exact: true })).toBeEnabled();
      await expect(page.getByText(t.lost)).toHaveCount(0);
      // That no try follows later is the unit tests' part, on a fake clock.
      expect(await connects(page)).toHaveLength(1);
    });

    test('a lost service shows the banner and no stale "Connected"', async ({ openPage, page }) => {
      await openPage({ shell: { connectDelayMs: 200 }, storage });
      await page.getByRole('button', { name: t.connect, exact: true }).click();
      await expect(page.getByRole('status')).toHaveText(t.connected);
      await link(page, false);
      await expect(page.getByRole('status')).toHaveText(t.unknown);
      await expect(page.getByRole('alert')).toContainText(t.service);
      await shot(page, `${lang}-home-service-lost`);
      await link(page, true);
      await expect(page.getByRole('status')).toHaveText(t.connected);
      await expect(page.getByRole('alert')).toHaveCount(0);
    });
  });
}

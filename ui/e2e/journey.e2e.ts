import { expect, shellCalls, test, token } from './fixtures';

const servers = [
  { id: 'Amsterdam-1', endpoint: 'ams1.vpn.test:443', public_key: 'pk-ams', geo: 'nl' },
  { id: 'Frankfurt-2', endpoint: 'fra2.vpn.test:443', public_key: 'pk-fra', geo: 'de' },
];

const TEXT = {
  en: { connect: 'Connect', disconnect: 'Disconnect', vouchers: 'Vouchers', servers: 'Servers', home: 'Home', add: 'Add voucher', addBtn: 'Add', voucher: 'Voucher', server: 'Server', loading: 'Loading servers…', connecting: 'Connecting…', connected: 'Connected', disconnected: 'Disconnected', selected: '✔ Selected' },
  ru: { connect: 'Подключиться', disconnect: 'Отключиться', vouchers: 'Ваучеры', servers: 'Серверы', home: 'Главная', add: 'Добавить ваучер', addBtn: 'Добавить', voucher: 'Ваучер', server: 'Сервер', loading: 'Загрузка серверов…', connecting: 'Подключение…', connected: 'Подключено', disconnected: 'Не подключено', selected: '✔ Выбран' },
} as const;

for (const [lang, locale] of [['en', 'en-US'], ['ru', 'ru-RU']] as const) {
  test.describe(`journey (${lang})`, () => {
    // Nothing stored: the browser language picks the page's language.
    test.use({ locale });

    test('add a voucher, pick it and a server, connect and disconnect', async ({ openPage }) => {
      const s = TEXT[lang];
      const jwt = token({ name: 'Office', voucherId: `office-${lang}` });
      const page = await openPage({ shell: { servers, connectDelayMs: 800 } });
      await expect(page.locator('html')).toHaveAttribute('lang', lang);
      expect(await shellCalls(page, 'set_locale')).toEqual([{ lang }]);

      await page.getByRole('tab', { name: s.vouchers }).click();
      await page.getByRole('button', { name: s.add }).click();
      await page.getByRole('dialog').getByRole('textbox').fill(`${jwt}\n`);
      await page.getByRole('button', { name: s.addBtn, exact: true }).click();
      await expect(page.getByRole('dialog')).toHaveCount(0);
      await page.getByRole('button', { name: /Office/ }).click();
      await expect(page.getByText(s.selected)).toBeVisible();

      await page.getByRole('tab', { name: s.servers }).click();
      await expect(page.getByText(s.loading)).toBeVisible();
      await page.getByRole('button', { name: /Frankfurt-2/ }).click();
      await expect(page.getByRole('button', { name: /Frankfurt-2/ })).toHaveAttribute('aria-pressed', 'true');

      await page.getByRole('tab', { name: s.home }).click();
      await expect(page.getByRole('button', { name: `${s.voucher}: Office` })).toBeVisible();
      await expect(page.getByRole('button', { name: `${s.server}: Frankfurt-2` })).toBeVisible();
      await expect(page.getByRole('img', { name: 'DE' })).toBeVisible();

      const power = page.locator('.connect-button');
      await expect(power).toHaveAccessibleName(s.connect);
      await power.click();
      await expect(page.getByRole('status')).toHaveText(s.connecting);
      await expect(page.getByRole('status')).toHaveText(s.connected);
      await expect(page.getByText('fra2.vpn.test:443')).toBeVisible();
      await expect(page.getByRole('button', { name: `${s.voucher}: Office` })).toBeDisabled();
      expect(await shellCalls(page, 'send_command')).toEqual([
        { cmd: { type: 'connect', voucherJwt: jwt, serverEndpoint: 'fra2.vpn.test:443', serverPubKey: 'pk-fra' } },
      ]);

      await expect(power).toHaveAccessibleName(s.disconnect);
      await power.click();
      await expect(page.getByRole('status')).toHaveText(s.disconnected);
      expect((await shellCalls(page, 'send_command')).at(-1)).toEqual({ cmd: { type: 'disconnect' } });

      // What was chosen survives a restart of the page.
      await page.reload();
      await expect(page.getByRole('button', { name: `${s.voucher}: Office` })).toBeVisible();
      await expect(page.getByRole('button', { name: `${s.server}: Frankfurt-2` })).toBeVisible();
    });
  });
}

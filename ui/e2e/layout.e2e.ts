import type { Page } from '@playwright/test';
import { expect, test, token, type ShellConfig } from './fixtures';

// Layout measured in the real browser: gaps, heights and overlaps in CSS pixels.

const DAY = 86_400;
const now = Math.floor(Date.now() / 1000);
const servers = [
  { id: 'Amsterdam-1', endpoint: 'ams1.vpn.test:443', public_key: 'pk-ams', geo: 'nl' },
  { id: 'Helsinki-3', endpoint: 'hel3.vpn.test:443', public_key: 'pk-hel', geo: 'fi' },
];
const office = token({ name: 'Office', exp: now + 30 * DAY, voucherId: 'office' });
const selection = {
  vantel_lang: 'en',
  vantel_vouchers: JSON.stringify([office]),
  vantel_selected_voucher: office,
  vantel_selected_server: JSON.stringify(servers[1]),
  vantel_last_update_check: String(Date.now() - 3_600_000),
};

async function box(page: Page, selector: string) {
  const b = await page.locator(selector).first().boundingBox();
  if (!b) throw new Error(`${selector} is not shown`);
  return b;
}

test.describe('messages below the header', () => {
  const cases: { name: string; tab: string; storage: Record<string, string>; shell?: ShellConfig; text: string }[] = [
    { name: 'no vouchers', tab: 'Vouchers', storage: { vantel_lang: 'en' }, text: 'No vouchers. Tap «+» to add one.' },
    { name: 'no voucher selected', tab: 'Servers', storage: { vantel_lang: 'en' }, text: 'Select a voucher in the «Vouchers» tab first.' },
    { name: 'loading', tab: 'Servers', storage: selection, shell: { serversDelayMs: 60_000 }, text: 'Loading servers…' },
    { name: 'a failed load', tab: 'Servers', storage: selection, shell: { serversError: 'resolver down', serversDelayMs: 10 }, text: 'Failed to load servers: resolver down' },
    { name: 'an empty list', tab: 'Servers', storage: selection, shell: { servers: [], serversDelayMs: 10 }, text: 'Voucher has no available servers.' },
  ];
  for (const c of cases) {
    test(`${c.tab}: ${c.name} sits 40 px below the header`, async ({ openPage, page }) => {
      await openPage({ storage: c.storage, shell: c.shell ?? {} });
      await page.getByRole('tab', { name: c.tab }).click();
      await expect(page.getByText(c.text)).toBeVisible();
      const header = await box(page, '.screen-header');
      const message = await page.getByText(c.text).boundingBox();
      expect(message && Math.round(message.y - (header.y + header.height))).toBe(40);
    });
  }
});

test('the status card keeps its height when the server line appears', async ({ openPage, page }) => {
  await openPage({ storage: selection, shell: { connectDelayMs: 300 } });
  await expect(page.getByRole('status')).toHaveText('Disconnected');
  const before = await box(page, '.status-card');
  const button = await box(page, '.connect-button');
  await page.locator('.connect-button').click();
  await expect(page.getByText('hel3.vpn.test:443')).toBeVisible();
  const after = await box(page, '.status-card');
  expect(after.height).toBe(before.height);
  // Nothing below the card moves either.
  expect((await box(page, '.connect-button')).y).toBe(button.y);
});

test('connecting to connected keeps the button opaque while its colour changes', async ({ openPage, page }) => {
  await openPage({ storage: selection, shell: { status: 'connecting' } });
  await expect(page.getByRole('status')).toHaveText('Connecting…');
  await page.waitForTimeout(400);
  const colours = await page.evaluate(async () => {
    const button = document.querySelector('.connect-button') as HTMLElement;
    const seen: string[] = [getComputedStyle(button).backgroundColor];
    (window as unknown as { __vantel: { emit(e: string, p: unknown): void } }).__vantel.emit('vpn_event', { event: 'state', state: 'connected' });
    const start = performance.now();
    while (performance.now() - start < 450) {
      await new Promise((r) => requestAnimationFrame(r));
      seen.push(getComputedStyle(button).backgroundColor);
    }
    return seen;
  });
  expect(colours.length).toBeGreaterThan(3);
  const alpha = (c: string) => {
    const m = /rgba?\(([^)]*)\)/.exec(c);
    const parts = m ? m[1].split(',').map((x) => Number(x.trim())) : [];
    return parts.length === 4 ? parts[3] : parts.length === 3 ? 1 : NaN;
  };
  expect(colours.map(alpha), colours.join(' ')).toEqual(colours.map(() => 1));
  expect(colours.at(-1)).toBe('rgb(76, 175, 80)');
});

test('with many vouchers the last delete control is not under "+"', async ({ openPage, page }) => {
  const many = Array.from({ length: 9 }, (_, i) => token({ name: `Voucher ${i + 1}`, voucherId: `v${i}` }));
  await openPage({ storage: { vantel_lang: 'en', vantel_vouchers: JSON.stringify(many) } });
  await page.getByRole('tab', { name: 'Vouchers' }).click();
  await page.locator('.screen-area').evaluate((el) => el.scrollTo(0, el.scrollHeight));
  const del = page.getByRole('button', { name: 'Delete' }).last();
  const d = await del.boundingBox();
  const fab = await box(page, '.fab');
  expect(d).not.toBeNull();
  if (!d) return;
  const overlap = d.x < fab.x + fab.width && fab.x < d.x + d.width && d.y < fab.y + fab.height && fab.y < d.y + d.height;
  expect(overlap, `delete ${JSON.stringify(d)} and + ${JSON.stringify(fab)}`).toBe(false);
  // A press at the control's centre reaches the control.
  const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.getAttribute('aria-label'), [d.x + d.width / 2, d.y + d.height / 2]);
  expect(hit).toBe('Delete');
});

for (const [lang, tab] of [['en', 'Settings'], ['ru', 'Настройки']] as const) {
  test(`settings (${lang}): the last-checked text takes two lines at most`, async ({ openPage, page }) => {
    await openPage({ storage: { ...selection, vantel_lang: lang } });
    await page.getByRole('tab', { name: tab }).click();
    const status = page.locator('.update-status');
    await expect(status).toContainText(lang === 'en' ? 'Last checked:' : 'Последняя проверка:');
    const lines = await status.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    });
    expect(lines).toBeGreaterThan(0);
    expect(lines).toBeLessThanOrEqual(2);
  });
}

test('servers: the flags come from the page itself and nothing else is asked for', async ({ openPage, page }) => {
  const requests: string[] = [];
  page.on('request', (r) => requests.push(r.url()));
  await openPage({ storage: selection, shell: { servers } });
  await page.getByRole('tab', { name: 'Servers' }).click();
  for (const code of ['NL', 'FI']) {
    const img = page.getByRole('img', { name: code });
    await expect(img).toBeVisible();
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.complete && el.naturalWidth > 0)).toBe(true);
  }
  const origin = new URL(page.url()).origin;
  expect(requests.filter((u) => !u.startsWith(origin) && !u.startsWith('data:'))).toEqual([]);
});

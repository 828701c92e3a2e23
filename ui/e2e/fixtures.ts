import { test as base, expect, type Page } from '@playwright/test';
import { fileURLToPath } from 'node:url';

const FAKE_SHELL = fileURLToPath(new URL('./fake-shell.js', import.meta.url));

export interface ShellConfig {
  status?: string;
  connectDelayMs?: number;
  servers?: unknown[];
  update?: unknown;
  version?: string;
  /** Makes every send_command fail with this text. */
  sendError?: string;
  /** Makes an accepted connect end in an "error" event with this message. */
  connectError?: string;
  serversDelayMs?: number;
  /** Makes every fetch_voucher_servers fail with this text. */
  serversError?: string;
}

export function b64url(text: string): string {
  return Buffer.from(text, 'utf8').toString('base64url');
}

export function token(payload: unknown): string {
  return `eyJhbGciOiJFZERTQSJ9.${b64url(JSON.stringify(payload))}.c2lnbmF0dXJl`;
}

export const test = base.extend<{ outside: string[]; openPage: (opts: { shell?: ShellConfig; storage?: Record<string, string> }) => Promise<Page> }>({
  outside: async ({}, use) => {
    await use([]);
  },
  openPage: async ({ page, outside }, use) => {
    await page.route('**/*', async (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1') return route.continue();
      outside.push(url.href);
      return route.abort();
    });
    await use(async ({ shell = {}, storage = {} }) => {
      await page.addInitScript(
        ({ shell, storage }) => {
          // Seed once: a reload must see what the page itself stored.
          if (!sessionStorage.getItem('seeded')) {
            sessionStorage.setItem('seeded', '1');
            localStorage.clear();
            for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
          }
          (window as unknown as { __fakeShellConfig: unknown }).__fakeShellConfig = shell;
        },
        { shell, storage },
      );
      await page.addInitScript({ path: FAKE_SHELL });
      await page.goto('./');
      return page;
    });
    expect(outside, 'requests that left loopback').toEqual([]);
  },
});

export { expect };

export async function shellCalls(page: Page, cmd: string): Promise<unknown[]> {
  return page.evaluate((c) => (window as unknown as { __fakeShell: { calls: { cmd: string; args: unknown }[] } }).__fakeShell.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
}
